// fleetdesk-cli host import and host export, run as a user runs them: CSV
// files with every awkward part a spreadsheet or an editor leaves (quotes,
// commas, line breaks in fields, CR LF, a byte order mark, empty lines)
// imported into workspaces against fleetsim, the refused lines reported by
// number, passwords in a file others can read refused, and an export that
// imports again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

RunResult Cli(std::vector<std::string> args, const std::string& device_password = "pw") {
    args.insert(args.begin(), kCli);
    return test::Run(args, {},
                     {{"FLEETDESK_DEVICE_PASSWORD", device_password},
                      {"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                      {"FLEETDESK_TIME_SCALE", "0.02"}});
}

std::string Sql(const std::string& db, const std::string& sql) {
    const RunResult r = test::Run({test::FindProgram("sqlite3"), "-batch", db, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

class Workspace {
  public:
    explicit Workspace(const std::string& name = "Units") : name_(name) {
        const RunResult r =
            Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", name});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    std::string file() const { return dir_ / ("workspace/" + name_ + ".fdw"); }
    // A file next to the workspace with `text` and the permission bits `mode`.
    std::string Inventory(const std::string& text, mode_t mode = 0600) const {
        const std::string path = dir_ / ("inventory" + std::to_string(++files_) + ".csv");
        test::WriteFile(path, text);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string Hosts() const {
        return Sql(file(), "SELECT host_name, model FROM host WHERE added=0 ORDER BY host_id;");
    }

  private:
    test::TempDir dir_;
    std::string name_;
    mutable int files_ = 0;
};

nlohmann::json Json(const RunResult& r) {
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
}

// Passwords in a file that its group or others may read are refused before
// anything else, as ssh refuses such a key; the same file that only its
// owner reads is imported, and a file without passwords may be read by all.
TEST(HostImportCli, PasswordsInAFileOthersMayReadAreRefusedWhole) {
    Workspace ws;
    const test::LoopbackBlock ip(2);  // nothing answers there
    const std::string with_passwords = "address,password\n" + ip[0] + ",pw\n" + ip[1] + ",pw\n";
    const struct {
        const char* what;
        std::string text;
        mode_t mode;
        bool refused;
    } rows[] = {
        {"others may read", with_passwords, 0644, true},
        {"the group may read", with_passwords, 0640, true},
        {"others may read and write", with_passwords, 0606, true},
        {"no passwords, everyone may read", "address\n" + ip[0] + "\n", 0644, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = ws.Inventory(row.text, row.mode);
        const RunResult r = Cli({"host", "import", file, "--no-check", "--workspace", ws.file()});
        if (row.refused) {
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find("holds device passwords but its group or others may read it"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
            EXPECT_EQ(ws.Hosts(), "");
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(ws.Hosts(), ip[0] + "|1\n");
        }
    }
    // The owner's alone: imported (staged, so no unit is needed).
    const RunResult r = Cli({"host", "import", ws.Inventory(with_passwords, 0600), "--no-check",
                             "--workspace", ws.file()});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // the first is there already
    EXPECT_EQ(ws.Hosts(), ip[0] + "|1\n" + ip[1] + "|1\n");
}

// A header that cannot be used is a usage error that names what is wrong,
// and nothing is asked or added.
TEST(HostImportCli, AHeaderThatCannotBeUsedIsAUsageError) {
    Workspace ws;
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } rows[] = {
        {"empty file", "", "has no header line"},
        {"only empty lines", "\r\n\n  \n", "has no header line"},
        {"no address column", "name,description\nx,y\n", "the header: no address column"},
        {"unknown column", "address,passwrd\n127.0.61.2,pw\n",
         "the header: unknown column 'passwrd'"},
        {"column twice", "Address,ADDRESS\n127.0.61.2,127.0.61.3\n",
         "the header: the column 'ADDRESS' is named twice"},
        {"broken quote in the header", "\"address\"x\n127.0.61.2\n",
         "line 1 of " /* the path follows */},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult r =
            Cli({"host", "import", ws.Inventory(row.text), "--no-check", "--workspace", ws.file()});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const RunResult missing =
        Cli({"host", "import", "/nonexistent/units.csv", "--workspace", ws.file()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
    EXPECT_EQ(Cli({"host", "import", "--workspace", ws.file()}).exit_code, 2);
    EXPECT_EQ(ws.Hosts(), "");
}

class HostImportFleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
        // [0] VardaBox2 without web server, [1] KelmaBox, [2] a unit that
        // answers nothing, [3] a KelmaBox with another password, [4] a
        // TiriBox whose password holds a comma and a quote, [5] a VardaBox8
        // already in the workspace.
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.02", "vardabox2@" + ip_[0] + ",password=pw,web=off,name=alpha",
            "kelmabox@" + ip_[1] + ",password=pw,name=kelma\\, one,description=K \"1\"",
            "vardabox2@" + ip_[2] + ",variant=silent", "kelmabox@" + ip_[3] + ",password=other",
            "tiribox@" + ip_[4] + ",password=p\\,w\"x,name=tiri",
            "vardabox8@" + ip_[5] + ",password=pw"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
    }

    test::LoopbackBlock ip_{6};
    std::unique_ptr<test::FleetsimFleet> fleet_;
};

TEST_F(HostImportFleetTest, AddsTheUnitsThatPassAndReportsEveryOtherLineByNumber) {
    const std::string text =
        "\xEF\xBB\xBF"
        "Address,Name,Description,Password\r\n"                       // 1
        + ip_[0] + ",alpha,,pw\r\n"                                   // 2 added
        + "\"" + ip_[1] + "\",\"kelma, one\",\"K \"\"1\"\"\",pw\r\n"  // 3 added
        + "\r\n"                                                      // 4 empty
        + ip_[2] + ",,,pw\r\n"                                        // 5 silent
        + ip_[3] + " , , , pw\r\n"                                    // 6 wrong password
        + ip_[4] + ",tiri,\"two\r\nlines\",\"p,w\"\"x\"\r\n"          // 7-8 added
        + ip_[0] + ",again,,pw\r\n"                                   // 9 named on line 2
        + ip_[5] + ",,,pw\r\n"                                        // 10 in the workspace
        + ip_[1] + ",bad\"quote,,pw\r\n"                              // 11 malformed
        + "127.0.61.300,,,pw\r\n"                                     // 12 no address
        + "only,two\r\n"                                              // 13 too few fields
        + ip_[1] + ",\"x\"y,,pw\n"                                    // 14 text after a quote
        + "\n";
    const struct {
        int line;
        std::string address, reason, text;
    } refused[] = {
        {5, ip_[2], "unreachable", "Could not connect to host: " + ip_[2]},
        {6, ip_[3], "password_refused", "Invalid host password"},
        {9, ip_[0], "already_added", "Host: " + ip_[0] + " already added."},
        {10, ip_[5], "already_added", "Host: " + ip_[5] + " already added."},
        {11, "", "malformed", "a quote inside a field"},
        {12, "127.0.61.300", "invalid_address", "Invalid IP address."},
        {13, "only", "malformed", "2 fields, the header names 4"},
        {14, "", "malformed", "text after the closing quote"},
    };

    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "plain");
        Workspace ws;
        ASSERT_EQ(Cli({"host", "add", ip_[5], "--workspace", ws.file()}).exit_code, 0);
        std::vector<std::string> args = {"host", "import", ws.Inventory(text), "--workspace",
                                         ws.file()};
        if (json) {
            args.push_back("--json");
        }
        const RunResult r = Cli(args, "unused");
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(ws.Hosts(),
                  ip_[5] + "|2\n" + ip_[0] + "|1\n" + ip_[1] + "|4\n" + ip_[4] + "|3\n");
        if (json) {
            const auto doc = Json(r);
            ASSERT_EQ(doc["added"].size(), 3u) << r.out;
            const struct {
                int line, id;
                std::string address, name;
            } added[] = {
                {2, 2, ip_[0], "alpha"}, {3, 3, ip_[1], "kelma, one"}, {7, 4, ip_[4], "tiri"}};
            for (std::size_t i = 0; i < std::size(added); ++i) {
                EXPECT_EQ(doc["added"][i]["line"], added[i].line);
                EXPECT_EQ(doc["added"][i]["id"], added[i].id);
                EXPECT_EQ(doc["added"][i]["address"], added[i].address);
                EXPECT_EQ(doc["added"][i]["name"], added[i].name);
            }
            EXPECT_EQ(doc["added"][1]["description"], "K \"1\"");
            ASSERT_EQ(doc["refused"].size(), std::size(refused)) << r.out;
            for (std::size_t i = 0; i < std::size(refused); ++i) {
                SCOPED_TRACE(refused[i].line);
                const auto& got = doc["refused"][i];
                EXPECT_EQ(got["line"], refused[i].line);
                EXPECT_EQ(got["address"], refused[i].address);
                EXPECT_EQ(got["reason"], refused[i].reason);
                EXPECT_NE(got["text"].get<std::string>().find(refused[i].text), std::string::npos)
                    << got;
            }
            EXPECT_EQ(doc["refused"][2]["detail"], "line 2 names it already");
        } else {
            for (const auto& row : refused) {
                const std::string expected =
                    "fleetdesk-cli: line " + std::to_string(row.line) + ": " +
                    (row.address.empty() ? "" : row.address + ": ") + row.text;
                EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
            }
            EXPECT_NE(r.out.find("Added host 4: " + ip_[4] + " (TiriBox)\n"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("3 of 11 lines added, 8 refused\n"), std::string::npos) << r.out;
        }
    }
}

// Every unit is checked with its own line's password, and the device
// password stands in where a line has none; once the lines all pass the
// exit status is 0.
TEST_F(HostImportFleetTest, EmptyPasswordFieldsTakeTheDevicePassword) {
    Workspace ws;
    const RunResult r =
        Cli({"host", "import",
             ws.Inventory("password,address\n,\n\"p,w\"\"x\"," + ip_[4] + "\n," + ip_[1] + "\n"),
             "--workspace", ws.file(), "--json"},
            "pw");
    // The first line has no address at all.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(ws.Hosts(), ip_[4] + "|3\n" + ip_[1] + "|4\n");
    const auto doc = Json(r);
    ASSERT_EQ(doc["refused"].size(), 1u) << r.out;
    EXPECT_EQ(doc["refused"][0]["line"], 2);
    EXPECT_EQ(doc["refused"][0]["reason"], "invalid_address");

    Workspace clean;
    const RunResult all = Cli({"host", "import", clean.Inventory("address\n" + ip_[0] + "\n"),
                               "--workspace", clean.file()});
    EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
    EXPECT_EQ(all.out, "Added host 1: " + ip_[0] + " (VardaBox2)\n1 of 1 line added, 0 refused\n");
}

// What export writes imports again: the same hosts, kinds and texts, in the
// same columns; no password leaves the workspace.
TEST_F(HostImportFleetTest, ExportImportsAgainIntoAnotherWorkspace) {
    Workspace first("First");
    for (const std::string& ip : {ip_[1], ip_[0], ip_[5]}) {
        ASSERT_EQ(Cli({"host", "add", ip, "--workspace", first.file()}).exit_code, 0);
    }
    const RunResult exported = Cli({"host", "export", "--csv", "--workspace", first.file()});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(exported.out, "address,name,description\r\n" + ip_[1] +
                                ",\"kelma, one\",\"K \"\"1\"\"\"\r\n" + ip_[0] +
                                ",alpha,VardaBox2 environmental monitoring unit\r\n" + ip_[5] +
                                ",VardaBox8-" + ip_[5].substr(ip_[5].rfind('.') + 1) +
                                ",VardaBox8 environmental monitoring unit\r\n");
    EXPECT_EQ(exported.out.find("pw"), std::string::npos);

    Workspace second("Second");
    const RunResult imported =
        Cli({"host", "import", second.Inventory(exported.out, 0644), "--workspace", second.file()});
    EXPECT_EQ(imported.exit_code, 0) << imported.out << imported.err;
    EXPECT_EQ(second.Hosts(), first.Hosts());
    const RunResult again = Cli({"host", "export", "--workspace", second.file()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, exported.out);

    const RunResult json = Cli({"host", "export", "--json", "--workspace", second.file()});
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_NE(Cli({"host", "--help"}).out.find("fleetdesk-cli host import FILE"),
              std::string::npos);
}

}  // namespace
}  // namespace fleetdesk
