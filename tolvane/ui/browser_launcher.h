// Opens a page in the desktop's default browser through xdg-open, and says
// why that failed, so that the status box can name the cause. No wx: the
// toolkit's own launcher only tells success from failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::ui {

// The outcome of one launch.
enum class LaunchResult {
    Opened,
    NoBrowser,          // no opener on the search path, or it found no browser
    FileNotFound,       // the opener or its interpreter does not exist
    PathNotFound,       // a part of the opener's path is no folder
    AccessDenied,       // the opener may not be run
    NotEnoughMemory,    // no memory to start it
    OutOfResources,     // no process could be made
    InvalidExecutable,  // the opener is no program this system runs
    Unexpected,         // any other failure
};

// The status-box text of a failure (without the "> Error: " before and the
// "." after it); "" for Opened.
const char* LaunchResultText(LaunchResult result);

// One per dialog; GUI thread. The opener runs without a shell, with the URL
// as its one argument. An opener that is still running when the wait ends
// counts as opened (it may keep the browser in the foreground); such
// openers are reaped by later launches, and the system reaps what is left
// when the program ends.
class BrowserLauncher {
  public:
    // `search_path`: the folders, separated by ":", in which "xdg-open" is
    // looked for (nullopt: PATH). `environment`: what the opener gets as
    // "NAME=value" texts (nullopt: this program's environment). `wait`: how
    // long the launch waits for the opener's verdict.
    explicit BrowserLauncher(std::optional<std::string> search_path = std::nullopt,
                             std::optional<std::vector<std::string>> environment = std::nullopt,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

    LaunchResult Open(const std::string& url);

    // How many of the openers that were still running when their wait ended
    // run yet (the ended ones are reaped).
    std::size_t Running();

  private:
    void Reap();

    std::optional<std::string> search_path_;
    std::optional<std::vector<std::string>> environment_;
    std::chrono::milliseconds wait_;
    std::vector<pid_t> running_;
};

}  // namespace tolvane::ui
