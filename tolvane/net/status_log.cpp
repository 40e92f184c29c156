#include "status_log.h"

namespace tolvane {

void StatusLog::set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void StatusLog::set_echo(Echo echo) {
    std::lock_guard lock(sink_mutex_);
    echo_ = std::move(echo);
}

void StatusLog::Notify() {
    generation_.fetch_add(1);
    Sink sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = sink_;
    }
    if (sink) {
        sink();
    }
}

bool StatusLog::LogStatus(int mode, const std::string& text) {
    if (mode != 0 && mode != static_cast<int>(mode_.load())) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
        while (lines_.size() > kStatusLines) {
            lines_.pop_front();
        }
    }
    Echo echo;
    {
        std::lock_guard lock(sink_mutex_);
        echo = echo_;
    }
    if (echo) {
        echo(text);
    }
    Notify();
    return true;
}

void StatusLog::Clear() {
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    Notify();
}

std::vector<std::string> StatusLog::Lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace tolvane
