// The cost of the configuration history against the backup it records:
// backups of a VardaBox8 (2083 SNMP objects) and a kelmaBox (one HTTP
// answer) played by a `fleetsim` the bench starts, each run as the job the
// console and the CLI run (CHttpThread), and after each one the commit of
// its file to a scratch repository (CommitBackupVersion): a changed version
// (one value differs from the last) and an unchanged backup (identical file,
// no commit). Prints medians of ROUNDS rounds and the ratio commit / backup.
// Asserts nothing.
// usage: config_history_bench [ROUNDS]   (default 9; needs root for UDP 161)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/backup_version.h"
#include "fleetdesk/jobs/http_thread.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One backup as a job runs it; the published file, empty on failure.
std::string Backup(const std::string& host, fleetdesk::DeviceKind kind, const std::string& file) {
    int final_value = 0;
    fleetdesk::CHttpThread job(fleetdesk::DeviceOp::GetConfiguration, host, "pw", file, kind,
                               [&](int value, int) {
                                   if (value >= 100 || value < 0) {
                                       final_value = value;
                                   }
                               });
    job.Run();
    return final_value >= 100 ? job.PublishedFile() : std::string();
}

struct Figures {
    std::vector<double> backup, changed, unchanged;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    fleetdesk::test::LoopbackBlock ip(2);
    fleetdesk::test::Process sim({std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim",
                                  "vardabox8@" + ip[0] + ",password=pw",
                                  "kelmabox@" + ip[1] + ",password=pw"});
    if (!fleetdesk::test::WaitFor(
            [&] { return sim.Stdout().find("fleetsim: ready") != std::string::npos; },
            std::chrono::seconds(15))) {
        std::fprintf(stderr, "config_history_bench: fleetsim did not start: %s\n",
                     sim.Stderr().c_str());
        return 1;
    }
    fleetdesk::test::TempDir dir;
    const std::string repository = dir / "configuration.git";
    const struct {
        const char* name;
        std::string host;
        fleetdesk::DeviceKind kind;
    } units[] = {{"VardaBox8", ip[0], fleetdesk::DeviceKind::VardaBox8},
                 {"kelmaBox", ip[1], fleetdesk::DeviceKind::KelmaBox}};
    std::printf("configuration history against the backup itself, %d rounds (medians)\n", rounds);
    std::printf("  %-10s %12s %18s %18s %16s\n", "unit", "backup ms", "commit ms (ratio)",
                "unchanged ms", "ratio unchanged");
    for (const auto& unit : units) {
        Figures f;
        std::int64_t date = 1800000000;
        for (int round = 0; round < rounds; ++round) {
            const std::string name = dir / (unit.host + "_" + std::to_string(round) + ".cnf");
            const auto start = Clock::now();
            const std::string file = Backup(unit.host, unit.kind, name);
            f.backup.push_back(Millis(Clock::now() - start));
            if (file.empty()) {
                std::fprintf(stderr, "config_history_bench: backup of %s failed\n",
                             unit.host.c_str());
                return 1;
            }
            // A changed version: the same file with one line more at its end
            // (what a value changed on the unit costs the history).
            const std::string changed = file + ".changed";
            std::filesystem::copy_file(file, changed);
            fleetdesk::test::WriteFile(changed, fleetdesk::test::ReadFile(changed) + "# round " +
                                                    std::to_string(round) + "\n");
            auto t = Clock::now();
            const auto committed =
                fleetdesk::CommitBackupVersion(repository, unit.host, changed, ++date);
            f.changed.push_back(Millis(Clock::now() - t));
            // The same file again: compared with the last version, no commit.
            t = Clock::now();
            const auto same =
                fleetdesk::CommitBackupVersion(repository, unit.host, changed, ++date);
            f.unchanged.push_back(Millis(Clock::now() - t));
            if (committed.kind != fleetdesk::BackupVersionOutcome::Kind::Committed ||
                same.kind != fleetdesk::BackupVersionOutcome::Kind::Unchanged) {
                std::fprintf(stderr, "config_history_bench: commit of %s: %s\n", unit.host.c_str(),
                             committed.error.c_str());
                return 1;
            }
        }
        const double backup = Median(f.backup);
        const double changed = Median(f.changed);
        const double unchanged = Median(f.unchanged);
        std::printf("  %-10s %12.2f %10.2f (%.3fx) %18.2f %15.3fx\n", unit.name, backup, changed,
                    changed / backup, unchanged, unchanged / backup);
    }
    fleetdesk::ShutdownSnmp();
    return 0;
}
