// One command line for fleetdesk-cli, run as a user runs it against fleetsim:
// the same JSON field names in every command and errors as JSON with
// --json, the master and device password options, --workspace in every
// workspace command, --kind as the unit kind, and the small traps (a host
// named twice, a missing file, a folder to create, logs of an earlier run).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "common/tcp_socket.h"

#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

class CommandLineCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
        // [0] a VardaBox2, [1] a KelmaBox, [2] a second VardaBox2.
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.1",
            "vardabox2@" + ip_[0] + ",password=pw,web=off,name=two,firmware=v1",
            "kelmabox@" + ip_[1] + ",password=pw,name=kelma",
            "vardabox2@" + ip_[2] + ",password=pw,web=off,name=three"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
        test::WriteFile(dir_ / "master", "Master#1\n");
        test::WriteFile(dir_ / "device", "pw\n");
        test::WriteFile(dir_ / "wrong", "nope\n");
    }

    // The passwords come only from files unless `env` gives them.
    RunResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), kCli);
        env.emplace("FLEETDESK_TIME_SCALE", "0.1");
        env.emplace("XDG_RUNTIME_DIR", dir_.path().string());
        return test::Run(args, {}, env);
    }

    std::string Workspace(const std::vector<std::string>& hosts) {
        RunResult r = Cli({"workspace", "create", "--dir", (dir_ / "site"), "--name", "Site",
                           "--master-password-file", dir_ / "master"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string ws = dir_ / "site/workspace/Site.fdw";
        for (const std::string& host : hosts) {
            r = Cli({"host", "add", host, "--workspace", ws, "--master-password-file",
                     dir_ / "master", "--device-password-file", dir_ / "device"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        return ws;
    }

    static json Parse(const RunResult& r) {
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        return json::parse(r.out, nullptr, false);
    }

    test::LoopbackBlock ip_{3};
    test::TempDir dir_;
    std::unique_ptr<test::FleetsimFleet> fleet_;
};

TEST_F(CommandLineCli, EveryJsonAnswerNamesTheSameThingsAlike) {
    const std::string ws = Workspace({ip_[0], ip_[1]});
    const std::string m = dir_ / "master";
    const std::string d = dir_ / "device";
    // Each row: the command, and the object in its answer that describes the unit.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string pointer;  // JSON pointer to the unit's object
        std::string address;
        int kind;
    } rows[] = {
        {"identify", {"identify", ip_[1], "--device-password-file", d, "--json"}, "", ip_[1], 4},
        {"host list",
         {"host", "list", "--workspace", ws, "--master-password-file", m, "--json"},
         "/0",
         ip_[0],
         1},
        {"workspace info",
         {"workspace", "info", "--workspace", ws, "--master-password-file", m, "--json"},
         "/hosts/1",
         ip_[1],
         4},
        {"backup",
         {"backup", "--host", "1", "--dir", dir_.path().string(), "--workspace", ws,
          "--master-password-file", m, "--json"},
         "/hosts/0",
         ip_[0],
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult r = Cli(row.args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const json doc = Parse(r);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        const json& unit = doc.at(json::json_pointer(row.pointer));
        EXPECT_EQ(unit.at("address"), row.address) << r.out;
        EXPECT_EQ(unit.at("kind"), row.kind) << r.out;
        EXPECT_EQ(unit.at("kind_name"), row.kind == 1 ? "VardaBox2" : "KelmaBox") << r.out;
        if (unit.contains("result")) {
            EXPECT_TRUE(unit.at("result").is_number()) << r.out;
            EXPECT_TRUE(unit.at("text").is_string()) << r.out;
        }
    }
    // Names and firmware where the command reads them.
    RunResult r = Cli({"host", "list", "--workspace", ws, "--master-password-file", m, "--json"});
    EXPECT_EQ(Parse(r).at(0).at("firmware"), "v1") << r.out;
    r = Cli({"identify", ip_[0], "--device-password-file", d, "--json"});
    EXPECT_EQ(Parse(r).at("firmware"), "v1") << r.out;
    EXPECT_EQ(Parse(r).at("name"), "two") << r.out;
    EXPECT_EQ(Parse(r).at("result"), 1) << r.out;
    // host remove answers in JSON too.
    r = Cli({"host", "remove", "2", "--workspace", ws, "--master-password-file", m, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json removed = Parse(r);
    EXPECT_EQ(removed.at("id"), 2);
    EXPECT_EQ(removed.at("address"), ip_[1]);
    EXPECT_EQ(removed.at("result"), 1);
}

TEST_F(CommandLineCli, ErrorsAreJsonWithJson) {
    const std::string ws = Workspace({ip_[0]});
    const std::string m = dir_ / "master";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string text;  // part of the error text
    } rows[] = {
        {"unknown command", {"frobnicate", "--json"}, 2, "unknown command 'frobnicate'"},
        {"bad host id",
         {"host", "remove", "0", "--workspace", ws, "--master-password-file", m, "--json"},
         2,
         "'0' is not a host id"},
        {"no host by that name",
         {"host", "remove", "x", "--workspace", ws, "--master-password-file", m, "--json"},
         5,
         "no host of the workspace matches 'x'"},
        {"unknown host",
         {"host", "remove", "9", "--workspace", ws, "--master-password-file", m, "--json"},
         5,
         "'9'"},
        {"missing restore file",
         {"restore", (dir_ / "missing.cnf"), "--host", "1", "--workspace", ws, "--json"},
         1,
         "the file " + (dir_ / "missing.cnf") + " does not exist"},
        {"wrong master password",
         {"host", "list", "--workspace", ws, "--master-password-file", dir_ / "wrong", "--json"},
         4,
         ""},
        {"unit kind unknown",
         {"backup", "--all", "--kind", "Toaster", "--workspace", ws, "--json"},
         2,
         "VardaBox2 (1)"},
        {"old image type name with the new",
         {"image", "info", "x", "--kind", "2", "--image-type", "2", "--json"},
         2,
         "--image-type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult r = Cli(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
        const json doc = Parse(r);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc.at("error"), true) << r.out;
        EXPECT_EQ(doc.at("result"), row.exit_code) << r.out;
        EXPECT_FALSE(doc.at("text").get<std::string>().empty()) << r.out;
        EXPECT_NE(doc.at("text").get<std::string>().find(row.text), std::string::npos) << r.out;
    }
}

TEST_F(CommandLineCli, PasswordsComeFromTheirOwnOptions) {
    const std::string ws = Workspace({ip_[0]});
    const std::string m = dir_ / "master";
    const std::string d = dir_ / "device";
    const std::string w = dir_ / "wrong";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
    } rows[] = {
        {"master file", {"history", ws, "--master-password-file", m}, {}, 0},
        {"older name of the master file", {"history", ws, "--password-file", m}, {}, 0},
        {"both names", {"history", ws, "--password-file", m, "--master-password-file", m}, {}, 2},
        {"wrong master file", {"history", ws, "--master-password-file", w}, {}, 4},
        {"master from the environment",
         {"history", ws},
         {{"FLEETDESK_MASTER_PASSWORD", "Master#1"}},
         0},
        {"device file", {"identify", ip_[0], "--device-password-file", d}, {}, 0},
        {"older name of the device file", {"identify", ip_[0], "--password-file", d}, {}, 0},
        {"wrong device file", {"identify", ip_[0], "--device-password-file", w}, {}, 1},
        {"device file, host password",
         {"host", "password", "1", "--workspace", ws, "--master-password-file", m,
          "--device-password-file", d},
         {},
         0},
        {"device file is not the master file", {"history", ws, "--device-password-file", m}, {}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult r = Cli(row.args, row.env);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    }
    // Every --help says where each password comes from.
    const std::vector<std::string> helps[] = {{"host", "--help"},
                                              {"backup", "--help"},
                                              {"history", "--help"},
                                              {"workspace", "--help"},
                                              {"mail-log", "--help"}};
    for (const auto& args : helps) {
        SCOPED_TRACE(args.front());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, 0);
        for (const char* part : {"--master-password-file", "FLEETDESK_MASTER_PASSWORD", "prompt"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
        }
    }
    for (const char* command : {"identify", "config", "web", "codeupdate"}) {
        const RunResult r = Cli({command, "--help"});
        for (const char* part :
             {"--device-password-file", "FLEETDESK_DEVICE_PASSWORD", "prompt", "deprecated"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << command << ": " << part;
        }
    }
}

TEST_F(CommandLineCli, WorkspaceOptionEverywhere) {
    const std::string ws = Workspace({ip_[0]});
    const std::string m = dir_ / "master";
    const std::string other = dir_ / "other.fdw";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
    } rows[] = {
        {"info, positional", {"workspace", "info", ws}, 0},
        {"info, option", {"workspace", "info", "--workspace", ws}, 0},
        {"info, both the same", {"workspace", "info", ws, "--workspace", ws}, 0},
        {"info, two files", {"workspace", "info", ws, "--workspace", other}, 2},
        {"mail, option", {"workspace", "mail", "--workspace", ws, "--sender", "a@b.test"}, 0},
        {"history, positional", {"history", ws}, 0},
        {"history, option", {"history", "--workspace", ws}, 0},
        {"history, none", {"history"}, 2},
        {"host list", {"host", "list", "--workspace", ws}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--master-password-file", m});
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    }
}

TEST_F(CommandLineCli, SmallTraps) {
    const std::string ws = Workspace({ip_[0], ip_[1], ip_[2]});
    const std::string m = dir_ / "master";
    const std::string backups = (dir_ / "b");
    fs::create_directories(backups);

    // A host named twice runs once.
    RunResult r = Cli({"backup", "--host", "1", "--host", "1", "--dir", backups, "--workspace", ws,
                       "--master-password-file", m});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 of 1 hosts succeeded"), std::string::npos) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);

    // --all --kind picks one kind of the mixed fleet; --kind by name or number.
    for (const std::string kind : {"VardaBox2", "1", "vardabox2"}) {
        SCOPED_TRACE(kind);
        r = Cli({"defaults", "--all", "--kind", kind, "--workspace", ws, "--master-password-file",
                 m, "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const json doc = Parse(r);
        ASSERT_EQ(doc.at("hosts").size(), 2u) << r.out;
        for (const json& host : doc.at("hosts")) {
            EXPECT_EQ(host.at("kind"), 1) << r.out;
        }
    }
    // With --host, --kind keeps the named hosts of that kind: none is status 5.
    r = Cli(
        {"defaults", "--host", "2", "--kind", "1", "--workspace", ws, "--master-password-file", m});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find("among its hosts of kind VardaBox2"), std::string::npos) << r.err;

    // A restore file that is not there is named as such, before anything starts.
    r = Cli(
        {"restore", "missing.cnf", "--host", "1", "--workspace", ws, "--master-password-file", m});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "fleetdesk-cli: the file missing.cnf does not exist\n");

    // Without a saved log, it says where logs are.
    r = Cli(
        {"host", "log", "2", "--op", "restore", "--workspace", ws, "--master-password-file", m});
    EXPECT_EQ(r.out, "n/a\n");
    EXPECT_NE(r.err.find((dir_ / "site/log")), std::string::npos) << r.err;

    // workspace create makes its folder, for its owner only.
    const fs::path fresh = dir_ / "fresh";
    r = Cli({"workspace", "create", "--dir", fresh.string(), "--name", "Fresh",
             "--master-password-file", m});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(fresh / "workspace/Fresh.fdw"));
}

// An SMTP server on port 25 of its own loopback address that prints every
// message it takes on its standard output.
class MailSink {
  public:
    MailSink()
        : process_({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", ip_[0] + ":25", "-c",
                    "aiosmtpd.handlers.Debugging", "stdout"},
                   {{"PYTHONUNBUFFERED", "1"}}) {
        up_ = test::WaitFor([&] {
                  TcpSocket probe;
                  return probe.ConnectTo(ip_[0], 25, std::chrono::milliseconds(200)) == 1 ||
                         !process_.Running();
              }) &&
              process_.Running();
    }
    bool up() const { return up_; }
    const std::string& address() const { return ip_[0]; }
    std::string Received() const { return process_.Stdout(); }

  private:
    test::LoopbackBlock ip_{1};
    test::Process process_;
    bool up_ = false;
};

// The log of each host of a bulk run is saved in the workspace's log folder,
// and `host log` and `mail-log` of later processes read it from there.
TEST_F(CommandLineCli, LaterProcessesReadTheLogsABulkRunSaved) {
    // A backup of the KelmaBox into a folder that is not there fails, and
    // its job keeps a log that says why.
    const std::string ws = Workspace({ip_[1]});
    const std::string m = dir_ / "master";
    const std::string saved = dir_ / ("site/log/" + ip_[1] + "_backup.log");

    // The saving process: the file holds the log the run reported, for the
    // owner only.
    RunResult r = Cli({"backup", "--host", "1", "--dir", dir_ / "missing", "--workspace", ws,
                       "--master-password-file", m, "--json", "--show-log"});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string log = Parse(r).at("/hosts/0/log"_json_pointer).get<std::string>();
    EXPECT_NE(log.find(dir_ / "missing"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    ASSERT_NE(log, "n/a");
    ASSERT_TRUE(fs::exists(saved)) << saved;
    EXPECT_EQ(test::ReadFile(saved), log);
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A later process shows it as it was saved.
    const std::vector<std::string> show = {
        "host", "log", "1", "--op", "backup", "--workspace", ws, "--master-password-file", m};
    r = Cli(show);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, log + (log.back() == '\n' ? "" : "\n"));
    EXPECT_EQ(r.err, "");

    // What it shows is what the file holds now, whoever wrote it.
    const std::string edited = "first line of the kept log\nsecond line\n";
    test::WriteFile(saved, edited);
    r = Cli(show);
    EXPECT_EQ(r.out, edited);
    std::vector<std::string> show_json = show;
    show_json.push_back("--json");
    r = Cli(show_json);
    EXPECT_EQ(Parse(r).at("log"), edited) << r.out;
    // The other operations of the host have no saved log.
    r = Cli(
        {"host", "log", "1", "--op", "defaults", "--workspace", ws, "--master-password-file", m});
    EXPECT_EQ(r.out, "n/a\n");

    // mail-log of another process mails the kept log.
    MailSink sink;
    ASSERT_TRUE(sink.up()) << sink.Received();
    r = Cli({"workspace", "mail", "--workspace", ws, "--master-password-file", m, "--server",
             sink.address(), "--sender", "ops@fleet.test"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Cli({"mail-log", "1", "--op", "backup", "--to", "support@vendor.test", "--workspace", ws,
             "--master-password-file", m});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Log of host 1 sent to support@vendor.test\n");
    ASSERT_TRUE(test::WaitFor([&] {
        return sink.Received().find("second line") != std::string::npos;
    })) << sink.Received();
    const std::string mail = sink.Received();
    EXPECT_LT(mail.find("first line of the kept log"), mail.find("second line")) << mail;
    EXPECT_NE(mail.find("support@vendor.test"), std::string::npos) << mail;
}

// `fleetdesk-cli --help` lists every action of every command on a line of
// its own, "  COMMAND [ACTION]  SUMMARY", sorted, between "Commands:" and an
// empty line; scripts (the shell completion) read the list from there.
TEST(CommandLineCliHelp, TheOverviewListsEveryActionOnceInAStableForm) {
    const RunResult r = test::Run({kCli, "--help"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line) && line != "Commands:") {
    }
    ASSERT_EQ(line, "Commands:") << r.out;
    const std::regex row(R"(  ([a-z-]+(?: [a-z-]+)?)  +(\S.*))");
    std::vector<std::string> listed;
    std::size_t summary_column = 0;
    while (std::getline(in, line) && !line.empty()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << "'" << line << "'";
        listed.push_back(m[1]);
        // The summaries start in one column.
        const auto column = static_cast<std::size_t>(m.position(2));
        EXPECT_TRUE(summary_column == 0 || summary_column == column) << line;
        summary_column = column;
    }
    const std::vector<std::string> expected = {
        "backup", "codeupdate send", "config backup", "config check", "config defaults", "config diff", "config log", "config prune", "config restore", "config show", "defaults", "firmware check", "history", "host add", "host export", "host import", "host list", "host log", "host password", "host remove", "identify", "image info", "mail-log", "restore", "upgrade", "web backup", "web defaults", "web mode", "web restore", "web upgrade", "workspace create", "workspace info", "workspace mail"};
    EXPECT_EQ(listed, expected);
    // Every listed action is one the parser takes.
    for (const std::string& path : listed) {
        SCOPED_TRACE(path);
        std::vector<std::string> argv = {kCli};
        std::istringstream words(path);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
        argv.push_back("--help");
        const RunResult help = test::Run(argv);
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_NE(help.out.find("fleetdesk-cli " + path + " "), std::string::npos) << help.out;
        // and says where its passwords come from, or that it needs none.
        static const std::regex passwords(
            R"(comes from\s+--(master|device)-password-file|Needs no\s+password)");
        EXPECT_TRUE(std::regex_search(help.out, passwords)) << help.out;
    }
    // Without a command, the same list and status 2.
    const RunResult bare = test::Run({kCli});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, r.out);
}

// The command line as the parser takes it: options before or after an
// action and its positionals, "--name=value", "--" before positionals that
// look like options, and what it refuses, with status 2.
TEST(CommandLineCliParse, OptionsAndPositionalsInAnyOrder) {
    test::TempDir dir;
    const std::string image = dir / "web.bin";
    test::WriteFile(image, "not an image");
    const std::map<std::string, std::string> env = {{"FLEETDESK_MASTER_PASSWORD", "Master#1"}};
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // part of standard error
    } rows[] = {
        {"option after the positional", {"image", "info", image, "--image-type", "6"}, 0, ""},
        {"option before it", {"image", "info", "--image-type", "6", image}, 0, ""},
        {"value after =", {"image", "info", "--image-type=6", image}, 0, ""},
        {"bad value after =",
         {"image", "info", "--image-type=7", image},
         2,
         "--image-type must be 2, 4 or 6"},
        {"unknown option", {"image", "info", image, "--colour"}, 2, "unknown option --colour"},
        {"unknown option with value",
         {"image", "info", "--colour=red", image},
         2,
         "unknown option --colour\n"},
        {"option of another action",
         {"image", "info", image, "--no-check"},
         2,
         "unknown option --no-check"},
        {"value missing", {"image", "info", image, "--image-type"}, 2, "--image-type"},
        {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"unknown action", {"host", "frob"}, 2, "unknown host command 'frob'"},
        {"a positional that looks like an option",
         {"host", "add", "--", "--x"},
         2,
         "Adding host '--x' failed"},
        {"a negative number is a positional", {"host", "add", "-1"}, 2, "Adding host '-1' failed"},
        {"a command's name as a positional",
         {"host", "add", "backup"},
         2,
         "Adding host 'backup' failed"},
        {"command options before the action",
         {"host", "--workspace", dir / "none.fdw", "list"},
         4,
         "none.fdw"},
        {"two files for one workspace",
         {"history", dir / "a.fdw", "--workspace", dir / "b.fdw"},
         2,
         "the workspace is given twice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> argv = {kCli};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const RunResult r = test::Run(argv, {}, env);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    // A repeated option keeps every value: each --host is checked.
    const RunResult r = test::Run(
        {kCli, "backup", "--host", "1", "--host", "0", "--workspace", dir / "none.fdw"}, {}, env);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "fleetdesk-cli: '0' is not a host id (1 to 2147483647)\n");
}

// --timeout bounds a bulk run: at the bound what can be cancelled is, every
// host's result and record is awaited, and the exit status says so (3).
// The host's line is printed once it is done, also into a pipe.
TEST(CommandLineCliTimeout, ABoundedRunWaitsForTheRecordAndExitsWithThree) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "20",
                               "--install-seconds", "250", "--codeupdate-port", "0",
                               "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::map<std::string, std::string> env = {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                                                    {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                                                    {"FLEETDESK_TIME_SCALE", "0.02"},
                                                    {"XDG_RUNTIME_DIR", dir.path().string()}};
    RunResult r = test::Run(
        {kCli, "workspace", "create", "--dir", dir.path().string(), "--name", "Site"}, {}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Site.fdw";
    r = test::Run({kCli, "host", "add", ip[0], "--workspace", ws}, {}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string image = test::LinuxImage(dir, "kelma.bin", '2');

    const struct {
        const char* what;
        std::vector<std::string> extra;
        int exit_code;
    } rows[] = {
        {"bounded", {"--timeout", "1"}, 3},
        {"not a number", {"--timeout", "soon"}, 2},
        {"zero", {"--timeout", "0"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {kCli, "upgrade", image, "--all", "--workspace", ws};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        const auto started = std::chrono::steady_clock::now();
        r = test::Run(args, {}, env);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
        if (row.exit_code != 3) {
            continue;
        }
        EXPECT_NE(r.err.find("the time given by --timeout ran out"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("1 " + ip[0] + ": "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" hosts succeeded\n"), std::string::npos) << r.out;
        // The record of the host is there although the time ran out.
        const RunResult history = test::Run({kCli, "history", ws, "--json"}, {}, env);
        EXPECT_NE(history.out.find("kelma.bin"), std::string::npos) << history.out;
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

}  // namespace
}  // namespace fleetdesk
