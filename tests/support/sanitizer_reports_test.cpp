// The child-report helper in a sanitizer build: a report from a program that
// a test starts (or from a program that one starts) fails that test with the
// report's text, whether the program was run to its end or kept in the
// background; a program without a fault fails nothing. Outside sanitizer
// builds the probe has nothing to report, and the tests skip.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sanitizer_reports.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

const std::string kProbe = SANITIZER_PROBE;

// The fault that this build's sanitizer reports, and the words it reports it
// with.
struct Fault {
    const char* mode;
    const char* report;
};
Fault ThisBuildsFault() {
#if defined(__SANITIZE_THREAD__)
    return {"race", "ThreadSanitizer: data race"};
#else
    return {"overflow", "AddressSanitizer: heap-buffer-overflow"};
#endif
}

class ChildReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SanitizerBuild()) {
            GTEST_SKIP() << "not a sanitizer build";
        }
    }
};

TEST_F(ChildReportsTest, AReportFromAProgramRunToItsEndFailsTheTest) {
    const Fault fault = ThisBuildsFault();
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"the program itself", {kProbe, fault.mode}},
        {"a program it starts", {kProbe, "spawn", fault.mode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r;
        EXPECT_NONFATAL_FAILURE(r = test::Run(c.argv), fault.report);
        // The report went to the file, not into the output the test reads.
        EXPECT_EQ(r.err.find(fault.report), std::string::npos) << r.err;
    }
}

TEST_F(ChildReportsTest, AReportFromABackgroundProgramFailsTheTestWhenItHasEnded) {
    const Fault fault = ThisBuildsFault();
    EXPECT_NONFATAL_FAILURE(
        {
            Process probe({kProbe, fault.mode});
            WaitFor([&] { return !probe.Running(); });
        },
        fault.report);
}

TEST_F(ChildReportsTest, AProgramWithoutAFaultFailsNothing) {
    const RunResult r = test::Run({kProbe, "clean"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "clean\n");
    Process probe({kProbe, "spawn", "clean"});
    EXPECT_TRUE(WaitFor([&] { return !probe.Running(); }));
    EXPECT_EQ(probe.Stop(), 0);
}

TEST_F(ChildReportsTest, EachProgramsReportsAreItsOwn) {
    ChildReports faulty;
    ChildReports clean;
    const Fault fault = ThisBuildsFault();
    // Started with each helper's variables, as a test that does not use Run
    // or Process would.
    std::map<std::string, std::string> faulty_env = faulty.Environment();
    std::map<std::string, std::string> clean_env = clean.Environment();
    ASSERT_FALSE(faulty_env.empty());
    ASSERT_NE(faulty_env.at("ASAN_OPTIONS"), clean_env.at("ASAN_OPTIONS"));
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& [k, v] : faulty_env) {
        argv.push_back(k + "=" + v);
    }
    argv.push_back(kProbe);
    argv.push_back(fault.mode);
    // Run's own helper must not see it (its variables are replaced by env's).
    (void)test::Run(argv);
    EXPECT_NE(faulty.Collected().find(fault.report), std::string::npos);
    EXPECT_EQ(clean.Collected(), "");
    EXPECT_NONFATAL_FAILURE(faulty.Check("probe"), fault.report);
    // A report fails a test once.
    faulty.Check("probe");
}

}  // namespace
}  // namespace fleetdesk::test
