// Runs one command (an argument vector, never a shell) to its end and appends
// everything it prints on standard output and standard error to a text owned
// by the caller. No wx.
#pragma once

#include <string>
#include <vector>

#include "common/pacing.h"

namespace tolvane {

// One runner per command, used by one thread. Output rules: every backspace
// becomes a space; a chunk holding "Press any key to continue . . ." is cut
// there; what the command prints just before it ends is read after its end,
// so it is never lost. Failures append "<what>\r\n<strerror>\r\n".
class CProcessRunner {
  public:
    // argv[0] is the program: an absolute path, or a name looked up on PATH.
    // `pacing` scales the 100 ms poll of the pipe.
    CProcessRunner(std::vector<std::string> argv, std::string& output,
                   const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production());

    // Runs the command to its end. True when it was started and ran to its
    // end (whatever its exit status).
    bool Run();

    // The wait status of the ended command (as waitpid gives it), -1 before.
    int wait_status() const { return wait_status_; }

  private:
    void AppendError(const char* what, int error);
    void AppendChunk(std::string chunk);

    std::vector<std::string> argv_;
    std::string& output_;
    fleetdesk::Pacing pacing_;
    int wait_status_ = -1;
};

}  // namespace tolvane
