// Counts the running workers of one kind. Each worker holds a WorkerCount::Scope
// for its whole life; a stop operation cancels the workers' blocking calls and
// then polls the count every 100 ms (scaled by the pacing) until it is 0.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/pacing.h"

namespace tolvane {

class WorkerCount {
  public:
    class Scope {
      public:
        explicit Scope(WorkerCount& count) : count_(count) { count_.running_.fetch_add(1); }
        ~Scope() { count_.running_.fetch_sub(1); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        WorkerCount& count_;
    };

    int running() const { return running_.load(); }

    // Polls every 100 ms (scaled) until no worker runs.
    void WaitUntilZero(const fleetdesk::Pacing& pacing) const {
        while (running_.load() != 0) {
            pacing.Sleep(std::chrono::milliseconds(100));
            if (pacing.scale() == 0) {
                // A zero scale must still let the workers run.
                std::this_thread::yield();
            }
        }
    }

  private:
    std::atomic<int> running_{0};
};

}  // namespace tolvane
