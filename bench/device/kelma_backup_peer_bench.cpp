// 200 kelmaBox backups at once against `fleetsim --latency 20`, through the
// device library (the engine the console and the CLI share), against a peer
// measured in the same run: bare libcurl with one thread per host sending the
// same requests as the library's backup of a Linux unit in normal mode
//
//   HEAD /phpinfo.php                          (the mode)
//   POST /login.php    userLogin=2&pass=pw     (the session cookie)
//   POST /system.php   formType=maintenance&maintenance_cmd=6, with the cookie
//
// and writing each answer into a file of the same folder. Rounds alternate
// (library, peer, peer, library, ...) so that a drift of the machine hits
// both; each round's ratio library / peer is printed, then their median and
// spread (target: median at most 1.15).
//
// Prints times and ratios; asserts nothing.
// usage: kelma_backup_peer_bench [ROUNDS [LATENCY_MS [SIDE]]]   (default 5 20;
// needs root: the simulated units use TCP 80 and UDP 161). SIDE "library"
// or "peer" runs that side alone and waits for a line on the standard input
// before its measured rounds (to attach `strace -c -f -p` to it).
#include <curl/curl.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/jobs/device_manager.h"
#include "tests/support/device_library_test_access.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using fleetdesk::CDeviceLibrary;

constexpr int kHosts = 200;
constexpr const char* kMaster = "Bench#1";

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The library: every backup started at once, polled until each has ended.
double LibraryRound(CDeviceLibrary& lib, const std::vector<int>& ids, const std::string& dir,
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
            if ((p >= 100 || p < 0) && !lib.HasRunningJob(id)) {
                *failed += p != 100;
                continue;
            }
            still.push_back(id);
        }
        pending.swap(still);
        if (!pending.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return Seconds(Clock::now() - start);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// One host's backup with bare libcurl; true when every request completed
// and the unit answered as a unit in normal mode does.
bool PeerBackup(const std::string& host, const std::string& file) {
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        return false;
    }
    long status = 0;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    const std::string base = "http://" + host;
    curl_easy_setopt(h, CURLOPT_URL, (base + "/phpinfo.php").c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ok = ok && status == 200;
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    if (ok) {
        curl_easy_setopt(h, CURLOPT_URL, (base + "/login.php").c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "userLogin=2&pass=pw");
        ok = curl_easy_perform(h) == CURLE_OK;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        ok = ok && status == 302;
    }
    if (ok) {
        FILE* out = std::fopen(file.c_str(), "wb");
        ok = out != nullptr;
        if (ok) {
            curl_easy_setopt(h, CURLOPT_URL, (base + "/system.php").c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "formType=maintenance&maintenance_cmd=6");
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteToFile);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
            ok = curl_easy_perform(h) == CURLE_OK;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            ok = std::fclose(out) == 0 && ok && status == 200;
        }
    }
    curl_easy_cleanup(h);
    return ok;
}

double PeerRound(const std::vector<std::string>& hosts, const std::string& dir, int* failed) {
    std::vector<char> ok(hosts.size(), 0);
    const auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        threads.reserve(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            threads.emplace_back(
                [&, i] { ok[i] = PeerBackup(hosts[i], dir + "/p" + std::to_string(i) + ".cnf"); });
        }
    }
    const double took = Seconds(Clock::now() - start);
    *failed += static_cast<int>(std::count(ok.begin(), ok.end(), 0));
    return took;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int latency = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    const std::string side = argc > 3 ? argv[3] : "both";
    const bool run_library = side != "peer";
    const bool run_peer = side != "library";
    if (!fleetdesk::test::IsRoot()) {
        std::fprintf(stderr, "kelma_backup_peer_bench: needs root (simulated units use port 80)\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fleetdesk::test::LoopbackBlock ip(kHosts);
    fleetdesk::test::TempDir dir;
    std::vector<std::string> hosts;
    {
        std::ofstream fleet(dir / "fleet.txt");
        for (int i = 0; i < kHosts; ++i) {
            hosts.push_back(ip[static_cast<std::size_t>(i)]);
            fleet << "kelmabox@" << hosts.back() << ",password=pw,name=k" << i << "\n";
        }
    }
    fleetdesk::test::Process sim({std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim",
                                  "--fleet", dir / "fleet.txt", "--latency",
                                  std::to_string(latency)});
    if (!fleetdesk::test::WaitFor(
            [&] { return sim.Stdout().find("fleetsim: ready") != std::string::npos; },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "kelma_backup_peer_bench: fleetsim did not start: %s\n",
                     sim.Stderr().c_str());
        return 1;
    }
    // The refresher's interval stretched: it stays asleep while rounds run.
    static const fleetdesk::Pacing slow(100.0);
    CDeviceLibrary lib(dir / "bench.fdw", dir / "root/", slow);
    if (lib.Open() < 0 || lib.SetMasterPassword(kMaster) != 1) {
        std::fprintf(stderr, "kelma_backup_peer_bench: workspace failed\n");
        return 1;
    }
    std::vector<int> ids;
    for (const auto& host : hosts) {
        const int id = fleetdesk::DeviceLibraryTestAccess::Registry(lib).AddHost(
            host, "pw", fleetdesk::DeviceKind::KelmaBox);
        if (id <= 0) {
            std::fprintf(stderr, "kelma_backup_peer_bench: adding %s: %d\n", host.c_str(), id);
            return 1;
        }
        ids.push_back(id);
    }
    const std::filesystem::path lib_dir = dir / "library";
    const std::filesystem::path peer_dir = dir / "peer";
    std::printf("fleetsim --latency %d: %d kelmaBox backups at once, %d rounds\n", latency, kHosts,
                rounds);
    std::printf("%-6s %12s %12s %8s\n", "round", "library ms", "libcurl ms", "ratio");
    // One round of each first, unmeasured: caches, the fleet's threads.
    std::filesystem::create_directories(lib_dir);
    std::filesystem::create_directories(peer_dir);
    int failed = 0;
    if (run_library) {
        LibraryRound(lib, ids, lib_dir, &failed);
    }
    if (run_peer) {
        PeerRound(hosts, peer_dir, &failed);
    }
    if (!run_library || !run_peer) {
        std::printf("waiting (pid %d)\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        for (int r = 0; r < rounds; ++r) {
            for (const auto& folder : {lib_dir, peer_dir}) {
                std::filesystem::remove_all(folder);
                std::filesystem::create_directories(folder);
            }
            const double took = run_library ? LibraryRound(lib, ids, lib_dir, &failed)
                                            : PeerRound(hosts, peer_dir, &failed);
            std::printf("%-6d %12.1f ms\n", r + 1, took * 1e3);
        }
        curl_global_cleanup();
        return failed > 0 ? 1 : 0;
    }
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        // A fresh folder each round: each backup writes a new file.
        std::filesystem::remove_all(lib_dir);
        std::filesystem::remove_all(peer_dir);
        std::filesystem::create_directories(lib_dir);
        std::filesystem::create_directories(peer_dir);
        double library = 0;
        double peer = 0;
        if (r % 2 == 0) {
            library = LibraryRound(lib, ids, lib_dir, &failed);
            peer = PeerRound(hosts, peer_dir, &failed);
        } else {
            peer = PeerRound(hosts, peer_dir, &failed);
            library = LibraryRound(lib, ids, lib_dir, &failed);
        }
        ratios.push_back(library / peer);
        std::printf("%-6d %12.1f %12.1f %8.2f\n", r + 1, library * 1e3, peer * 1e3, library / peer);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "ratio library / libcurl: median %.2f, spread %.2f .. %.2f  (target at most 1.15)\n",
        Median(ratios), *low, *high);
    if (failed > 0) {
        std::printf("    %d backups failed\n", failed);
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("    %ld cores, load average %.1f\n", sysconf(_SC_NPROCESSORS_ONLN), load);
    curl_global_cleanup();
    return failed > 0 ? 1 : 0;
}
