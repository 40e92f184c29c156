/*
 * Sends one mail through the client the relay calls for, and hands back that client's result code
 * and, if asked, its cause of failure.
 */
#include "fleetdesk/mail/mail_sender.h"

#include "fleetdesk/mail/secure_smtp.h"

namespace fleetdesk::smtp {

int SendOneMail(const MailRelay& relay, const Pacing& pacing, const std::string& sender,
                const std::string& recipient, const std::string& subject, const std::string& body,
                std::string* cause, const CFastSmtp::DiagnosticSink& diagnostics) {
    if (!relay.Plain()) {
        CSecureSmtp secure(pacing);
        secure.SetDiagnosticSink(diagnostics);
        const int result = secure.Send(relay, sender, recipient, subject, body);
        if (cause != nullptr) {
            *cause = result == kOk ? std::string() : secure.LastFailure();
        }
        return result;
    }
    // The classic session, step for step.
    CFastSmtp smtp(pacing);
    // Reads LastFailure when called, which may be after Disconnect; that call keeps the cause of
    // Send.
    const auto answer = [&](int result) {
        if (cause != nullptr) {
            *cause = result == kOk ? std::string() : smtp.LastFailure();
        }
        return result;
    };
    smtp.SetDiagnosticSink(diagnostics);
    const int connected =
        relay.port != 0 ? smtp.Connect(relay.server, relay.port) : smtp.Connect(relay.server);
    if (connected != 1) {
        return answer(connected);
    }
    smtp.SetSenderName(sender);
    smtp.SetSenderAddress(sender);
    smtp.SetSubject(subject);
    // The result can be ignored: a refused address leaves the list empty, and Send answers
    // kNoRecipient.
    smtp.AddRecipient(recipient);
    smtp.SetBody(body);
    if (!smtp.IsConnected()) {
        return answer(kNotConnected);
    }
    const int sent = smtp.Send();
    // Its result is dropped, so a mail the server accepted counts as sent even when QUIT fails.
    smtp.Disconnect();
    return answer(sent);
}

}  // namespace fleetdesk::smtp
