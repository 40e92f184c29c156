// The device library against a fleet at network latency: a `fleetsim` of 500
// units started with --latency 20 (every reply 20 ms late), some taken
// offline through its control socket:
//
//  (a) one status refresher pass over 500 hosts of which 50 are silent,
//      against one unit's own request time-out (1 s; target at most 2x);
//  (b) 100 VardaBox8 configuration backups at once against the slowest
//      single one at the same latency (target at most 1.3x);
//  (c) 200 kelmaBox backups at once against the slowest single one
//      (target at most 1.3x);
//  (d) resident memory per running job during (c) (target under 1 MiB).
//
// (c) also prints when the last job was started and when the jobs ended, and
// the CPU time per backup of the library and of fleetsim: when the machine's
// cores cannot supply 200 times that within one backup's time, the ratio
// measures the CPU, not the library.
//
// Prints times and ratios; asserts nothing.
// usage: latency_bench [LATENCY_MS [PARTS]]   (default 20 abc: the parts to run,
// (d) comes with (c); needs root for UDP 161)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr int kVarda = 100;  // units [0, 100) are VardaBox8, the rest kelmaBox
constexpr int kKelmaBackups = 200;
constexpr int kSilent = 50;  // the last 50 kelmaBox units go offline for (a)
constexpr int kSingleSamples = 3;
constexpr const char* kMaster = "Bench#1";

fleetdesk::CDeviceManager& Registry(CDeviceLibrary& lib) {
    return fleetdesk::DeviceLibraryTestAccess::Registry(lib);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time (user + system) of a process so far, from /proc.
double CpuSeconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    // Fields 3.. follow the command name; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::atol(field.c_str());
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With LATENCY_BENCH_PERF_CONTROL naming the control FIFO of a `perf record
// --control fifo:PATH -D -1`, the profile covers only the part measured.
void PerfControl(const char* command) {
    if (const char* fifo = std::getenv("LATENCY_BENCH_PERF_CONTROL")) {
        std::ofstream(fifo) << command << "\n";
    }
}

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream in("/proc/self/statm");
    in >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

bool Control(const std::string& path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    bool ok = false;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string text = line + "\n";
        char reply[64] = {};
        ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             read(fd, reply, sizeof reply - 1) > 0 && std::strncmp(reply, "ok", 2) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// When the jobs of one BackupAll were started and seen ending, in seconds
// from its start.
struct Timeline {
    double all_started = 0;
    std::vector<double> ends;  // sorted

    void Print() const {
        if (ends.empty()) {
            return;
        }
        std::printf(
            "    timeline: all started after %.1f ms; ends first %.1f, median %.1f, last %.1f ms\n",
            all_started * 1e3, ends.front() * 1e3, ends[ends.size() / 2] * 1e3, ends.back() * 1e3);
    }
};

// Starts a backup on every id and polls until each has ended. Returns the
// wall time; `failed` counts results other than 100; `peak` (if given)
// receives the highest resident size seen meanwhile.
double BackupAll(CDeviceLibrary& lib, const std::vector<int>& ids, const std::string& dir,
                 int* failed, long* peak = nullptr, int* running = nullptr,
                 Timeline* timeline = nullptr) {
    const auto start = Clock::now();
    for (int id : ids) {
        if (lib.StartGetConfiguration(id, dir + "/h" + std::to_string(id) + ".cnf") != 1) {
            ++*failed;
        }
    }
    if (running != nullptr) {
        *running = Registry(lib).RunningJobs();
    }
    Timeline seen;
    seen.all_started = Seconds(Clock::now() - start);
    std::vector<int> pending = ids;
    while (!pending.empty()) {
        if (peak != nullptr) {
            *peak = std::max(*peak, ResidentBytes());
        }
        std::vector<int> still;
        for (int id : pending) {
            const int p = lib.PollProgress(id);
            if ((p >= 100 || p < 0) && !lib.HasRunningJob(id)) {
                *failed += p != 100;
                seen.ends.push_back(Seconds(Clock::now() - start));
                continue;
            }
            still.push_back(id);
        }
        pending.swap(still);
        if (!pending.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (timeline != nullptr) {
        std::sort(seen.ends.begin(), seen.ends.end());
        *timeline = std::move(seen);
    }
    return Seconds(Clock::now() - start);
}

double SlowestSingle(CDeviceLibrary& lib, const std::vector<int>& ids, const std::string& dir,
                     int* failed) {
    double slowest = 0;
    for (int id : ids) {
        slowest = std::max(slowest, BackupAll(lib, {id}, dir, failed));
    }
    return slowest;
}

}  // namespace

int main(int argc, char** argv) {
    const int latency = argc > 1 ? std::max(0, std::atoi(argv[1])) : 20;
    const std::string parts = argc > 2 ? argv[2] : "abc";
    const auto runs = [&](char part) { return parts.find(part) != std::string::npos; };
    if (!fleetdesk::test::IsRoot()) {
        std::fprintf(stderr, "latency_bench: needs root (simulated units use UDP 161)\n");
        return 1;
    }
    fleetdesk::test::LoopbackBlock ip(kUnits);
    fleetdesk::test::TempDir dir;
    {
        std::ofstream fleet(dir / "fleet.txt");
        for (int i = 0; i < kUnits; ++i) {
            fleet << (i < kVarda ? "vardabox8@" : "kelmabox@") << ip[static_cast<std::size_t>(i)]
                  << ",password=pw,name=u" << i << "\n";
        }
    }
    const std::string control = dir / "control";
    fleetdesk::test::Process sim({std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim",
                                  "--fleet", dir / "fleet.txt", "--latency",
                                  std::to_string(latency), "--control", control});
    if (!fleetdesk::test::WaitFor(
            [&] { return sim.Stdout().find("fleetsim: ready") != std::string::npos; },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "latency_bench: fleetsim did not start: %s\n", sim.Stderr().c_str());
        return 1;
    }
    // Failure pauses and the refresher's interval stretched: the library's
    // own refresher stays asleep while passes are measured.
    static const fleetdesk::Pacing slow(100.0);
    CDeviceLibrary lib(dir / "bench.fdw", dir / "root/", slow);
    if (lib.Open() < 0 || lib.SetMasterPassword(kMaster) != 1) {
        std::fprintf(stderr, "latency_bench: workspace failed\n");
        return 1;
    }
    std::vector<int> ids;
    for (int i = 0; i < kUnits; ++i) {
        const auto kind =
            i < kVarda ? fleetdesk::DeviceKind::VardaBox8 : fleetdesk::DeviceKind::KelmaBox;
        const int id = Registry(lib).AddHost(ip[static_cast<std::size_t>(i)], "pw", kind);
        if (id <= 0) {
            std::fprintf(stderr, "latency_bench: adding host %d: %d\n", i, id);
            return 1;
        }
        ids.push_back(id);
    }
    std::printf("fleetsim --latency %d: %d units (%d VardaBox8, %d kelmaBox)\n", latency, kUnits,
                kVarda, kUnits - kVarda);

    fleetdesk::CUpdateDeviceThread refresher([&] { return Registry(lib).Snapshot(); }, nullptr,
                                             slow);
    // (a) one pass with 50 units offline.
    if (runs('a')) {
        for (int i = kUnits - kSilent; i < kUnits; ++i) {
            if (!Control(control, "offline " + ip[static_cast<std::size_t>(i)])) {
                std::fprintf(stderr, "latency_bench: control socket failed\n");
                return 1;
            }
        }
        const auto pass_start = Clock::now();
        refresher.RunPass();
        const double pass = Seconds(Clock::now() - pass_start);
        int answered = 0;
        for (const auto& device : Registry(lib).Snapshot()) {
            answered += device->system_name().has_value();
        }
        const double timeout = std::chrono::duration<double>(fleetdesk::kSnmpTimeout).count();
        std::printf("(a) status pass over %d hosts, %d silent, up to %zu asked at once\n", kUnits,
                    kSilent, fleetdesk::CUpdateDeviceThread::kMaxInFlight);
        std::printf("    pass %8.1f ms, %d hosts answered; one unit's time-out %.0f ms\n",
                    pass * 1e3, answered, timeout * 1e3);
        std::printf(
            "    ratio pass / time-out: %.2f  (target at most 2.00; the pass interval is 7 s)\n",
            pass / timeout);
        for (int i = kUnits - kSilent; i < kUnits; ++i) {
            Control(control, "online " + ip[static_cast<std::size_t>(i)]);
        }
    }

    int failed = 0;
    // (b) VardaBox8 backups.
    if (runs('b')) {
        const std::vector<int> varda(ids.begin(), ids.begin() + kVarda);
        const double varda_single =
            SlowestSingle(lib, std::vector<int>(varda.begin(), varda.begin() + kSingleSamples),
                          dir.path(), &failed);
        const double varda_all = BackupAll(lib, varda, dir.path(), &failed);
        std::printf("(b) VardaBox8 backups (%d failed)\n", failed);
        std::printf("    single, slowest of %d %10.1f ms\n", kSingleSamples, varda_single * 1e3);
        std::printf("    %d at once        %10.1f ms\n", kVarda, varda_all * 1e3);
        std::printf("    ratio at once / slowest single: %.2f  (target at most 1.30)\n",
                    varda_all / varda_single);
    }

    // (c) kelmaBox backups, (d) memory per running job meanwhile.
    if (runs('c')) {
        failed = 0;
        const std::vector<int> kelma(ids.begin() + kVarda, ids.begin() + kVarda + kKelmaBackups);
        const double kelma_single =
            SlowestSingle(lib, std::vector<int>(kelma.begin(), kelma.begin() + kSingleSamples),
                          dir.path(), &failed);
        const long before = ResidentBytes();
        long peak = before;
        int running = 0;
        const std::string sim_pid = std::to_string(sim.pid());
        const double own_cpu0 = CpuSeconds("self");
        const double sim_cpu0 = CpuSeconds(sim_pid);
        Timeline timeline;
        PerfControl("enable");
        const double kelma_all =
            BackupAll(lib, kelma, dir.path(), &failed, &peak, &running, &timeline);
        PerfControl("disable");
        const double own_cpu = CpuSeconds("self") - own_cpu0;
        const double sim_cpu = CpuSeconds(sim_pid) - sim_cpu0;
        std::printf("(c) kelmaBox backups (%d failed)\n", failed);
        std::printf("    single, slowest of %d %10.1f ms\n", kSingleSamples, kelma_single * 1e3);
        std::printf("    %d at once        %10.1f ms\n", kKelmaBackups, kelma_all * 1e3);
        std::printf("    ratio at once / slowest single: %.2f  (target at most 1.30)\n",
                    kelma_all / kelma_single);
        timeline.Print();
        // Against the CPU time the machine had: at this rate 200 backups
        // cannot end sooner than their CPU time over the cores.
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        std::printf(
            "    CPU per backup: library %.2f ms, fleetsim %.2f ms; %ld cores, load average %.1f\n",
            own_cpu * 1e3 / kKelmaBackups, sim_cpu * 1e3 / kKelmaBackups,
            sysconf(_SC_NPROCESSORS_ONLN), load);
        const double per_job = static_cast<double>(peak - before) / std::max(running, 1);
        std::printf(
            "(d) resident memory during (c): %d jobs running, before %.1f MiB, peak %.1f MiB\n",
            running, before / 1048576.0, peak / 1048576.0);
        std::printf("    %.0f KiB per job; ratio per job / 1 MiB: %.2f  (target at most 1.00)\n",
                    per_job / 1024, per_job / 1048576.0);
    }
    refresher.Stop();
    return 0;
}
