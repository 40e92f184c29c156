// The tool's application object: shows the main dialog modally and ends the
// program when it closes.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/timer.h>

#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/net_commands.h"

namespace tolvane::ui {

class CTolvaneApp : public wxApp {
  public:
    bool OnInit() override;
    // Shows the dialog modally; the program ends with it (status 0).
    int OnRun() override;
    int OnExit() override;

  private:
    std::unique_ptr<CPing> ping_;
    // SIGTERM, SIGINT and SIGHUP close the dialog as "Exit Tolvane" does,
    // so what the tool added to the routing and neighbour tables goes too.
    std::unique_ptr<wxTimer> signal_poll_;
    std::unique_ptr<NetCommands> commands_;
};

}  // namespace tolvane::ui
