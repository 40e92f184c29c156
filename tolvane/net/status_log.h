// The status box every part of the tool reports in, and the mode the tool is
// in. No wx: the dialog shows the lines; a sink tells it that they changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The tool's working modes; 0 while listeners are being restarted.
enum class Mode : std::uint8_t {
    Restarting = 0,
    Automatic = 1,
    Manual = 2,
    Recovery = 3,
    Firmware = 4
};

inline constexpr std::size_t kStatusLines = 250;

// A text that came from the network (a unit's name, a requested file name,
// a server name) made safe to show inside one line of the status box, the
// status line or the headless output: every control character (C0 with
// CR, LF and tab, DEL, C1) and every byte that starts no well-formed UTF-8
// character becomes a visible escape - \xHH for a byte, \u0085 for a C1
// character - so that no escape sequence reaches a terminal and no name
// starts a line of its own. Other text, UTF-8 included, is unchanged.
std::string ShownText(std::string_view text);

// An entry of the tool's own with what ShownText escapes escaped, except its
// line ends (CR, LF) and tabs: the last guard before the lines reach the
// dialog and standard output.
std::string WithoutStrayControls(std::string_view entry);

// The current mode is an atomic byte: written by the GUI thread and by the
// network watcher, read by every worker as its run condition. The lines are
// guarded by the status-box lock. Every member may be called from any thread.
class StatusLog {
  public:
    // Called (on the logging thread, outside the lock) after every change of
    // the lines; the dialog posts itself an event from it.
    using Sink = std::function<void()>;

    Mode mode() const { return mode_.load(); }
    void set_mode(Mode mode) { mode_.store(mode); }

    void set_sink(Sink sink);
    // Called with every added text (on the logging thread); the headless
    // program prints the lines from here.
    using Echo = std::function<void(const std::string&)>;
    void set_echo(Echo echo);

    // Adds `text` (line ends included, stray control bytes escaped by
    // WithoutStrayControls) as one line when `mode` is 0 or the current mode;
    // keeps the last 250 lines. True when added.
    bool LogStatus(int mode, const std::string& text);
    void Clear();

    std::vector<std::string> Lines() const;
    // A number that grows with every change (the dialog redraws on a change).
    std::uint64_t generation() const { return generation_.load(); }

    // The status-box lock, for a group of messages that belongs together.
    std::recursive_mutex& lock() { return mutex_; }

  private:
    void Notify();

    std::atomic<Mode> mode_{Mode::Automatic};
    mutable std::recursive_mutex mutex_;
    std::deque<std::string> lines_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex sink_mutex_;
    Sink sink_;
    Echo echo_;
};

}  // namespace tolvane
