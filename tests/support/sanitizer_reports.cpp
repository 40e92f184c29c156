/*
 * Gives each started program a file prefix of its own for sanitizer reports and turns what appears
 * there into test failures. The constructor picks the prefix, Environment hands it to the program
 * as log_path, and Collected and Check look for the files the runtimes made from it. The object
 * must therefore exist before the program starts, and Check belongs after its end. Outside
 * sanitizer builds the prefix stays empty, which turns the other methods into no-ops.
 */
#include "tests/support/sanitizer_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/sanitizer_options.h"

#ifndef FLEETDESK_CHILD_REPORT_DIR
#error "FLEETDESK_CHILD_REPORT_DIR must name the build's sanitizer-reports directory"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FLEETDESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Compilers without __has_feature cannot parse a call to it, so the call sits in an #if of its own
// inside the defined() test.
#define FLEETDESK_SANITIZED 1
#endif
#endif

namespace fleetdesk::test {
namespace fs = std::filesystem;

namespace {

// A report longer than this is cut in the failure message (its file keeps
// all of it).
constexpr std::size_t kShownPerReport = 24000;

// A file that cannot be read gives an empty string, which the callers treat as no report.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The files that the sanitizers made from `prefix` (PREFIX.PID).
std::vector<fs::path> ReportFiles(const std::string& prefix) {
    std::vector<fs::path> out;
    const fs::path base(prefix);
    // The closing dot keeps prefixes apart: "child.100.1." does not match "child.100.12.345".
    const std::string stem = base.filename().string() + ".";
    // With the error code, a missing directory gives an empty list and no exception.
    std::error_code ec;
    for (fs::directory_iterator it(base.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind(stem, 0) == 0) {
            out.push_back(it->path());
        }
    }
    return out;
}

// The runtimes let a later option override an earlier one. Defaults of "detect_leaks=1" and a
// caller's "detect_leaks=0" give "detect_leaks=1:detect_leaks=0:log_path=PREFIX": the caller wins
// over the defaults, and log_path comes last so that the reports land where ReportFiles looks.
std::string Joined(const char* defaults, const char* variable, const std::string& prefix) {
    std::string value = defaults;
    if (const char* own = std::getenv(variable); own != nullptr && *own != '\0') {
        value += ":";
        value += own;
    }
    return value + ":log_path=" + prefix;
}

}  // namespace

bool SanitizerBuild() {
#ifdef FLEETDESK_SANITIZED
    return true;
#else
    return false;
#endif
}

std::string ChildReportDirectory() {
    if (const char* dir = std::getenv("FLEETDESK_CHILD_REPORTS"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return FLEETDESK_CHILD_REPORT_DIR;
}

ChildReports::ChildReports() {
    if (!SanitizerBuild()) {
        return;
    }
    // Shared by all helpers of this process and atomic, so helpers made on different threads still
    // get different numbers.
    static std::atomic<int> next{0};
    const fs::path dir = ChildReportDirectory();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Some programs drop to another user (the tests run as root); like /tmp.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ec);
    // Unique among the programs started by the test processes running now;
    // files left by an earlier process of the same id are not this one's.
    prefix_ =
        (dir / ("child." + std::to_string(::getpid()) + "." + std::to_string(next++))).string();
    for (const auto& stale : ReportFiles(prefix_)) {
        fs::remove(stale, ec);
    }
}

std::map<std::string, std::string> ChildReports::Environment() const {
    if (prefix_.empty()) {
        return {};
    }
    return {
        {"ASAN_OPTIONS", Joined(FLEETDESK_ASAN_DEFAULTS, "ASAN_OPTIONS", prefix_)},
        {"LSAN_OPTIONS", Joined(FLEETDESK_LSAN_DEFAULTS, "LSAN_OPTIONS", prefix_)},
        {"UBSAN_OPTIONS", Joined(FLEETDESK_UBSAN_DEFAULTS, "UBSAN_OPTIONS", prefix_)},
        {"TSAN_OPTIONS", Joined(FLEETDESK_TSAN_DEFAULTS, "TSAN_OPTIONS", prefix_)},
    };
}

std::string ChildReports::Collected() const {
    if (prefix_.empty()) {
        return {};
    }
    std::string out;
    // Leaves reported_ alone, so looking at the reports here does not keep Check from failing the
    // test with them.
    for (const auto& file : ReportFiles(prefix_)) {
        const std::string text = Slurp(file);
        if (!text.empty()) {
            out += "==> " + file.string() + " <==\n" + text;
        }
    }
    return out;
}

void ChildReports::Check(const std::string& program) {
    if (prefix_.empty()) {
        return;
    }
    for (const auto& file : ReportFiles(prefix_)) {
        if (reported_.count(file.string()) != 0) {
            continue;
        }
        std::string text = Slurp(file);
        // An empty file is skipped before it is marked as reported, so a later call can still
        // report it once it has text.
        if (text.empty()) {
            continue;
        }
        reported_.insert(file.string());
        if (text.size() > kShownPerReport) {
            text = text.substr(0, kShownPerReport) + "\n[... cut; the whole report is in the file]";
        }
        // ADD_FAILURE does not end the test, so the loop goes on to the remaining files.
        ADD_FAILURE() << "sanitizer report from " << program << " (or a program it started), "
                      << file.string() << ":\n"
                      << text;
    }
}

}  // namespace fleetdesk::test
