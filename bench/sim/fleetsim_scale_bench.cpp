// Scale of fleetsim: resident memory of 500 units in one process against the
// 200 MiB limit, and SNMP GET requests per second answered by those units
// against net-snmp's own snmpd measured in the same run with the same client.
//
// Usage: fleetsim_scale_bench [UNITS] [REQUESTS]   (defaults 500 and 20000)
// As root the agents use port 161; otherwise 16161 (snmpd likewise).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";

// Ports below 1024 normally need root. Both agents and the client take the port from here, so they
// cannot disagree.
int Port() {
    return geteuid() == 0 ? 161 : 16161;
}

// The -1 defaults mean "no process" and "no descriptor"; Stop checks for them and restores them.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

// Starts a program with its standard output on a pipe whose read end is handed to the caller.
// Standard error is inherited, so its messages still reach the terminal. args[0] must be a path,
// because execv does not search PATH.
Child Spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the stdio flush, which would otherwise write
        // out output buffered by the parent a second time.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or WaitForLine would never see end of file
    // after the child exits.
    close(fds[1]);
    return {pid, fds[0]};
}

// Asks the process to end and waits, so no zombie remains. The `pid > 0` test matters because kill
// with -1 would signal every process the user may signal. Resetting both fields makes a second
// call do nothing.
void Stop(Child& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
    }
    if (c.out >= 0) {
        close(c.out);
        c.out = -1;
    }
}

// Blocks until the marker shows up, or returns false at end of file or on a read error. Text is
// accumulated because one read may end in the middle of the marker, for example "fleets" and then
// "im: ready".
bool WaitForLine(int fd, const std::string& marker) {
    std::string seen;
    char buf[4096];
    while (seen.find(marker) == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Walks the status file one line at a time: the first word is the key, and getline discards the
// rest of the line, reusing `key` as scratch. Returns -1 if the file cannot be read or has no
// VmRSS line.
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        std::getline(in, key);
    }
    return -1;
}

std::string AddressOf(int index) {
    // 127.0.200.1 upward, never .0 or .255.
    const int host = index % 254 + 1;
    const int net = 200 + index / 254;
    return "127.0." + std::to_string(net) + "." + std::to_string(host);
}

// Pipelined GETs of sysName: `window` requests outstanding, spread round-robin
// over the targets; returns requests per second (0 on failure).
struct Client {
    int answered = 0;
    int failed = 0;
};

// Called by net-snmp from within snmp_read for a reply and from snmp_timeout for a request that
// expired. Timeouts and error replies both count as failed, so answered plus failed is the number
// of finished requests, on which GetRate's loop depends. Returning 1 tells the library that the
// request is done.
int OnAnswer(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto* c = static_cast<Client*>(magic);
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu && pdu->errstat == 0) {
        ++c->answered;
    } else {
        ++c->failed;
    }
    return 1;
}

double GetRate(const std::vector<std::string>& targets, int requests, int window) {
    Client client;
    std::vector<netsnmp_session*> sessions;
    for (const auto& t : targets) {
        netsnmp_session s;
        snmp_sess_init(&s);
        const std::string peer = t + ":" + std::to_string(Port());
        // snmp_open copies the session structure and its strings, so `peer` and `s` may go away at
        // the end of each iteration.
        s.peername = const_cast<char*>(peer.c_str());
        s.version = SNMP_VERSION_1;
        s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
        s.community_len = 6;
        // Without retries a lost request is reported as failed after one timeout of 2 seconds (the
        // field is in microseconds) instead of being sent again unseen.
        s.retries = 0;
        s.timeout = 2000000;
        s.callback = OnAnswer;
        s.callback_magic = &client;
        netsnmp_session* open = snmp_open(&s);
        if (!open) {
            std::fprintf(stderr, "cannot open a session to %s\n", peer.c_str());
            return 0;
        }
        sessions.push_back(open);
    }
    oid name[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    int sent = 0;
    std::size_t next = 0;
    auto send_one = [&] {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, name, OID_LENGTH(name));
        // snmp_send takes over the PDU only on success; on 0 it must be freed here. Counting it as
        // failed keeps the finished total able to reach `requests`, without which the loop below
        // would not end.
        if (!snmp_send(sessions[next], pdu)) {
            snmp_free_pdu(pdu);
            ++client.failed;
        }
        next = (next + 1) % sessions.size();
        ++sent;
    };
    const auto start = std::chrono::steady_clock::now();
    // Fills the window first; later sends happen only as earlier requests finish.
    for (int i = 0; i < window && sent < requests; ++i) {
        send_one();
    }
    while (client.answered + client.failed < requests) {
        int fds = 0;
        // Going in, 1 means that `tv` holds no limit yet. snmp_select_info clears it when a
        // pending request has a timeout, and select then waits for at most `tv`.
        int block = 1;
        fd_set set;
        FD_ZERO(&set);
        timeval tv{};
        snmp_select_info(&fds, &set, &tv, &block);
        const int n = select(fds, &set, nullptr, nullptr, block ? nullptr : &tv);
        // The callbacks change the counters inside snmp_read or snmp_timeout, so the difference
        // from this value tells how many requests just finished. If 3 did, 3 new ones go out,
        // until all have been sent and the rest drain.
        const int before = client.answered + client.failed;
        if (n > 0) {
            snmp_read(&set);
        } else {
            snmp_timeout();
        }
        for (int done = client.answered + client.failed - before; done > 0 && sent < requests;
             --done) {
            send_one();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto* s : sessions) {
        snmp_close(s);
    }
    // Single-request calls stay quiet, since main uses them to probe an snmpd that may still be
    // starting.
    if (client.failed > 0 && requests > 1) {
        std::printf("  (%d of %d requests failed)\n", client.failed, requests);
    }
    // Only good answers count towards the rate, so a run without any returns 0, which main's probe
    // reads as "not up yet".
    return client.answered / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 500;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int window = 16;
    // Must come before init_snmp, which reads this variable.
    setenv("MIBS", "", 1);
    init_snmp("fleetsim_bench");

    // fleetsim with `units` VardaBox8 units (the largest kind, no web server:
    // this measures SNMP), Code Update
    // endpoints included when the port is available.
    Child sim = Spawn({kFleetsim, "--snmp-port", std::to_string(Port()), "--codeupdate-port",
                       geteuid() == 0 ? "69" : "0", "--first-address", AddressOf(0),
                       "vardabox8,web=off,count=" + std::to_string(units)});
    if (!WaitForLine(sim.out, "fleetsim: ready")) {
        std::fprintf(stderr, "fleetsim did not start\n");
        return 1;
    }
    // Taken before any request is sent, as the baseline for the reading after load.
    const long idle_kib = RssKiB(sim.pid);

    // net-snmp's own agent on one more address.
    char dir_template[] = "/tmp/fleetsim-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string snmpd_address = "127.0.199.1";
    {
        // The inner block closes the file, and so flushes it, before snmpd starts and reads it.
        std::ofstream conf(dir + "/snmpd.conf");
        conf << "agentaddress udp:" << snmpd_address << ":" << Port() << "\n"
             << "rocommunity public 127.0.0.0/8\n"
             << "sysName snmpd-peer\n";
    }
    // With -f snmpd stays in the foreground, so the pid from Spawn is the agent itself and Stop
    // can end it. -C with -c limits it to the configuration written above.
    Child snmpd = Spawn({"/usr/sbin/snmpd", "-f", "-Ln", "-C", "-c", dir + "/snmpd.conf", "-M",
                         "/nonexistent", "-p", dir + "/snmpd.pid"});
    // snmpd prints nothing when ready: wait until it answers.
    bool snmpd_up = false;
    for (int i = 0; i < 100 && !snmpd_up; ++i) {
        snmpd_up = GetRate({snmpd_address}, 1, 1) > 0;
        if (!snmpd_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::vector<std::string> fleet;
    for (int i = 0; i < units; ++i) {
        fleet.push_back(AddressOf(i));
    }
    const double fleet_rate = GetRate(fleet, requests, window);
    const double one_unit_rate = GetRate({fleet.front()}, requests, window);
    const double snmpd_rate = snmpd_up ? GetRate({snmpd_address}, requests, window) : 0;
    // Read after all the runs but before Stop, while the process still exists.
    const long busy_kib = RssKiB(sim.pid);

    // VmRSS is in KiB, so the limit is 204800: a reading of 102400 prints as 100.0 MiB and 0.50x.
    const double limit_kib = 200.0 * 1024;
    std::printf("fleetsim scale: %d VardaBox8 units, %d GETs per run, %d outstanding\n", units,
                requests, window);
    std::printf(
        "  resident memory   %8.1f MiB after start, %8.1f MiB after load"
        "  (limit 200 MiB: %.2fx of the limit)\n",
        idle_kib / 1024.0, busy_kib / 1024.0, busy_kib / limit_kib);
    std::printf("  GETs/s over %d units %9.0f\n", units, fleet_rate);
    std::printf("  GETs/s on one unit    %9.0f\n", one_unit_rate);
    if (snmpd_up) {
        std::printf("  GETs/s snmpd          %9.0f\n", snmpd_rate);
        std::printf("  ratio fleetsim/snmpd  %9.2fx (%d units), %.2fx (one unit)\n",
                    fleet_rate / snmpd_rate, units, one_unit_rate / snmpd_rate);
    } else {
        std::printf("  snmpd did not answer: no comparison\n");
    }
    // The agent stops before its files are deleted, and the files go first because rmdir removes
    // only an empty directory.
    Stop(snmpd);
    Stop(sim);
    std::remove((dir + "/snmpd.conf").c_str());
    std::remove((dir + "/snmpd.pid").c_str());
    rmdir(dir.c_str());
    return 0;
}
