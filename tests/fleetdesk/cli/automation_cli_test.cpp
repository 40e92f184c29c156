// fleetdesk-cli as scripts and terminals use it, against fleetsim: one exit
// status per class of outcome (and the same number in --json), hosts named
// by id, address, block, glob, kind and state, --jobs bounding how many
// units are worked on at once (seen at the units), the terminal's manners
// under a pseudo-terminal, and the check mode of restore and upgrade, which
// sends nothing.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
const std::string kSim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";

// A workspace of the test's units, made and used through the CLI.
class Site {
  public:
    explicit Site(std::string scale = "0.1") : scale_(std::move(scale)) {
        test::WriteFile(dir_ / "master", "Master#1\n");
        test::WriteFile(dir_ / "wrong", "nope\n");
        test::WriteFile(dir_ / "device", "pw\n");
        const RunResult r = Cli({"workspace", "create", "--dir", dir_ / "site", "--name", "Site"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }

    std::map<std::string, std::string> Env() const {
        return {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                {"FLEETDESK_TIME_SCALE", scale_},
                {"XDG_RUNTIME_DIR", dir_.path().string()}};
    }
    RunResult Cli(std::vector<std::string> args) const {
        args.insert(args.begin(), kCli);
        return test::Run(args, {}, Env());
    }
    // Adds the units in order (ids 1, 2, ...); `unchecked` are stored
    // without the write test (silent units, refused passwords).
    void Add(const std::vector<std::string>& addresses,
             const std::set<std::string>& unchecked = {}) {
        for (const std::string& address : addresses) {
            std::vector<std::string> args = {"host", "add", address, "-w", ws()};
            if (unchecked.count(address) != 0) {
                args.push_back("--no-check");
            }
            const RunResult r = Cli(args);
            ASSERT_EQ(r.exit_code, 0) << address << ": " << r.out << r.err;
        }
    }
    std::string ws() const { return dir_ / "site/workspace/Site.fdw"; }
    const test::TempDir& dir() const { return dir_; }

  private:
    std::string scale_;
    test::TempDir dir_;
};

json ParseOne(const RunResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return json::parse(r.out, nullptr, false);
}

std::vector<std::string> EventLines(const test::FleetsimFleet& fleet) {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(fleet.events_path()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class AutomationCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
    }
};

// Every exit status reached for real, and the same number in --json.
TEST_F(AutomationCli, EachOutcomeHasItsExitStatus) {
    test::LoopbackBlock ip(3);
    // [0] answers at once; [1] answers nothing; [2] answers every request
    // 5 ms late (real time): its backup of 640 requests takes seconds.
    test::FleetsimFleet fleet({"--time-scale", "0.1", "vardabox2@" + ip[0] + ",password=pw,web=off",
                               "vardabox2@" + ip[1] + ",variant=silent",
                               "vardabox2@" + ip[2] + ",password=pw,web=off,latency=5"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Site site;
    site.Add({ip[0], ip[1], ip[2]}, {ip[1]});
    const std::string ws = site.ws();
    const std::string backups = site.dir() / "backups";
    fs::create_directories(backups);
    const std::string master = site.dir() / "master";
    const std::string wrong = site.dir() / "wrong";

    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // part of standard error
    } rows[] = {
        {"all done", {"backup", "-H", ip[0], "--dir", backups, "-w", ws}, 0, ""},
        {"a partial failure", {"backup", "-H", "1", "-H", "2", "--dir", backups, "-w", ws}, 1, ""},
        {"usage: no host named", {"backup", "--dir", backups, "-w", ws}, 2, "give --host"},
        {"usage: --jobs 0", {"backup", "--all", "-j", "0", "-w", ws}, 2, "--jobs takes"},
        // The slow unit's backup outlasts the bound; the fast one still waits
        // for its place (--jobs 1) when the bound comes and never starts.
        {"the bound cuts work off",
         {"backup", "-H", "3", "-H", "1", "-j", "1", "--timeout", "1", "--dir", backups, "-w", ws},
         3,
         "did not end within --timeout 1 seconds"},
        // The same slow backup alone runs past the bound to its end: nothing
        // was cut off, so it is a success.
        {"a bound that cut nothing",
         {"backup", "-H", "3", "--timeout", "1", "--dir", backups, "-w", ws},
         0,
         "nothing was cut off"},
        {"missing workspace", {"backup", "-H", "1", "-w", site.dir() / "none.fdw"}, 4, "none.fdw"},
        {"wrong master password",
         {"backup", "-H", "1", "-w", ws, "--master-password-file", wrong},
         4,
         ""},
        {"wrong master password, host list",
         {"host", "list", "-w", ws, "--master-password-file", wrong},
         4,
         ""},
        {"wrong master password, workspace info",
         {"workspace", "info", ws, "--master-password-file", wrong},
         4,
         ""},
        {"unknown host id", {"backup", "-H", "9", "-w", ws}, 5, "'9'"},
        {"unknown host id, host remove", {"host", "remove", "9", "-w", ws}, 5, "'9'"},
        {"unknown address", {"restore", master, "-H", "10.9.9.9", "-w", ws}, 5, "'10.9.9.9'"},
    };
    for (const auto& row : rows) {
        for (const bool with_json : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (with_json ? " --json" : ""));
            std::vector<std::string> args = row.args;
            if (with_json) {
                args.push_back("--json");
            }
            const auto started = std::chrono::steady_clock::now();
            const RunResult r = site.Cli(args);
            EXPECT_EQ(r.exit_code, row.status) << r.out << r.err;
            EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
            if (row.status == 3 || std::string(row.what) == "a bound that cut nothing") {
                // The bound was really reached: the slow backup took longer.
                EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            }
            if (!with_json) {
                continue;
            }
            const json doc = ParseOne(r);
            ASSERT_FALSE(doc.is_discarded()) << r.out;
            if (doc.contains("hosts")) {
                EXPECT_EQ(doc.at("exit_status"), row.status) << r.out;
                EXPECT_EQ(doc.at("timed_out"), row.status == 3) << r.out;
            } else {
                EXPECT_EQ(doc.at("error"), true) << r.out;
                EXPECT_EQ(doc.at("result"), row.status) << r.out;
            }
        }
    }
    // The host that the bound kept from starting says so, and has no record.
    const RunResult r = site.Cli({"backup", "-H", "3", "-H", "1", "-j", "1", "--timeout", "1",
                                  "--dir", backups, "-w", ws, "--json"});
    const json doc = ParseOne(r);
    ASSERT_EQ(doc.at("hosts").size(), 2u) << r.out;
    EXPECT_EQ(doc.at("hosts").at(0).at("result"), 100) << r.out;
    EXPECT_EQ(doc.at("hosts").at(1).at("result"), -29) << r.out;
    EXPECT_EQ(doc.at("hosts").at(1).at("phase"), "done") << r.out;
}

// The hosts each pattern and filter selects, seen through `host list`, a
// bulk run and `host log`, which all select through the same function.
TEST_F(AutomationCli, HostsAreSelectedByIdAddressBlockNameKindAndState) {
    test::LoopbackBlock ip(5);
    // [4] answers reads with its password but refuses writes with it.
    test::FleetsimFleet fleet({"--time-scale", "0.1",
                               "vardabox2@" + ip[0] + ",password=pw,web=off,name=VardaBoxHall",
                               "vardabox8@" + ip[1] + ",password=pw,web=off,name=vardaboxRoof",
                               "kelmabox@" + ip[2] + ",password=pw,name=kelma-lab",
                               "vardabox2@" + ip[3] + ",variant=silent",
                               "vardabox2@" + ip[4] +
                                   ",password=pw,web=off,name=Attic,"
                                   "write-password=other"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Site site;
    site.Add({ip[0], ip[1], ip[2], ip[3], ip[4]}, {ip[3], ip[4]});
    const std::string ws = site.ws();

    // The hosts of the test's own /24 block: an address glob and the block
    // pattern must find exactly these.
    const std::string net = ip[0].substr(0, ip[0].rfind('.'));
    std::vector<int> in_net;
    for (int i = 0; i < 5; ++i) {
        if (ip[i].rfind(net + ".", 0) == 0) {
            in_net.push_back(i + 1);
        }
    }
    const struct {
        const char* what;
        std::vector<std::string> selection;
        std::vector<int> ids;  // empty: exit status 5
        std::string named;     // the pattern the message names (status 5)
    } rows[] = {
        {"an id", {"3"}, {3}, ""},
        {"an address", {"-H", ip[3]}, {4}, ""},
        {"a name glob, any case", {"-H", "VARDABOX*"}, {1, 2}, ""},
        {"a name", {"-H", "kelma-lab"}, {3}, ""},
        {"an address glob", {"-H", net + ".*"}, in_net, ""},
        {"a block of one", {"-H", ip[1] + "/32"}, {2}, ""},
        {"a /24 block", {"-H", net + ".0/24"}, in_net, ""},
        {"repeated, in the order given, once each",
         {"-H", "4", "-H", "1", "-H", ip[3]},
         {4, 1},
         ""},
        {"a glob and --kind", {"-H", "vardabox*", "--kind", "VardaBox8"}, {2}, ""},
        {"--kind alone", {"--kind", "4"}, {3}, ""},
        {"--state not-answering", {"--state", "not-answering"}, {4}, ""},
        {"--state login-failed", {"--state", "login-failed"}, {5}, ""},
        {"--state answering", {"--state", "answering"}, {1, 2, 3, 5}, ""},
        {"--state with a glob", {"-H", "*a*", "--state", "answering", "--kind", "1"}, {1, 5}, ""},
        {"a name that matches nothing", {"-H", "Nope*"}, {}, "'Nope*'"},
        {"one of two patterns matches nothing",
         {"-H", "1", "-H", "10.0.0.0/8"},
         {},
         "'10.0.0.0/8'"},
        {"an id that is not there", {"-H", "42"}, {}, "'42'"},
        {"a kind that none of them has",
         {"-H", "VardaBox*", "--kind", "KelmaBox"},
         {},
         "'VardaBox*' among its hosts of kind KelmaBox"},
        {"a state that none of them is in",
         {"-H", "1", "--state", "not-answering"},
         {},
         "--state not-answering"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"host", "list", "-w", ws, "--json"};
        args.insert(args.end(), row.selection.begin(), row.selection.end());
        const RunResult r = site.Cli(args);
        if (row.ids.empty()) {
            EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
            EXPECT_NE(r.err.find(row.named), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json doc = ParseOne(r);
        std::vector<int> ids;
        for (const json& host : doc) {
            ids.push_back(host.at("id"));
        }
        EXPECT_EQ(ids, row.ids) << r.out;
    }

    // Only the hosts that can be selected are asked anything: a selection of
    // ids asks no unit, a name glob with --kind only the hosts of the kind.
    const auto asked = [&](const std::vector<std::string>& cli) {
        const std::size_t skip = EventLines(fleet).size();
        std::vector<std::string> args = {"host", "log", "--op", "backup", "-w", ws};
        args.insert(args.end(), cli.begin(), cli.end());
        const RunResult r = site.Cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::set<std::string> units;
        const std::vector<std::string> lines = EventLines(fleet);
        for (std::size_t i = skip; i < lines.size(); ++i) {
            units.insert(json::parse(lines[i]).at("unit").get<std::string>());
        }
        return units;
    };
    EXPECT_EQ(asked({"-H", "2"}), std::set<std::string>());
    EXPECT_EQ(asked({"-H", "kelma*", "--kind", "KelmaBox"}), std::set<std::string>{ip[2]});

    // A bad pattern is a usage error, refused before the workspace is read.
    for (const std::string bad : {"10.0.0.0/33", "", "1.2.3/8", "0"}) {
        SCOPED_TRACE(bad);
        const RunResult r = site.Cli({"backup", "-H", bad, "-w", site.dir() / "none.fdw"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
    }
    // A bulk run takes the same selection: the glob's hosts are backed up.
    const std::string backups = site.dir() / "backups";
    fs::create_directories(backups);
    RunResult r = site.Cli({"backup", "-H", "VardaBox*", "--dir", backups, "-w", ws, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    json doc = ParseOne(r);
    ASSERT_EQ(doc.at("hosts").size(), 2u) << r.out;
    EXPECT_EQ(doc.at("hosts").at(0).at("address"), ip[0]);
    EXPECT_EQ(doc.at("hosts").at(1).at("address"), ip[1]);
    r = site.Cli({"defaults", "--all", "--state", "login-failed", "-w", ws, "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // the unit refuses the writes
    doc = ParseOne(r);
    ASSERT_EQ(doc.at("hosts").size(), 1u) << r.out;
    EXPECT_EQ(doc.at("hosts").at(0).at("id"), 5);
    // `host log` works on one host: a pattern of two is refused.
    r = site.Cli({"host", "log", "VardaBox*", "--op", "backup", "-w", ws});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("match 2 hosts"), std::string::npos) << r.err;
    r = site.Cli({"host", "log", "-H", ip[1], "--op", "backup", "-w", ws, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ParseOne(r).at("id"), 2) << r.out;
    // `host remove` by block removes the one host in it.
    r = site.Cli({"host", "remove", ip[2] + "/32", "-w", ws, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ParseOne(r).at("id"), 3) << r.out;
    r = site.Cli({"host", "remove", ip[2], "-w", ws});
    EXPECT_EQ(r.exit_code, 5) << r.err;
}

// The moments at which each unit was first and last asked something, in
// milliseconds of the day, from the event log lines after `skip`.
std::map<std::string, std::pair<long, long>> UnitSpans(const test::FleetsimFleet& fleet,
                                                       std::size_t skip) {
    std::map<std::string, std::pair<long, long>> spans;
    const std::vector<std::string> lines = EventLines(fleet);
    for (std::size_t i = skip; i < lines.size(); ++i) {
        const json event = json::parse(lines[i], nullptr, false);
        if (event.is_discarded()) {
            continue;
        }
        const std::string t = event.at("time");  // HH:MM:SS.mmm
        const long ms = ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 +
                         std::stol(t.substr(6, 2))) *
                            1000 +
                        std::stol(t.substr(9, 3));
        const std::string unit = event.at("unit");
        auto [it, fresh] = spans.emplace(unit, std::make_pair(ms, ms));
        if (!fresh) {
            it->second.first = std::min(it->second.first, ms);
            it->second.second = std::max(it->second.second, ms);
        }
    }
    return spans;
}

// The most units whose spans overlap at one moment: the count of spans
// that hold the start of some span (its own included). A span that ended
// in the millisecond another began does not overlap it.
int MostAtOnce(const std::map<std::string, std::pair<long, long>>& spans) {
    int most = 0;
    for (const auto& [unit, span] : spans) {
        int at_once = 1;
        for (const auto& [other, s] : spans) {
            if (other != unit && s.first <= span.first && span.first < s.second) {
                ++at_once;
            }
        }
        most = std::max(most, at_once);
    }
    return most;
}

// --jobs N: never more than N units are worked on at once, as the units see it.
TEST_F(AutomationCli, JobsBoundsHowManyUnitsAreWorkedOnAtOnce) {
    test::LoopbackBlock ip(6);
    std::vector<std::string> args = {"--time-scale", "0.1"};
    for (int i = 0; i < 6; ++i) {
        args.push_back("vardabox2@" + ip[i] + ",password=pw,web=off,latency=2");
    }
    test::FleetsimFleet fleet(args);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Site site;
    site.Add(ip.addresses());
    const std::string backups = site.dir() / "backups";
    fs::create_directories(backups);
    for (const int jobs : {0, 2, 1}) {
        SCOPED_TRACE("--jobs " + std::to_string(jobs));
        const std::size_t before = EventLines(fleet).size();
        std::vector<std::string> cli = {"backup", "--all", "--dir", backups, "-w", site.ws()};
        if (jobs > 0) {
            cli.insert(cli.end(), {"-j", std::to_string(jobs)});
        }
        const RunResult r = site.Cli(cli);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("6 of 6 hosts succeeded"), std::string::npos) << r.out;
        const auto spans = UnitSpans(fleet, before);
        ASSERT_EQ(spans.size(), 6u);
        const int most = MostAtOnce(spans);
        if (jobs == 0) {
            // Without a bound every unit is worked on at once: the
            // observation can see more than two.
            EXPECT_GT(most, 2);
        } else {
            EXPECT_EQ(most, jobs);
        }
    }
}

// A minimal model of a terminal's screen: enough of the sequences the
// program may write (cursor to the start of a line N lines up, erase to the
// end of the screen or line), with lines scrolled off the top kept. Any
// other escape sequence fails the test.
class Screen {
  public:
    Screen(int rows, int columns) : rows_(rows), columns_(columns), lines_(rows) {}

    void Feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b') {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[') << "escape " << bytes.substr(i, 8);
                std::size_t j = i + 2;
                std::string params;
                while (j < bytes.size() && (std::isdigit(bytes[j]) || bytes[j] == ';')) {
                    params += bytes[j++];
                }
                ASSERT_LT(j, bytes.size());
                Control(bytes[j], params.empty() ? -1 : std::stoi(params));
                i = j;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                Down();
            } else {
                if (column_ >= columns_) {
                    column_ = 0;
                    Down();
                }
                std::string& line = lines_[static_cast<std::size_t>(row_)];
                if (line.size() <= static_cast<std::size_t>(column_)) {
                    line.resize(static_cast<std::size_t>(column_) + 1, ' ');
                }
                line[static_cast<std::size_t>(column_++)] = c;
            }
        }
    }

    // Every line written that is still to be seen (scrolled off or on the
    // screen), blanks at the end of the screen left out.
    std::vector<std::string> Lines() const {
        std::vector<std::string> all = scrolled_;
        all.insert(all.end(), lines_.begin(), lines_.end());
        while (!all.empty() && all.back().find_first_not_of(' ') == std::string::npos) {
            all.pop_back();
        }
        return all;
    }

  private:
    void Down() {
        if (++row_ == rows_) {
            scrolled_.push_back(lines_.front());
            lines_.erase(lines_.begin());
            lines_.emplace_back();
            row_ = rows_ - 1;
        }
    }
    void Control(char op, int n) {
        const auto r = static_cast<std::size_t>(row_);
        switch (op) {
            case 'F':
                row_ = std::max(0, row_ - std::max(1, n));
                column_ = 0;
                break;
            case 'A':
                row_ = std::max(0, row_ - std::max(1, n));
                break;
            case 'J':  // to the end of the screen
                ASSERT_TRUE(n == -1 || n == 0) << n;
                lines_[r].resize(std::min(lines_[r].size(), static_cast<std::size_t>(column_)));
                for (std::size_t k = r + 1; k < lines_.size(); ++k) {
                    lines_[k].clear();
                }
                break;
            case 'K':
                if (n == 2) {
                    lines_[r].clear();
                } else {
                    lines_[r].resize(std::min(lines_[r].size(), static_cast<std::size_t>(column_)));
                }
                break;
            default:
                FAIL() << "escape sequence ending in '" << op << "'";
        }
    }

    int rows_;
    int columns_;
    std::vector<std::string> lines_;
    std::vector<std::string> scrolled_;
    int row_ = 0;
    int column_ = 0;
};

struct PtyResult {
    int exit_code = -1;
    std::string output;  // standard output and error as the terminal got them
};

// Runs the program with a pseudo-terminal of `rows` x `columns` as its
// standard input, output and error.
PtyResult RunInTerminal(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    PtyResult result;
    if (pid < 0) {
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program and its children closed the terminal
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The terminal: no escape code for a dumb terminal or with NO_COLOR, and a
// live area that fits a 12-row terminal with 20 hosts, so the screen holds
// each host's final line once and no stale progress line.
TEST_F(AutomationCli, TheTerminalGetsNoEscapesWhenDumbAndNoStaleLines) {
    constexpr int kHosts = 20;
    test::LoopbackBlock ip(kHosts);
    std::vector<std::string> args = {"--time-scale", "0.1"};
    for (int i = 0; i < kHosts; ++i) {
        args.push_back("vardabox2@" + ip[i] + ",password=pw,web=off,latency=3");
    }
    test::FleetsimFleet fleet(args);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    // The CLI at its full time-outs: what is looked at is the screen, and a
    // unit that answers late on a loaded machine (or under a sanitizer)
    // must not end as "SNMP time out".
    Site site("1");
    site.Add(ip.addresses());
    const std::string backups = site.dir() / "backups";
    fs::create_directories(backups);
    const std::vector<std::string> backup = {kCli,    "backup", "--all",  "--dir",
                                             backups, "-w",     site.ws()};

    const struct {
        const char* what;
        std::map<std::string, std::string> env;
    } plain[] = {
        {"TERM=dumb", {{"TERM", "dumb"}}},
        {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}},
    };
    for (const auto& row : plain) {
        SCOPED_TRACE(row.what);
        auto env = site.Env();
        env.insert(row.env.begin(), row.env.end());
        const PtyResult r = RunInTerminal(backup, env, 12, 100);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("20 of 20 hosts succeeded"), std::string::npos) << r.output;
        for (int i = 0; i < kHosts; ++i) {
            EXPECT_NE(r.output.find(std::to_string(i + 1) + " " + ip[i] + ": Success"),
                      std::string::npos)
                << r.output;
        }
    }

    auto env = site.Env();
    env["TERM"] = "xterm";
    const PtyResult r = RunInTerminal(backup, env, 12, 100);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The live area was drawn, and had to fold hosts away to fit.
    EXPECT_NE(r.output.find('\x1b'), std::string::npos);
    EXPECT_NE(r.output.find("more running"), std::string::npos) << r.output;
    Screen screen(12, 100);
    screen.Feed(r.output);
    const std::vector<std::string> lines = screen.Lines();
    std::string shown;
    for (const std::string& line : lines) {
        shown += line + "\n";
    }
    for (int i = 0; i < kHosts; ++i) {
        const std::string head = std::to_string(i + 1) + " " + ip[i] + ": ";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), head + "Success"), 1) << head << "\n"
                                                                               << shown;
        // Nothing of the host's progress stays behind.
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                                 [&](const std::string& line) {
                                     return line.rfind(head, 0) == 0 &&
                                            line.find('%') != std::string::npos;
                                 }))
            << head << "\n"
            << shown;
    }
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("more running") != std::string::npos;
    })) << shown;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "20 of 20 hosts succeeded"), 1) << shown;

    // --quiet prints the failures and the summary only.
    RunResult quiet = site.Cli({"backup", "--all", "-q", "--dir", backups, "-w", site.ws()});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "20 of 20 hosts succeeded\n");
    kill(fleet.pid(), SIGSTOP);  // every unit falls silent
    quiet = site.Cli({"backup", "-H", "1", "-H", "2", "-q", "--dir", backups, "-w", site.ws()});
    kill(fleet.pid(), SIGCONT);
    EXPECT_EQ(quiet.exit_code, 1) << quiet.err;
    EXPECT_NE(quiet.out.find("1 " + ip[0] + ": "), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("2 " + ip[1] + ": "), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("0 of 2 hosts succeeded\n"), std::string::npos) << quiet.out;
}

// The "set" requests that reached `unit` after line `skip` of the event log,
// apart from the write test's (the model number and the write-test object,
// each written with the value it has).
std::vector<std::string> Writes(const test::FleetsimFleet& fleet, std::size_t skip,
                                const std::string& unit) {
    std::vector<std::string> out;
    const std::vector<std::string> lines = EventLines(fleet);
    for (std::size_t i = skip; i < lines.size(); ++i) {
        const json event = json::parse(lines[i], nullptr, false);
        if (event.is_discarded() || event.at("unit") != unit || event.at("operation") != "set") {
            continue;
        }
        const std::string object = event.at("object");
        const auto ends = [&](const std::string& tail) {
            return object.size() > tail.size() &&
                   object.compare(object.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (!ends(".109.0") && !ends(".22.0")) {
            out.push_back(object);
        }
    }
    return out;
}

// What the units keep, as fleetsim writes it on SIGUSR1.
std::string Dump(const test::FleetsimFleet& fleet, const std::string& dir,
                 const std::string& unit) {
    const std::string path = dir + "/" + unit + ".cfg";
    fs::remove(path);
    kill(fleet.pid(), SIGUSR1);
    EXPECT_TRUE(test::WaitFor([&] { return fs::exists(path); }));
    return test::ReadFile(path);
}

// restore --check and upgrade --check: each host's checks before the first
// request, what would be sent, and nothing sent.
TEST_F(AutomationCli, CheckModeRunsTheChecksAndSendsNothing) {
    test::LoopbackBlock ip(4);
    test::TempDir dumps;
    // [0] a VardaBox8 that passes; [1] a VardaBox2 the workspace will hold
    // as a VardaBox8; [2] silent; [3] refuses writes with its password.
    test::FleetsimFleet fleet({"--time-scale", "0.1", "--dump-dir", dumps.path().string(),
                               "vardabox8@" + ip[0] + ",password=pw,web=off,name=eight",
                               "vardabox2@" + ip[1] + ",password=pw,web=off",
                               "vardabox8@" + ip[2] + ",variant=silent",
                               "vardabox8@" + ip[3] + ",password=pw,web=off,write-password=x"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Site site;
    site.Add(ip.addresses(), {ip[2], ip[3]});
    const std::string ws = site.ws();
    // The workspace's kinds as an operator may have left them: [1] and the
    // silent [2] are held as VardaBox8.
    const RunResult sql = test::Run({test::FindProgram("sqlite3"), "-batch", ws,
                                     "UPDATE host SET model = 2 WHERE host_id < 4;"});
    ASSERT_EQ(sql.exit_code, 0) << sql.err;
    // A VardaBox8 configuration: [0]'s own backup, with the unit named "unit"
    // in place of "eight" (and the header's digest made anew).
    const std::string backups = site.dir() / "backups";
    fs::create_directories(backups);
    RunResult r = site.Cli({"backup", "-H", "1", "--dir", backups, "-w", ws, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string backup = test::ReadFile(ParseOne(r).at("hosts").at(0).at("file"));
    ASSERT_GT(backup.size(), 80u);
    std::string body = backup.substr(80);
    const std::string named = ".1.3.6.1.2.1.1.5.0 s \"eight\"";
    const auto at = body.find(named);
    ASSERT_NE(at, std::string::npos);
    body.replace(at, named.size(), ".1.3.6.1.2.1.1.5.0 s \"unit\"");
    std::string header = backup.substr(0, 80);
    header.replace(40, 32, test::Md5Of(site.dir(), body));
    const std::string file = site.dir() / "eight.cnf";
    test::WriteFile(file, header + body);

    const std::string before = Dump(fleet, dumps.path().string(), ip[0]);
    const std::size_t skip = EventLines(fleet).size();
    const std::size_t records = ParseOne(site.Cli({"history", ws, "--json"})).size();
    r = site.Cli({"restore", file, "--all", "--check", "-w", ws, "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    json doc = ParseOne(r);
    ASSERT_EQ(doc.at("hosts").size(), 4u) << r.out;
    EXPECT_EQ(doc.at("exit_status"), 1);
    EXPECT_EQ(doc.at("passed"), 1);
    const struct {
        int result;
        std::string text;  // part of the text
    } want[] = {
        {1, "would send the configuration " + file},
        {-38, "reports itself as a VardaBox2"},
        {-1, "Could not connect to host: " + ip[2]},
        {-3, "Invalid host password"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ip[i]);
        const json& host = doc.at("hosts").at(i);
        EXPECT_EQ(host.at("address"), ip[i]);
        EXPECT_EQ(host.at("result"), want[i].result) << r.out;
        EXPECT_NE(host.at("text").get<std::string>().find(want[i].text), std::string::npos)
            << r.out;
        EXPECT_EQ(host.at("would_send").is_null(), i != 0) << r.out;
    }
    // Nothing reached the units but the checks' questions: no write apart
    // from the write test, the same stored configuration, no record.
    for (const std::string& unit : ip.addresses()) {
        EXPECT_EQ(Writes(fleet, skip, unit), std::vector<std::string>()) << unit;
    }
    EXPECT_TRUE(Dump(fleet, dumps.path().string(), ip[0]) == before);
    EXPECT_EQ(ParseOne(site.Cli({"history", ws, "--json"})).size(), records);

    // The plain text names what would go where; one host that passes is 0.
    r = site.Cli({"restore", file, "-H", "1", "--check", "-w", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1 " + ip[0] + " (VardaBox8): would send the configuration " + file +
                         "\n1 of 1 hosts passed the checks; nothing was sent (--check)\n");
    // The file checks come first: a file for another kind stops everything.
    const std::string two = test::VardaConfig(site.dir(), "two.cnf", 1);
    r = site.Cli({"restore", two, "-H", "1", "--check", "-w", ws});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("Configuration file validation failed."), std::string::npos) << r.err;
    EXPECT_EQ(Writes(fleet, skip, ip[0]), std::vector<std::string>());

    // upgrade --check the same way.
    const std::string firmware = site.dir() / "eight.zip";
    const RunResult made = test::Run({kSim, "write-firmware", "vardabox8", firmware});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    r = site.Cli({"upgrade", firmware, "-H", "1", "-H", "4", "--check", "-w", ws});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("1 " + ip[0] + " (VardaBox8): would send the firmware " + firmware),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 " + ip[3] + " (VardaBox8): Invalid host password"), std::string::npos)
        << r.out;
    EXPECT_TRUE(Dump(fleet, dumps.path().string(), ip[0]) == before);

    // The real restore does write: what the check observed would have seen it.
    r = site.Cli({"restore", file, "-H", "1", "-w", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Writes(fleet, skip, ip[0]).empty());
    EXPECT_FALSE(Dump(fleet, dumps.path().string(), ip[0]) == before);
}

}  // namespace
}  // namespace fleetdesk
