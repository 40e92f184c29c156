// Measures, on one workspace file and in one run:
//  - the filtered history query (two hosts, one action, with the order clause)
//    over 100,000 records, against the same query run by the sqlite3 shell;
//  - loading and decrypting 10,000 host rows, against the shell's select;
//  - history records as jobs write them: one after another (one commit
//    each) and from 16 threads at once (records that meet share a commit),
//    with the disk syncs SQLite asks for per record (xSync; strace shows one
//    fdatasync more per commit, the new journal's directory).
// Prints times and ratios; asserts nothing. Usage: storage_bench [DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/storage/sync_counter.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/history_query.h"
#include "fleetdesk/storage/workspace_access.h"

namespace {

using Clock = std::chrono::steady_clock;
using fleetdesk::HistoryFilter;
using fleetdesk::WorkspaceStore;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs the sqlite3 shell on db with a script on its standard input, output
// discarded; returns the wall time.
double ShellSeconds(const std::string& db, const std::string& script) {
    const std::string path = db + ".script";
    std::ofstream(path) << script;
    std::fflush(nullptr);  // the child must not repeat buffered output
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(path.c_str(), "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = Seconds(Clock::now() - start);
    std::filesystem::remove(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sqlite3 shell failed\n");
        std::exit(1);
    }
    return t;
}

void ShellRun(const std::string& db, const std::string& sql) {
    ShellSeconds(db, sql + "\n");
}

template <class F>
double MedianSeconds(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(Seconds(Clock::now() - start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const bool counting = fleetdesk::bench::SyncCounter::Install();
    const std::string db = (dir / "storage_bench.fdw").string();
    fs::remove(db);
    WorkspaceStore store(db);
    store.CheckTables();

    // 100,000 records over 50 hosts and the four actions, written by the shell.
    constexpr int kRecords = 100000;
    ShellRun(db, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                     std::to_string(kRecords) +
                     ") INSERT INTO host_log SELECT i, i%50+1, '10.0.'||(i%50)||'.1', 2+(i/7)%4,"
                     " CASE WHEN i%7=0 THEN -6 ELSE 100 END, 1700000000+(i*7919)%5000000,"
                     " 'backup_'||i||'.cnf' FROM c;");

    HistoryFilter filter;
    filter.host_ids = {3, 17};
    filter.send_configuration = filter.send_firmware = false;
    const std::string condition = fleetdesk::HistoryQueryCondition(filter);
    std::size_t rows = 0;
    constexpr int kRuns = 15;
    const double ours =
        MedianSeconds(kRuns, [&] { rows = fleetdesk::RunHistoryQuery(store, filter).size(); });
    const double ours_rows = MedianSeconds(kRuns, [&] {
        std::size_t n = 0;
        for (const auto& r : fleetdesk::RunHistoryQuery(store, filter)) {
            n += fleetdesk::MakeHistoryRow(r).date.size();
        }
        if (n == 0) {
            std::fprintf(stderr, "no rows\n");
        }
    });
    // The shell runs the query kRuns times in one process; its start-up is
    // measured with a trivial statement and subtracted.
    std::string query_script, base_script;
    for (int i = 0; i < kRuns; ++i) {
        query_script += "SELECT * FROM host_log WHERE " + condition + ";\n";
        base_script += "SELECT 1;\n";
    }
    const double shell_total = ShellSeconds(db, query_script);
    const double shell_base = ShellSeconds(db, base_script);
    const double shell = std::max(shell_total - shell_base, 1e-9) / kRuns;

    std::printf("history query, %d records, %zu matching (%s)\n", kRecords, rows,
                condition.c_str());
    std::printf("  fleetDesk store query      %8.2f ms\n", ours * 1e3);
    std::printf("  + display rows             %8.2f ms\n", ours_rows * 1e3);
    std::printf("  sqlite3 shell, same query  %8.2f ms (start-up %.2f ms subtracted)\n",
                shell * 1e3, shell_base * 1e3);
    std::printf("  ratio store/shell          %8.2f (target <= 1.5)\n", ours / shell);
    std::printf("  ratio rows/shell           %8.2f\n", ours_rows / shell);

    // 10,000 hosts with passwords encrypted under the master password,
    // inserted in one transaction.
    constexpr int kHosts = 10000;
    const std::string master = "bench master";
    {
        auto s = store.client().CreateSession();
        s->Prepare("BEGIN;");
        s->Execute();
        s->Prepare("INSERT INTO host VALUES (?1, ?2, ?3, 4, '', 0);");
        for (int i = 1; i <= kHosts; ++i) {
            std::string hex;
            fleetdesk::EncryptSecret("device-password-" + std::to_string(i), master, hex);
            s->BindInt(1, i);
            s->BindText(2, "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
            s->BindText(3, hex);
            s->Execute();
        }
        s->Prepare("COMMIT;");
        s->Execute();
    }
    std::vector<fleetdesk::UnlockedHost> hosts;
    const double load_only = MedianSeconds(5, [&] {
        std::vector<fleetdesk::StoredHost> stored;
        store.LoadHosts(stored);
    });
    const double load_decrypt =
        MedianSeconds(5, [&] { fleetdesk::LoadAndDecryptHosts(store, master, hosts); });
    const auto decrypted =
        std::count_if(hosts.begin(), hosts.end(), [](const auto& h) { return h.decrypts; });
    std::string host_script;
    for (int i = 0; i < 5; ++i) {
        host_script += "SELECT * FROM host WHERE added=0;\n";
    }
    std::string host_base;
    for (int i = 0; i < 5; ++i) {
        host_base += "SELECT 1;\n";
    }
    const double shell_hosts =
        std::max(ShellSeconds(db, host_script) - ShellSeconds(db, host_base), 1e-9) / 5;
    std::printf("hosts, %d rows, %ld decrypted\n", kHosts, static_cast<long>(decrypted));
    std::printf("  load                       %8.2f ms\n", load_only * 1e3);
    std::printf("  load + decrypt             %8.2f ms (%.2f us per host)\n", load_decrypt * 1e3,
                load_decrypt * 1e6 / kHosts);
    std::printf("  sqlite3 shell select       %8.2f ms\n", shell_hosts * 1e3);
    std::printf("  ratio load/shell           %8.2f\n", load_only / shell_hosts);
    std::printf("  ratio load+decrypt/shell   %8.2f\n", load_decrypt / shell_hosts);

    // History records as jobs write them, each AddHistory returning once its
    // record is committed.
    constexpr int kSerial = 100;
    constexpr int kThreads = 16;
    constexpr int kPerThread = 10;
    const long syncs_before_serial = fleetdesk::bench::SyncCounter::Syncs();
    const auto serial_start = Clock::now();
    for (int i = 0; i < kSerial; ++i) {
        store.AddHistory(1 + i % 50, "10.0.0.1", 3, 100, fleetdesk::HistoryDateNow(), "b.cnf");
    }
    const double serial = Seconds(Clock::now() - serial_start);
    const long serial_syncs = fleetdesk::bench::SyncCounter::Syncs() - syncs_before_serial;
    const long syncs_before_parallel = fleetdesk::bench::SyncCounter::Syncs();
    const auto parallel_start = Clock::now();
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&store, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    store.AddHistory(1 + t, "10.0.0.1", 3, 100, fleetdesk::HistoryDateNow(),
                                     "p.cnf");
                }
            });
        }
    }
    const double parallel = Seconds(Clock::now() - parallel_start);
    const long parallel_syncs = fleetdesk::bench::SyncCounter::Syncs() - syncs_before_parallel;
    constexpr int kParallel = kThreads * kPerThread;
    std::string journal_mode = "?";
    std::string synchronous = "?";
    if (auto s = store.client().CreateSession(); s) {
        if (s->Prepare("PRAGMA journal_mode;") == 0 && s->Execute() == 0 && s->Fetch() == 0) {
            journal_mode = s->GetText(0);
        }
        if (s->Prepare("PRAGMA synchronous;") == 0 && s->Execute() == 0 && s->Fetch() == 0) {
            synchronous = s->GetText(0);
        }
    }
    std::printf("history records (journal mode %s, synchronous %s)\n", journal_mode.c_str(),
                synchronous.c_str());
    std::printf("  %d one after another        %8.2f ms per record", kSerial,
                serial * 1e3 / kSerial);
    if (counting) {
        std::printf(", %.2f SQLite syncs per record", static_cast<double>(serial_syncs) / kSerial);
    }
    std::printf("\n  %d from %d threads at once  %8.2f ms per record", kParallel, kThreads,
                parallel * 1e3 / kParallel);
    if (counting) {
        std::printf(", %.2f SQLite syncs per record",
                    static_cast<double>(parallel_syncs) / kParallel);
    }
    std::printf("\n  ratio at once / one after another, per record: %.2f\n",
                (parallel / kParallel) / (serial / kSerial));
    fs::remove(db);
    return 0;
}
