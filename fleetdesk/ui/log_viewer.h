// LogViewer: a modeless window showing one host's operation log of one kind
// (1 the configuration send log, 2 the firmware send log), read once when it
// opens. The log can be saved to a file or mailed to support (EmailLog).
// The window destroys itself on "Close" (also Escape) or the close box.
//
// EmailLog: the modal form that prepares the support mail for a log (sender
// from option 13, the support address, a subject naming the host, the log
// between separator lines) and sends it through the workspace's SMTP server
// (the model's SendMail). A failure keeps the form open with everything
// typed. Both windows reach the workspace only through the model.
//
// The viewer keeps a copy of the host's fields, not the record, so a host
// removed while its log is shown leaves nothing dangling.
//
// Thread: GUI thread only. The mail client runs on the model's worker; until
// it returns (its waits are bounded) "Send" is disabled and the form does not
// close by itself, while it still repaints and moves.
#pragma once

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/email_log_fb.h"
#include "fleetdesk/ui/log_viewer_fb.h"

namespace fleetdesk::ui {

// The most of a log the viewer shows, in bytes of UTF-8 (a longer log is cut
// at a character boundary).
inline constexpr std::size_t kLogViewLimit = 20479;

class LogViewer : public LogViewerFB {
  public:
    LogViewer(wxWindow* parent, FleetDeskModel& model, const DeviceData& host, int logKind);

  protected:
    void OnSaveToFile(wxCommandEvent& event) override;
    void OnSendEmail(wxCommandEvent& event) override;
    void OnCloseButton(wxCommandEvent& event) override;
    void OnCloseWindow(wxCloseEvent& event) override;

  private:
    FleetDeskModel& model_;
    DeviceFields host_;
    int logKind_;
};

class EmailLog : public EmailLogFB {
  public:
    EmailLog(wxWindow* parent, FleetDeskModel& model, const DeviceFields& host,
             const wxString& logText, int logKind);

    // The prepared subject and body.
    static wxString Subject(const DeviceFields& host, int logKind);
    static wxString Body(const wxString& logText);

    // True while a mail is out.
    bool Sending() const { return sending_; }

  protected:
    void OnSend(wxCommandEvent& event) override;

  private:
    void OnSent(int rc, const wxString& causeLine);
    FleetDeskModel& model_;
    bool sending_ = false;
};

}  // namespace fleetdesk::ui
