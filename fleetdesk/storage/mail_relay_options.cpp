#include "fleetdesk/storage/mail_relay_options.h"

#include <utility>
#include <vector>

#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk {
namespace {

// The relay rows as stored; a missing row reads as empty.
struct RelayRows {
    std::string port, security, user, password;
};

RelayRows ReadRows(WorkspaceStore& store) {
    RelayRows rows;
    store.GetOption(option::kMailPort, rows.port);
    store.GetOption(option::kMailSecurity, rows.security);
    store.GetOption(option::kMailUser, rows.user);
    store.GetOption(option::kMailPassword, rows.password);
    return rows;
}

// Port and security of the rows; false when either is not one this program
// knows.
bool Parse(const RelayRows& rows, std::uint16_t& port, MailSecurity& security) {
    const auto parsed_port = ParseMailPort(rows.port);
    const auto parsed_security = rows.security.empty() ? std::optional(MailSecurity::None)
                                                       : ParseMailSecurity(rows.security);
    if (!parsed_port || !parsed_security) {
        return false;
    }
    port = *parsed_port;
    security = *parsed_security;
    return true;
}

}  // namespace

int ReadMailRelay(WorkspaceStore& store, std::string_view master, MailRelay& out) {
    MailRelay relay;
    store.GetOption(option::kMailServer, relay.server);
    if (relay.server.size() > kMailServerNameLimit) {
        relay.server.resize(kMailServerNameLimit);
    }
    const RelayRows rows = ReadRows(store);
    if (!Parse(rows, relay.port, relay.security)) {
        return err::kMailRelaySettingsInvalid;
    }
    relay.user = rows.user;
    if (!rows.password.empty() && DecryptSecret(rows.password, master, relay.password) != 1) {
        return err::kMailPasswordUnreadable;
    }
    out = std::move(relay);
    return 1;
}

MailRelaySummary ReadMailRelaySummary(WorkspaceStore& store) {
    MailRelaySummary summary;
    const RelayRows rows = ReadRows(store);
    summary.unreadable = !Parse(rows, summary.port, summary.security);
    summary.user = rows.user;
    summary.password_stored = !rows.password.empty();
    return summary;
}

int StoreMailRelay(WorkspaceStore& store, std::string_view master, const MailRelayChange& change,
                   std::string* problem) {
    const RelayRows rows = ReadRows(store);
    std::uint16_t port = 0;
    MailSecurity security = MailSecurity::None;
    const bool known = Parse(rows, port, security);

    // The relay as it will be, with a stand-in for a password kept as it
    // is (it need not decrypt to be kept or checked).
    MailRelay next;
    next.port = change.port.value_or(port);
    next.security = change.security.value_or(security);
    next.user = change.user.value_or(rows.user);
    const bool drop_password = change.user && change.user->empty();
    if (change.password) {
        next.password = *change.password;
    } else if (!rows.password.empty() && !drop_password) {
        next.password = "stored";
    }
    if (drop_password) {
        next.password.clear();
    }
    std::string refusal = MailRelayProblem(next);
    if (refusal.empty() && !known && (!change.port || !change.security)) {
        refusal =
            "The stored mail relay settings are not ones this program knows: set the port "
            "and the security again.";
    }
    if (!refusal.empty()) {
        if (problem != nullptr) {
            *problem = refusal;
        }
        return err::kMailRelaySettingsInvalid;
    }

    // Only rows that change, and no row for a default value that is not
    // there yet: a workspace whose relay stays plain keeps its rows as they
    // were.
    std::vector<std::pair<int, std::string>> writes;
    const auto put = [&](int key, const std::string& stored, std::string value) {
        if (value != stored) {
            writes.emplace_back(key, std::move(value));
        }
    };
    if (change.port) {
        put(option::kMailPort, rows.port, *change.port == 0 ? "" : std::to_string(*change.port));
    }
    if (change.security) {
        const std::string name(MailSecurityName(*change.security));
        if (!(rows.security.empty() && *change.security == MailSecurity::None)) {
            put(option::kMailSecurity, rows.security, name);
        }
    }
    if (change.user) {
        put(option::kMailUser, rows.user, *change.user);
    }
    if (drop_password) {
        put(option::kMailPassword, rows.password, "");
    } else if (change.password) {
        std::string encrypted;
        if (!change.password->empty()) {
            if (EncryptSecret(*change.password, master, encrypted) != 1 || master.empty()) {
                return err::kEncryptionFailed;
            }
        }
        // A new password is always written: its ciphertext is the same for
        // the same text, and an unchanged row is simply left.
        put(option::kMailPassword, rows.password, encrypted);
    }
    if (writes.empty()) {
        return 1;
    }
    return store.SetOptions(writes);
}

}  // namespace fleetdesk
