// Sending a mail through a workspace's mail relay (option 8, and options 20
// to 23 for a secure relay) as the front ends do: the mail client's result
// and, for a failure, the line that says what to fix (the client's result
// codes have placeholder texts).
//
// Thread: the thread that owns the library; blocks until the mail client
// returns (its waits are bounded).
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/mail/mail_sender.h"

namespace fleetdesk::core {

struct MailDelivery {
    // 1 sent; otherwise the mail client's (or the library's) code.
    int code = 0;
    // Empty after a success; otherwise a line break, "Cause: " and what the
    // mail client saw ("not known" when it saw nothing).
    std::string cause_line;

    bool sent() const { return code == 1; }
};

// Mails `body` from `sender` (envelope sender and From) to `recipient`.
inline MailDelivery SendWorkspaceMail(CDeviceLibrary& library, const std::string& sender,
                                      const std::string& recipient, const std::string& subject,
                                      const std::string& body) {
    std::string cause;
    MailDelivery delivery;
    delivery.code = library.SendMail(sender, recipient, subject, body, &cause);
    if (!delivery.sent()) {
        delivery.cause_line = smtp::CauseLine(cause);
    }
    return delivery;
}

// The same mail through `relay` as given, with the library's own steps and
// results (CDeviceLibrary::SendMail), for a front end that read the relay
// on the library's thread and sends from another: touches no library, so
// any thread may call it.
inline MailDelivery SendMailThrough(const MailRelay& relay, const Pacing& pacing,
                                    const std::string& sender, const std::string& recipient,
                                    const std::string& subject, const std::string& body) {
    std::string cause;
    MailDelivery delivery;
    delivery.code = smtp::SendOneMail(relay, pacing, sender, recipient, subject, body, &cause,
                                      [](std::string_view line) { std::cerr << line; });
    if (!delivery.sent()) {
        delivery.cause_line = smtp::CauseLine(cause);
    }
    return delivery;
}

// The plain relay of `server` (the mail service port, no security).
inline MailDelivery SendMailThrough(const std::string& server, const Pacing& pacing,
                                    const std::string& sender, const std::string& recipient,
                                    const std::string& subject, const std::string& body) {
    MailRelay relay;
    relay.server = server;
    return SendMailThrough(relay, pacing, sender, recipient, subject, body);
}

}  // namespace fleetdesk::core
