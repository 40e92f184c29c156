#include "log_viewer.h"

#include <wx/file.h>
#include <wx/filedlg.h>

#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/support_address.h"

namespace fleetdesk::ui {
namespace {

const char* const kSeparator = "\n=======================================\n";

wxString Cut(const wxString& log) {
    std::string bytes = ToUtf8(log);
    if (bytes.size() <= kLogViewLimit) {
        return log;
    }
    std::size_t end = kLogViewLimit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
        --end;  // not inside a character
    }
    bytes.resize(end);
    return FromUtf8(bytes);
}

}  // namespace

LogViewer::LogViewer(wxWindow* parent, FleetDeskModel& model, const DeviceData& host, int logKind)
    : LogViewerFB(parent), model_(model), host_(host.Snapshot()), logKind_(logKind) {
    SetTitle(host_.ipAddress + " " +
             (logKind == 1 ? "configuration send log" : "firmware send log"));
    logText->ChangeValue(Cut(model_.GetDeviceLog(host, logKind)));
    logText->SetEditable(false);
}

void LogViewer::OnSaveToFile(wxCommandEvent&) {
    wxFileDialog dialog(this, "Save Log to a File", wxEmptyString, wxEmptyString,
                        wxString("Log files (*") + ".log" + ")|*" + ".log", wxFD_SAVE);
    dialog.CentreOnParent();
    if (dialog.ShowModal() != wxID_OK) {
        return;
    }
    wxFile file;
    // A file that cannot be created is reported by the toolkit's log.
    if (file.Create(dialog.GetPath(), true, wxS_IRUSR | wxS_IWUSR | wxS_IRGRP | wxS_IROTH)) {
        const std::string bytes = ToUtf8(logText->GetValue());
        file.Write(bytes.data(), bytes.size());
        file.Close();
    }
}

void LogViewer::OnSendEmail(wxCommandEvent&) {
    EmailLog form(this, model_, host_, logText->GetValue(), logKind_);
    form.CentreOnParent();
    form.ShowModal();
}

void LogViewer::OnCloseButton(wxCommandEvent&) {
    Destroy();
}

void LogViewer::OnCloseWindow(wxCloseEvent&) {
    Destroy();
}

EmailLog::EmailLog(wxWindow* parent, FleetDeskModel& model, const DeviceFields& host,
                   const wxString& logText, int logKind)
    : EmailLogFB(parent), model_(model) {
    const FleetDeskModel::MailSettings mail = model_.GetMailSettings();
    if (mail.server.empty()) {
        ShowMessage("Please config SMTP server before sending an email.", "Message", wxOK, nullptr);
    }
    fromText->ChangeValue(mail.sender);
    toText->ChangeValue(SupportEmailAddress());
    subjectText->ChangeValue(Subject(host, logKind));
    bodyText->ChangeValue(Body(logText));
    // While the mail is out, Cancel (also Escape and the close box) does
    // nothing: the form closes on its answer.
    cancelButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
        if (!sending_) {
            event.Skip();
        }
    });
}

wxString EmailLog::Subject(const DeviceFields& host, int logKind) {
    return wxString(logKind == 1 ? "Configuration upload log" : "Firmware Upgrade Log IP:") +
           host.ipAddress + " Name:" + host.name + " FW:" + host.firmwareVersion;
}

wxString EmailLog::Body(const wxString& logText) {
    return wxString("\n\n\n\n") + kSeparator + logText + kSeparator;
}

void EmailLog::OnSend(wxCommandEvent&) {
    if (!FleetDeskModel::IsEmailAddress(toText->GetValue()) ||
        !FleetDeskModel::IsEmailAddress(fromText->GetValue())) {
        ShowMessage(FleetDeskModel::InvalidEmailAddressText(), "Message", wxOK, nullptr);
        return;
    }
    if (sending_) {
        return;
    }
    // The workspace may have been closed while the viewer stayed open: the
    // model answers that as a failure with its cause. The mail client waits
    // on the model's worker; its answer comes back from the event loop.
    sending_ = true;
    sendButton->Enable(false);
    model_.StartSendMail(fromText->GetValue(), toText->GetValue(), subjectText->GetValue(),
                         bodyText->GetValue(), this,
                         [this](int rc, const wxString& causeLine) { OnSent(rc, causeLine); });
}

void EmailLog::OnSent(int rc, const wxString& causeLine) {
    sending_ = false;
    sendButton->Enable(true);
    if (rc == 1) {
        ShowMessage("Email successfully sent", "Message", wxOK, this);
        EndModal(wxID_OK);
        return;
    }
    // The code alone names no cause (the mail client's codes have placeholder
    // texts): what the client saw goes on the next line.
    ShowMessage(wxString::Format("Send Error ( code : %d )", rc) + causeLine, "Message", wxOK,
                this);
}

}  // namespace fleetdesk::ui
