// The mail relay of a workspace as its program options keep it: the server
// (option 8) and, for a secure relay, port, security, user name and the
// password encrypted under the master password exactly as host passwords
// are (options 20 to 23). A workspace without the relay rows reads as the
// plain relay; programs that know nothing of them read options 8 and 13 as
// before. Nothing is written that the caller did not change, so opening or
// reading a workspace never alters it.
//
// Threads: as WorkspaceStore (options are written from one thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/vocabulary/mail_relay.h"

namespace fleetdesk {

// The relay with its plain password (never logged; hold it no longer than
// the mail). 1 read; -77 a stored port or security this program does not
// know (a relay it cannot use is not taken for the plain one); -76 the stored
// password does not decrypt with `master`. The server is cut to
// kMailServerNameLimit characters, as the mail client always read it.
int ReadMailRelay(WorkspaceStore& store, std::string_view master, MailRelay& out);

// What the relay rows hold without decrypting: for showing the settings.
struct MailRelaySummary {
    std::uint16_t port = 0;
    MailSecurity security = MailSecurity::None;
    std::string user;
    bool password_stored = false;
    // Rows hold values this program cannot use (see ReadMailRelay).
    bool unreadable = false;
    // Any relay row holds a value other than the default.
    bool configured() const {
        return port != 0 || security != MailSecurity::None || !user.empty() || password_stored ||
               unreadable;
    }
};
MailRelaySummary ReadMailRelaySummary(WorkspaceStore& store);

// A change of the relay rows: every field that is set is stored, the others
// stay. A user name set empty removes the stored password too (a password
// is only kept for a user).
struct MailRelayChange {
    std::optional<std::uint16_t> port;  // 0: the default port
    std::optional<MailSecurity> security;
    std::optional<std::string> user;
    std::optional<std::string> password;  // plain; encrypted before it is stored
};

// Stores the change in one transaction. 1 stored (also when nothing had to
// be written); -77 the resulting relay is one MailRelayProblem refuses (its
// sentence in `problem` when given), nothing written; -35 the password could
// not be encrypted; 0 the write failed; -39.
int StoreMailRelay(WorkspaceStore& store, std::string_view master, const MailRelayChange& change,
                   std::string* problem = nullptr);

}  // namespace fleetdesk
