// The peer of the console start-up benchmark: a wxWidgets program that opens
// one empty frame and notes its first paint in FLEETDESK_AUTOMATION_LOG, as
// the console notes its own.
#include <cstdlib>
#include <fstream>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>

namespace {

class MinimalApp : public wxApp {
  public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "minimal", wxDefaultPosition, wxSize(786, 621));
        frame->Bind(wxEVT_PAINT, [frame](wxPaintEvent&) {
            wxPaintDC dc(frame);
            if (!painted_) {
                painted_ = true;
                frame->CallAfter([] {
                    if (const char* path = std::getenv("FLEETDESK_AUTOMATION_LOG")) {
                        std::ofstream(path, std::ios::app) << "painted\n";
                    }
                });
            }
        });
        frame->Show();
        return true;
    }

  private:
    static inline bool painted_ = false;
};

}  // namespace

wxIMPLEMENT_APP(MinimalApp);
