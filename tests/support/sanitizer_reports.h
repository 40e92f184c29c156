// Sanitizer reports of the programs that tests start (fleetsim, fleetdesk,
// fleetdesk-cli, tolvane and whatever they start in turn). In a sanitizer
// build each started program writes its reports into files of its own under
// the build's sanitizer-reports directory instead of its standard error,
// which tests read as the program's output or never look at; the test that
// started the program fails with the text of every report once the program
// has ended. Run and Process of test_support.h do this for every program
// they start; a test that starts a program another way uses ChildReports
// itself.
#pragma once

#include <map>
#include <set>
#include <string>

namespace fleetdesk::test {

// True when this test program was built with AddressSanitizer or
// ThreadSanitizer (and so are the programs it starts).
bool SanitizerBuild();

// Where started programs write their reports: $FLEETDESK_CHILD_REPORTS when
// set, else the build's sanitizer-reports directory.
std::string ChildReportDirectory();

// The reports of one started program and its descendants. Make one per
// program, before starting it; not copyable. Any thread.
class ChildReports {
  public:
    ChildReports();
    ChildReports(const ChildReports&) = delete;
    ChildReports& operator=(const ChildReports&) = delete;

    // The variables to add to the program's environment: each sanitizer's
    // options (the project's defaults, then the caller's own variable, then
    // the report files). Empty outside sanitizer builds.
    std::map<std::string, std::string> Environment() const;

    // Every report written so far, each headed by its file's path; empty
    // when there is none.
    std::string Collected() const;

    // Fails the running test (or the test suite, outside a test) with every
    // report written so far, naming `program`. Call once the program has
    // ended; a report fails a test only once.
    void Check(const std::string& program);

  private:
    std::string prefix_;  // the sanitizers' log_path: they add ".PID"
    std::set<std::string> reported_;
};

}  // namespace fleetdesk::test
