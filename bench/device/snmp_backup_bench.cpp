// A VardaBox8 configuration backup against a `fleetsim` unit, compared in the
// same run with the floor: the same number of GET round trips over one
// net-snmp session opened once. Also measures what opening a session per
// request would cost on its own (CSnmpSession keeps its session while the
// unit stays the same). Prints times and ratios; asserts nothing.
//
// usage: snmp_backup_bench [ROUNDS]   (default 5; needs root for UDP 161)
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/device/floor_session.h"
#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_session.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Counts the requests of a backup while forwarding them to the real session.
class CountingAccess : public fleetdesk::SnmpAccess {
  public:
    // Takes ownership of the session but only borrows the counter, so the counter must outlive
    // this object. In main, `requests` is declared before the CSnmpConfig whose factory builds
    // these wrappers.
    CountingAccess(std::unique_ptr<fleetdesk::CSnmpSession> s, std::atomic<long>* n)
        : s_(std::move(s)), n_(n) {}
    // The comma operator bumps the counter first and then returns the result of the forwarded
    // call, so a request that fails is counted too. The other overrides work the same way.
    int GetInteger(const std::string& o, int* v) override { return ++*n_, s_->GetInteger(o, v); }
    int GetUnsigned(const std::string& o, int* v) override { return ++*n_, s_->GetUnsigned(o, v); }
    int GetString(const std::string& o, std::string* v, std::size_t c) override {
        return ++*n_, s_->GetString(o, v, c);
    }
    int GetIpAddress(const std::string& o, std::string* v) override {
        return ++*n_, s_->GetIpAddress(o, v);
    }
    // A SET adds one to the same counter as the reads; FloorRun later replays the total purely as
    // GETs.
    int Set(const std::string& o, char t, const std::string& v) override {
        return ++*n_, s_->Set(o, t, v);
    }

  private:
    std::unique_ptr<fleetdesk::CSnmpSession> s_;
    std::atomic<long>* n_;
};

// `count` GETs over one session opened once, cycling through the table's
// identifiers; returns the elapsed time or a negative value on a failure.
double FloorRun(const std::string& host, long count) {
    // Identifiers are parsed up front, before the clock starts, so the timed loop holds only
    // network round trips and the building of requests.
    const auto table = fleetdesk::ConfigTable(2);
    std::vector<std::pair<std::vector<oid>, size_t>> names;
    for (const auto& row : table) {
        std::vector<oid> name(MAX_OID_LEN);
        // read_objid takes the capacity in `len` and overwrites it with the number of parts it
        // parsed. The vector keeps its full MAX_OID_LEN size, so the real length has to travel
        // beside it in the pair.
        size_t len = MAX_OID_LEN;
        read_objid(row.oid.c_str(), name.data(), &len);
        names.emplace_back(std::move(name), len);
    }
    void* handle = fleetdesk::bench::OpenFloorSession(host, "pw");
    if (handle == nullptr) {
        return -1;
    }
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        // Wraps around the table: with 3 names, requests 0 to 4 use names 0, 1, 2, 0, 1. The table
        // must not be empty, or the modulo divides by zero.
        const auto& [name, len] = names[static_cast<size_t>(i) % names.size()];
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, name.data(), len);
        netsnmp_pdu* response = nullptr;
        // The library takes over `pdu` here, so it is not freed below; the response belongs to
        // this function.
        const int status = snmp_sess_synch_response(handle, pdu, &response);
        // The response stays null when none arrived, for example on a timeout. Freeing it before
        // the status check leaves only the session to release on the failure path.
        if (response != nullptr) {
            snmp_free_pdu(response);
        }
        // This tests only that an answer came back. An SNMP error reported inside the reply still
        // counts as a completed round trip.
        if (status != STAT_SUCCESS) {
            snmp_sess_close(handle);
            return -1;
        }
    }
    // Read before the session is closed, so neither opening nor closing is part of the floor.
    const double elapsed = Seconds(Clock::now() - start);
    snmp_sess_close(handle);
    return elapsed;
}

// `count` session opens and closes without traffic.
double OpenCloseRun(const std::string& host, long count) {
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    // `peername` is a non-const char pointer, hence the local copy, which must stay alive for as
    // long as the loop opens sessions from this template.
    std::string peer = host;
    session.peername = peer.data();
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        void* handle = snmp_sess_open(&session);
        if (handle != nullptr) {
            snmp_sess_close(handle);
        }
    }
    return Seconds(Clock::now() - start);
}

// Takes its own copy, so sorting leaves the caller's rounds in order. The input must not be empty,
// which main ensures by running at least one round. An even count yields the upper middle value: 4
// values give index 2, the third smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, and max raises this and negative values to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!fleetdesk::test::IsRoot()) {
        std::fprintf(stderr, "snmp_backup_bench: needs root (simulated units use UDP 161)\n");
        return 1;
    }
    fleetdesk::test::LoopbackBlock ip(1);
    fleetdesk::test::Process sim({std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim",
                                  "vardabox8@" + ip[0] + ",password=pw"});
    if (!fleetdesk::test::WaitFor(
            [&] { return sim.Stdout().find("fleetsim: ready") != std::string::npos; })) {
        std::fprintf(stderr, "snmp_backup_bench: fleetsim did not start: %s\n",
                     sim.Stderr().c_str());
        return 1;
    }
    fleetdesk::test::TempDir dir;

    // One counted backup: how many round trips a backup makes.
    std::atomic<long> requests{0};
    {
        fleetdesk::CSnmpConfig counted;
        // Only this untimed backup goes through the counting wrapper. The timed rounds below set
        // no factory, so counting adds nothing to their times, and `requests` keeps its value from
        // here on.
        counted.SetSessionFactory([&](const std::string& h, const std::string& p) {
            auto s = std::make_unique<fleetdesk::CSnmpSession>();
            s->Init();
            s->SetPeer(h);
            s->SetCommunity(p);
            return std::make_unique<CountingAccess>(std::move(s), &requests);
        });
        if (counted.BackupToFile(ip[0], "pw", fleetdesk::DeviceKind::VardaBox8, dir / "warm.cnf") !=
            1) {
            std::fprintf(stderr, "snmp_backup_bench: backup failed\n");
            return 1;
        }
    }

    std::vector<double> backup;
    std::vector<double> floor;
    std::vector<double> opens;
    // Each round measures all three quantities back to back, so a slow spell of the machine tends
    // to affect them together and distort the ratios less.
    for (int r = 0; r < rounds; ++r) {
        fleetdesk::CSnmpConfig config;
        const auto start = Clock::now();
        if (config.BackupToFile(ip[0], "pw", fleetdesk::DeviceKind::VardaBox8, dir / "b.cnf") !=
            1) {
            std::fprintf(stderr, "snmp_backup_bench: backup failed\n");
            return 1;
        }
        backup.push_back(Seconds(Clock::now() - start));
        // A backup and its floor use the same number of round trips, which is what makes their
        // ratio meaningful.
        const double f = FloorRun(ip[0], requests.load());
        if (f < 0) {
            std::fprintf(stderr, "snmp_backup_bench: floor run failed\n");
            return 1;
        }
        floor.push_back(f);
        opens.push_back(OpenCloseRun(ip[0], requests.load()));
    }
    const double b = Median(backup);
    const double f = Median(floor);
    const double o = Median(opens);
    const long n = requests.load();
    std::printf("VardaBox8 backup against fleetsim, %d rounds (medians), %ld requests each\n",
                rounds, n);
    // Times are in seconds: a median of 0.05 s over 100 requests prints as 50.0 ms and 500.0
    // us/request.
    std::printf("  backup (CSnmpSession)                      %8.1f ms  %6.1f us/request\n",
                b * 1e3, b * 1e6 / static_cast<double>(n));
    std::printf("  floor  (one reused net-snmp session)       %8.1f ms  %6.1f us/request\n",
                f * 1e3, f * 1e6 / static_cast<double>(n));
    std::printf("  session open+close per request, alone      %8.1f ms  %6.1f us/open\n", o * 1e3,
                o * 1e6 / static_cast<double>(n));
    std::printf("  ratio backup / floor: %.2f (target at most 2.00)\n", b / f);
    std::printf("  a session per request would add: %.0f%% of the backup\n", 100.0 * o / b);
    fleetdesk::ShutdownSnmp();
    return 0;
}
