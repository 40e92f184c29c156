// The device library at fleet scale, against a `fleetsim` of 500 units
// (480 kelmaBox, 20 VardaBox8) started by the bench on loopback addresses:
//
//  (a) the status refresher, each figure against a floor doing the same work
//      in the same round: one pass over all 500 hosts (64 in flight) against
//      a minimal client asking the same three objects of the same hosts with
//      64 threads over net-snmp sessions opened beforehand, one per host
//      (target: 1.5x); and a pass over a single host against that client
//      with one thread on the same host (the cost per host without overlap);
//  (b) a configuration backup of 200 kelmaBox hosts at once (wall time),
//      against the slowest single host's backup (target: 1.3x); the same for
//      20 VardaBox8 hosts (SNMP exchanges of different units overlap);
//  (c) resident memory per running job, 200 jobs waiting on units that
//      refuse connections (target: at most 1 MiB).
//
// Ratios are taken round by round and printed as median with their lowest
// and highest value. Prints times and ratios; asserts nothing.
// usage: device_library_bench [ROUNDS]   (default 3; needs root for UDP 161)
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/device/floor_session.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "tests/support/device_library_test_access.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using fleetdesk::CDeviceLibrary;

constexpr int kUnits = 500;
constexpr int kKelma = 480;  // units [0, 480) are kelmaBox, the rest VardaBox8
constexpr int kBackupHosts = 200;
constexpr int kVardaBackupHosts = kUnits - kKelma;
constexpr int kSingleSamples = 20;
constexpr int kMemoryJobs = 200;
constexpr const char* kMaster = "Bench#1";

// The registry behind the facade (the benchmark's test-only access).
fleetdesk::CDeviceManager& Registry(CDeviceLibrary& lib) {
    return fleetdesk::DeviceLibraryTestAccess::Registry(lib);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream in("/proc/self/statm");
    in >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A net-snmp session opened once on `host`; null on failure.
void* OpenSession(const std::string& host) {
    return fleetdesk::bench::OpenFloorSession(host, "pw");
}

bool GetOver(void* handle, const std::vector<oid>& name) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, name.data(), name.size());
    netsnmp_pdu* response = nullptr;
    const int status = snmp_sess_synch_response(handle, pdu, &response);
    const bool ok = status == STAT_SUCCESS && response != nullptr &&
                    response->errstat == SNMP_ERR_NOERROR && response->variables != nullptr &&
                    response->variables->type == ASN_OCTET_STR;
    if (response != nullptr) {
        snmp_free_pdu(response);
    }
    return ok;
}

std::vector<std::vector<oid>> RefresherObjects() {
    std::vector<std::vector<oid>> out;
    for (const std::string& text :
         {std::string(fleetdesk::kSysDescrOid), std::string(fleetdesk::kSysNameOid),
          fleetdesk::FirmwareVersionOid()}) {
        std::vector<oid> name(MAX_OID_LEN);
        size_t len = MAX_OID_LEN;
        read_objid(text.c_str(), name.data(), &len);
        name.resize(len);
        out.push_back(std::move(name));
    }
    return out;
}

// The floor of a status pass: a net-snmp session per host, opened before the
// clock starts, and `workers` threads taking the hosts in turn, each asking
// the refresher's three objects of its host in order. That is the pass's
// network work with the pass's parallelism and nothing else. Negative on a
// failure.
double FloorRun(const std::vector<std::string>& hosts, std::size_t workers) {
    static const auto objects = RefresherObjects();
    std::vector<void*> handles;
    bool opened = true;
    for (const std::string& host : hosts) {
        handles.push_back(OpenSession(host));
        opened = opened && handles.back() != nullptr;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{opened};
    const auto start = Clock::now();
    if (opened) {
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < std::min(workers, hosts.size()); ++w) {
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < hosts.size(); i = next++) {
                    for (const auto& name : objects) {
                        if (!GetOver(handles[i], name)) {
                            ok = false;
                        }
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    const double elapsed = Seconds(Clock::now() - start);
    for (void* handle : handles) {
        if (handle != nullptr) {
            snmp_sess_close(handle);
        }
    }
    return ok ? elapsed : -1;
}

// Median, lowest and highest of per-round ratios, as one text.
std::string Spread(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.2f (lowest %.2f, highest %.2f, %zu rounds)",
                  ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
    return text;
}

// Starts a backup on every id, then polls until each has ended. Returns the
// wall time; `failed` counts results other than 100.
double BackupAll(CDeviceLibrary& lib, const std::vector<int>& ids, const std::string& dir,
                 int* failed) {
    const auto start = Clock::now();
    for (int id : ids) {
        if (lib.StartGetConfiguration(id, dir + "/h" + std::to_string(id) + ".cnf") != 1) {
            ++*failed;
        }
    }
    std::vector<int> pending = ids;
    while (!pending.empty()) {
        std::vector<int> still;
        for (int id : pending) {
            const int p = lib.PollProgress(id);
            if (p >= 100 || p < 0) {
                if (!lib.HasRunningJob(id)) {
                    if (p != 100) {
                        ++*failed;
                    }
                    continue;
                }
            }
            still.push_back(id);
        }
        pending.swap(still);
        if (!pending.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return Seconds(Clock::now() - start);
}

// Slowest (and median) of single backups run one after another.
std::pair<double, double> SingleBackups(CDeviceLibrary& lib, const std::vector<int>& ids,
                                        const std::string& dir, int* failed) {
    std::vector<double> times;
    for (int id : ids) {
        times.push_back(BackupAll(lib, {id}, dir, failed));
    }
    return {*std::max_element(times.begin(), times.end()), Median(times)};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (!fleetdesk::test::IsRoot()) {
        std::fprintf(stderr, "device_library_bench: needs root (simulated units use UDP 161)\n");
        return 1;
    }
    fleetdesk::test::LoopbackBlock ip(kUnits);
    fleetdesk::test::TempDir dir;
    {
        std::ofstream fleet(dir / "fleet.txt");
        for (int i = 0; i < kUnits; ++i) {
            fleet << (i < kKelma ? "kelmabox@" : "vardabox8@") << ip[static_cast<std::size_t>(i)]
                  << ",password=pw,name=u" << i << ",firmware=f" << i << "\n";
        }
    }
    fleetdesk::test::Process sim({std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim",
                                  "--fleet", dir / "fleet.txt"});
    if (!fleetdesk::test::WaitFor(
            [&] { return sim.Stdout().find("fleetsim: ready") != std::string::npos; },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "device_library_bench: fleetsim did not start: %s\n",
                     sim.Stderr().c_str());
        return 1;
    }

    // Failure pauses of jobs and the refresher's interval stretched 100-fold:
    // the library's own refresher stays asleep while passes are measured, and
    // a paused job would show plainly in the figures.
    static const fleetdesk::Pacing slow(100.0);
    std::vector<int> ids;
    double add_seconds = 0;
    {
        CDeviceLibrary lib(dir / "bench.fdw", dir / "root/", slow);
        if (lib.Open() < 0 || lib.SetMasterPassword(kMaster) != 1) {
            std::fprintf(stderr, "device_library_bench: workspace failed\n");
            return 1;
        }
        const auto add_start = Clock::now();
        for (int i = 0; i < kUnits; ++i) {
            const int id = lib.AddHost(ip[static_cast<std::size_t>(i)], "pw");
            if (id <= 0) {
                std::fprintf(stderr, "device_library_bench: adding %s: %d\n",
                             ip[static_cast<std::size_t>(i)].c_str(), id);
                return 1;
            }
            ids.push_back(id);
        }
        add_seconds = Seconds(Clock::now() - add_start);

        // (a) refresher passes against the floor, round by round.
        std::vector<double> pass_times, floor_times, pass_ratio;
        std::vector<double> single_times, single_floor_times, single_ratio;
        fleetdesk::CUpdateDeviceThread refresher([&] { return Registry(lib).Snapshot(); }, nullptr,
                                                 slow);
        for (int r = 0; r < rounds; ++r) {
            for (const auto& device : Registry(lib).Snapshot()) {
                device->SetTexts(std::nullopt, std::nullopt, std::nullopt);
            }
            const auto start = Clock::now();
            refresher.RunPass();
            pass_times.push_back(Seconds(Clock::now() - start));
            int complete = 0;
            for (const auto& device : Registry(lib).Snapshot()) {
                complete += device->system_name().has_value() &&
                            device->firmware_version().has_value() &&
                            device->description().has_value();
            }
            if (complete != kUnits) {
                std::fprintf(stderr, "device_library_bench: pass left %d hosts without texts\n",
                             kUnits - complete);
                return 1;
            }
            floor_times.push_back(
                FloorRun(ip.addresses(), fleetdesk::CUpdateDeviceThread::kMaxInFlight));
            if (floor_times.back() < 0) {
                std::fprintf(stderr, "device_library_bench: floor run failed\n");
                return 1;
            }
            pass_ratio.push_back(pass_times.back() / floor_times.back());

            // One host at a time: a pass over a snapshot of one device against
            // the floor with one thread on the same host, sampled across the
            // fleet (both kinds of unit).
            const auto all = Registry(lib).Snapshot();
            double single = 0, single_floor = 0;
            for (int k = 0; k < kSingleSamples; ++k) {
                const std::size_t i = static_cast<std::size_t>(k) * all.size() / kSingleSamples;
                fleetdesk::CUpdateDeviceThread one(
                    [&] { return std::vector<std::shared_ptr<fleetdesk::CQornDevice>>{all[i]}; },
                    nullptr, slow);
                all[i]->SetTexts(std::nullopt, std::nullopt, std::nullopt);
                const auto one_start = Clock::now();
                one.RunPass();
                single += Seconds(Clock::now() - one_start);
                if (!all[i]->system_name().has_value()) {
                    std::fprintf(stderr, "device_library_bench: single pass left no texts\n");
                    return 1;
                }
                const double f = FloorRun({all[i]->name()}, 1);
                if (f < 0) {
                    std::fprintf(stderr, "device_library_bench: single floor run failed\n");
                    return 1;
                }
                single_floor += f;
            }
            single_times.push_back(single / kSingleSamples);
            single_floor_times.push_back(single_floor / kSingleSamples);
            single_ratio.push_back(single_times.back() / single_floor_times.back());
        }
        const double pass = Median(pass_times);
        const double floor = Median(floor_times);
        std::printf("(a) status refresher (%d rounds, medians)\n", rounds);
        std::printf("    pass over %d hosts, %zu in flight        %8.1f ms  %6.1f us/GET\n", kUnits,
                    fleetdesk::CUpdateDeviceThread::kMaxInFlight, pass * 1e3,
                    pass * 1e6 / (3 * kUnits));
        std::printf("    floor: same hosts, %zu threads, net-snmp  %8.1f ms  %6.1f us/GET\n",
                    fleetdesk::CUpdateDeviceThread::kMaxInFlight, floor * 1e3,
                    floor * 1e6 / (3 * kUnits));
        std::printf("    ratio pass / floor: %s  (target at most 1.50)\n",
                    Spread(pass_ratio).c_str());
        std::printf("    pass over one host (mean of %d hosts)     %8.2f ms\n", kSingleSamples,
                    Median(single_times) * 1e3);
        std::printf("    floor: same host, one thread              %8.2f ms\n",
                    Median(single_floor_times) * 1e3);
        std::printf("    ratio one-host pass / floor: %s\n", Spread(single_ratio).c_str());

        // (b) backups at once against the slowest single one.
        int failed = 0;
        const std::vector<int> kelma(ids.begin(), ids.begin() + kBackupHosts);
        const std::vector<int> varda(ids.begin() + kKelma, ids.end());
        const std::vector<int> kelma_singles(kelma.begin(), kelma.begin() + kSingleSamples);
        const auto [kelma_slowest, kelma_median] =
            SingleBackups(lib, kelma_singles, dir.path().string(), &failed);
        std::vector<double> kelma_all;
        for (int r = 0; r < rounds; ++r) {
            kelma_all.push_back(BackupAll(lib, kelma, dir.path().string(), &failed));
        }
        const auto [varda_slowest, varda_median] =
            SingleBackups(lib, varda, dir.path().string(), &failed);
        const double varda_all = BackupAll(lib, varda, dir.path().string(), &failed);
        const double ka = Median(kelma_all);
        // Every job ends by writing its history record through its own
        // database connection; those commits queue on the file's write lock.
        const auto history_start = Clock::now();
        for (int id : kelma) {
            lib.AddHistory(id, "bench", 3, 100, 0, "bench.cnf");
        }
        const double history = Seconds(Clock::now() - history_start);
        std::printf("(b) configuration backups (%d failed)\n", failed);
        std::printf("    kelmaBox single, slowest of %d            %8.1f ms  (median %.1f ms)\n",
                    kSingleSamples, kelma_slowest * 1e3, kelma_median * 1e3);
        std::printf("    kelmaBox, %d at once (median of %d)      %8.1f ms\n", kBackupHosts, rounds,
                    ka * 1e3);
        std::printf("    ratio at once / slowest single: %.2f  (target at most 1.30)\n",
                    ka / kelma_slowest);
        std::printf(
            "    %d history records, one after another     %8.1f ms  (%.2f of the at-once time)\n",
            kBackupHosts, history * 1e3, history / ka);
        std::printf("    VardaBox8 single, slowest of %d           %8.1f ms  (median %.1f ms)\n",
                    kVardaBackupHosts, varda_slowest * 1e3, varda_median * 1e3);
        std::printf("    VardaBox8, %d at once                     %8.1f ms\n", kVardaBackupHosts,
                    varda_all * 1e3);
        std::printf("    ratio at once / slowest single: %.2f  (serial SNMP would give about %d)\n",
                    varda_all / varda_slowest, kVardaBackupHosts);
    }

    // (c) resident memory per running job: jobs against addresses where
    // nothing listens run through their three mode detections, 1 s apart.
    {
        fleetdesk::test::LoopbackBlock silent(kMemoryJobs);
        CDeviceLibrary lib(dir / "memory.fdw", dir / "root/");
        if (lib.Open() < 0 || lib.SetMasterPassword(kMaster) != 1) {
            std::fprintf(stderr, "device_library_bench: workspace failed\n");
            return 1;
        }
        std::vector<int> hosts;
        for (int i = 0; i < kMemoryJobs; ++i) {
            hosts.push_back(Registry(lib).AddHost(silent[static_cast<std::size_t>(i)], "pw",
                                                  fleetdesk::DeviceKind::KelmaBox));
        }
        // One job first, so that one-time allocations (curl's global state,
        // the first thread arena) do not count against the others.
        lib.StartGetConfiguration(hosts[0], dir / "m0.cnf");
        fleetdesk::test::WaitFor([&] {
            const int p = lib.PollProgress(hosts[0]);
            return p < 0 && !lib.HasRunningJob(hosts[0]);
        });
        const long before = ResidentBytes();
        const auto start = Clock::now();
        for (int i = 1; i < kMemoryJobs; ++i) {
            lib.StartGetConfiguration(hosts[static_cast<std::size_t>(i)],
                                      dir / ("m" + std::to_string(i) + ".cnf"));
        }
        const int running = Registry(lib).RunningJobs();
        long peak = 0;
        while (Clock::now() - start < std::chrono::milliseconds(800)) {
            peak = std::max(peak, ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int still = Registry(lib).RunningJobs();
        const double per_job = static_cast<double>(peak - before) / running;
        std::printf("(c) resident memory: %d jobs running (%d after 0.8 s)\n", running, still);
        std::printf("    before %.1f MiB, peak %.1f MiB: %.0f KiB per job\n", before / 1048576.0,
                    peak / 1048576.0, per_job / 1024);
        std::printf("    ratio per job / 1 MiB: %.2f  (target at most 1.00)\n",
                    per_job / 1048576.0);
        fleetdesk::test::WaitFor(
            [&] {
                int done = 0;
                for (int id : hosts) {
                    const int p = lib.PollProgress(id);
                    done += p < 0 && !lib.HasRunningJob(id);
                }
                return done == kMemoryJobs;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
    }
    std::printf("(setup) adding %d hosts took %.1f s\n", kUnits, add_seconds);
    fleetdesk::ShutdownSnmp();
    return 0;
}
