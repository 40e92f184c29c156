// The tool's application object: shows the main dialog modally and ends the
// program when it closes.
#pragma once

#include <memory>

#include <wx/app.h>

#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/net_commands.h"

namespace tolvane::ui {

class CTolvaneApp : public wxApp {
  public:
    bool OnInit() override;
    int OnExit() override;

  private:
    std::unique_ptr<CPing> ping_;
    std::unique_ptr<NetCommands> commands_;
};

}  // namespace tolvane::ui
