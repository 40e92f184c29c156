// Sending a mail through a workspace's mail server (option 8) as the front
// ends do: the mail client's result and, for a failure, the line that says
// what to fix (the client's result codes have placeholder texts).
//
// Thread: the thread that owns the library; blocks until the mail client
// returns (its waits are bounded).
#pragma once

#include <string>

#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/mail/fast_smtp.h"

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

}  // namespace fleetdesk::core
