#include "fleetdesk/device/snmp_session.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

constexpr const char* kAppName = "snmpapp";
constexpr Millis kMinimumTimeout{20};

// The process-wide SNMP lock and the library state it guards.
std::mutex& SnmpLock() {
    static std::mutex lock;
    return lock;
}
bool g_library_ready = false;  // guarded by SnmpLock()
// Counts library shutdowns, so that a kept session handle from before one is
// not reused after the library was initialised again. Guarded by SnmpLock().
unsigned long g_library_generation = 0;

std::atomic<const Pacing*> g_pacing{nullptr};

// Caller holds SnmpLock().
void EnsureLibraryLocked() {
    if (g_library_ready) {
        return;
    }
    // Log option "n": the library's own log output is off.
    char no_log[] = "n";
    snmp_log_options(no_log, 0, nullptr);
    // Numeric identifiers only: no MIB files, no persistent state files of
    // our own application name in the system's directories.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    // Every identifier is numeric: no MIB directory is searched and no MIB
    // module parsed, and no snmp.conf of the machine or the user changes
    // what is sent (versions, communities, ports come from this program).
    netsnmp_set_mib_directory("");
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    init_snmp(kAppName);
    SOCK_STARTUP;
    g_library_ready = true;
}

long TimeoutMicros() {
    const Pacing* pacing = g_pacing.load();
    const Millis scaled = (pacing != nullptr ? *pacing : Pacing::Production()).Scaled(kSnmpTimeout);
    return static_cast<long>(std::max(scaled, kMinimumTimeout).count()) * 1000L;
}

int MapErrorStatus(long status) {
    switch (status) {
        case SNMP_ERR_NOERROR:
            return 1;
        case SNMP_ERR_TOOBIG:
            return err::kSnmpTooBig;
        case SNMP_ERR_NOSUCHNAME:
            return err::kSnmpNoSuchName;
        case SNMP_ERR_BADVALUE:
            return err::kSnmpBadValue;
        case SNMP_ERR_READONLY:
            return err::kSnmpReadOnly;
        case SNMP_ERR_GENERR:
            return err::kSnmpGeneralError;
        default:
            return err::kSnmpUnknown;
    }
}

}  // namespace

int CopySnmpValue(const variable_list* var, SnmpValue* out) {
    SnmpValue value;
    value.type = var->type;
    switch (var->type) {
        case ASN_INTEGER:
        case ASN_GAUGE:
            if (var->val.integer == nullptr) {
                return err::kSnmpUnknown;
            }
            value.integer = static_cast<std::int32_t>(*var->val.integer);
            break;
        case ASN_IPADDRESS:
            if (var->val.string == nullptr || var->val_len != 4) {
                return err::kSnmpUnknown;
            }
            std::memcpy(&value.integer, var->val.string, 4);
            break;
        case ASN_OCTET_STR: {
            const char* bytes = reinterpret_cast<const char*>(var->val.string);
            const std::size_t len = bytes == nullptr ? 0 : var->val_len;
            value.octets.assign(bytes == nullptr ? "" : bytes, len);
            // A terminated copy: the text ends at the first zero byte.
            if (auto nul = value.octets.find('\0'); nul != std::string::npos) {
                value.octets.resize(nul);
            }
            break;
        }
        default:
            return err::kSnmpUnknown;
    }
    if (out != nullptr) {
        *out = std::move(value);
    }
    return 1;
}

int SnmpAccess::SetInteger(const std::string& oid, int value) {
    return Set(oid, 'i', std::to_string(value));
}

int SnmpAccess::SetUnsigned(const std::string& oid, unsigned value) {
    return Set(oid, 'u', std::to_string(value));
}

CSnmpSession::CSnmpSession() = default;

CSnmpSession::~CSnmpSession() {
    if (initialised_) {
        Cleanup();
    }
}

int CSnmpSession::Init() {
    std::lock_guard lock(SnmpLock());
    EnsureLibraryLocked();
    session_ = std::make_unique<snmp_session>();
    snmp_sess_init(session_.get());
    session_->version = SNMP_VERSION_1;
    session_->retries = 0;
    session_->peername = nullptr;
    session_->community = nullptr;
    session_->community_len = 0;
    peer_.clear();
    community_.clear();
    shutdown_ = false;
    initialised_ = true;
    return 1;
}

int CSnmpSession::Cleanup() {
    std::lock_guard lock(SnmpLock());
    CloseHandleLocked();
    if (shutdown_ && g_library_ready) {
        SOCK_CLEANUP;
        snmp_shutdown(kAppName);
        g_library_ready = false;
        ++g_library_generation;
    }
    session_.reset();
    peer_.clear();
    // The community is the unit's password: overwrite before releasing.
    std::fill(community_.begin(), community_.end(), '\0');
    community_.clear();
    initialised_ = false;
    return 1;
}

int CSnmpSession::SetPeer(std::string_view host) {
    peer_.assign(host);
    return 1;
}

int CSnmpSession::SetCommunity(std::string_view password) {
    std::fill(community_.begin(), community_.end(), '\0');
    community_.assign(password);
    return 1;
}

int CSnmpSession::Get(const std::string& oid, SnmpValue* out) {
    return Request(oid, false, 0, {}, out);
}

int CSnmpSession::Set(const std::string& oid, char type, const std::string& value) {
    return Request(oid, true, type, value, nullptr);
}

int CSnmpSession::GetTimeTicks(const std::string& oid, std::uint32_t* out) {
    SnmpValue value;
    const int rc = Request(oid, false, 0, {}, &value, true);
    if (rc == 1 && out != nullptr) {
        *out = static_cast<std::uint32_t>(value.integer);
    }
    return rc;
}

int CSnmpSession::Request(const std::string& object, bool is_set, char type,
                          const std::string& value, SnmpValue* out, bool time_ticks) {
    if (stop_.stop_requested()) {
        return err::kCancelledByUser;
    }
    void* handle = nullptr;
    netsnmp_pdu* pdu = nullptr;
    {
        // Library state (start, the open/close of sessions, identifier
        // parsing, request ids) is shared: only this part is serialised.
        std::lock_guard lock(SnmpLock());
        if (!initialised_ || peer_.empty()) {
            return err::kSnmpHostNotFound;
        }
        EnsureLibraryLocked();
        const long timeout = TimeoutMicros();
        if (handle_ != nullptr &&
            (handle_peer_ != peer_ || handle_community_ != community_ ||
             handle_timeout_ != timeout || handle_generation_ != g_library_generation)) {
            CloseHandleLocked();
        }
        if (handle_ == nullptr) {
            // Open on a copy of the description, pointing at our owned texts
            // (the library copies them into the session it opens).
            snmp_session copy = *session_;
            copy.peername = peer_.data();
            copy.community = reinterpret_cast<u_char*>(community_.data());
            copy.community_len = community_.size();
            copy.timeout = timeout;
            handle_ = snmp_sess_open(&copy);
            if (handle_ == nullptr) {
                snmp_sess_perror(is_set ? "snmpset" : "snmpget", &copy);
                return err::kSnmpCreateSessionFailed;
            }
            handle_peer_ = peer_;
            handle_community_ = community_;
            handle_timeout_ = timeout;
            handle_generation_ = g_library_generation;
        }
        handle = handle_;

        pdu = snmp_pdu_create(is_set ? SNMP_MSG_SET : SNMP_MSG_GET);
        oid name[MAX_OID_LEN];
        size_t name_len = MAX_OID_LEN;
        bool built = pdu != nullptr;
        // An identifier with a zero byte would be parsed up to that byte only
        // and name another object: refuse it.
        if (built && (object.find('\0') != std::string::npos ||
                      read_objid(object.c_str(), name, &name_len) == 0)) {
            snmp_perror(object.c_str());
            built = false;
        } else if (built && is_set) {
            if (value.find('\0') != std::string::npos ||
                snmp_add_var(pdu, name, name_len, type, value.c_str()) != 0) {
                snmp_perror(object.c_str());
                built = false;
            }
        } else if (built) {
            snmp_add_null_var(pdu, name, name_len);
        }
        if (!built) {
            if (pdu != nullptr) {
                snmp_free_pdu(pdu);
            }
            return err::kSnmpCreatePduFailed;
        }
    }

    // The network wait runs without the lock: this session's own socket,
    // so exchanges with other units (other threads' sessions) overlap. The
    // library matches the answer by request id; a late answer to an earlier
    // request of this session is dropped, never taken for this one.
    // The synchronous call frees the request in every case.
    int result = 1;
    netsnmp_pdu* response = nullptr;
    const int status = snmp_sess_synch_response(handle, pdu, &response);
    if (status == STAT_TIMEOUT) {
        result = err::kSnmpTimeout;
    } else if (status != STAT_SUCCESS || response == nullptr) {
        result = err::kSnmpUnknown;
    } else {
        result = MapErrorStatus(response->errstat);
        if (result == 1 && !is_set) {
            const variable_list* var = response->variables;
            if (var == nullptr) {
                result = err::kSnmpUnknown;
            } else if (!time_ticks) {
                result = CopySnmpValue(var, out);
            } else if (var->type != ASN_TIMETICKS) {
                result = err::kSnmpWrongType;
            } else if (var->val.integer == nullptr) {
                result = err::kSnmpUnknown;
            } else {
                out->type = ASN_TIMETICKS;
                out->integer = static_cast<std::int32_t>(*var->val.integer & 0xFFFFFFFFUL);
            }
        }
    }
    if (response != nullptr) {
        snmp_free_pdu(response);
    }
    // A session whose exchange failed (a time-out may still bring a late
    // answer, a transport error may have broken the socket) is not reused;
    // an error status of the agent leaves it sound.
    if (result == err::kSnmpTimeout || result == err::kSnmpUnknown) {
        std::lock_guard lock(SnmpLock());
        CloseHandleLocked();
    }
    return result;
}

void CSnmpSession::CloseHandleLocked() {
    if (handle_ != nullptr) {
        snmp_sess_close(handle_);
        handle_ = nullptr;
    }
    handle_peer_.clear();
    std::fill(handle_community_.begin(), handle_community_.end(), '\0');
    handle_community_.clear();
}

int CSnmpSession::GetInteger(const std::string& oid, int* out) {
    SnmpValue value;
    int rc = Get(oid, &value);
    if (rc != 1) {
        return rc;
    }
    if (value.type != kAsnInteger && value.type != kAsnGauge32) {
        return err::kSnmpWrongType;
    }
    if (out != nullptr) {
        *out = value.integer;
    }
    return 1;
}

int CSnmpSession::GetUnsigned(const std::string& oid, int* out) {
    SnmpValue value;
    int rc = Get(oid, &value);
    if (rc != 1) {
        return rc;
    }
    if (value.type != kAsnGauge32) {
        return err::kSnmpWrongType;
    }
    if (out != nullptr) {
        *out = value.integer;
    }
    return 1;
}

int CSnmpSession::GetString(const std::string& oid, std::string* out, std::size_t capacity) {
    SnmpValue value;
    int rc = Get(oid, &value);
    if (rc != 1) {
        return rc;
    }
    if (value.type != kAsnOctetString) {
        return err::kSnmpWrongType;
    }
    if (out != nullptr) {
        const std::size_t keep = capacity == 0 ? 0 : capacity - 1;
        if (value.octets.size() > keep) {
            value.octets.resize(keep);
        }
        *out = std::move(value.octets);
    }
    return 1;
}

int CSnmpSession::GetIpAddress(const std::string& oid, std::string* out) {
    SnmpValue value;
    int rc = Get(oid, &value);
    if (rc != 1) {
        return rc;
    }
    if (value.type != kAsnIpAddress) {
        return err::kSnmpWrongType;
    }
    if (out != nullptr) {
        unsigned char b[4];
        std::memcpy(b, &value.integer, 4);
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        *out = text;
    }
    return 1;
}

void SetSnmpPacing(const Pacing& pacing) {
    g_pacing.store(&pacing);
}

void StartSnmp() {
    std::lock_guard lock(SnmpLock());
    EnsureLibraryLocked();
}

void ShutdownSnmp() {
    CSnmpSession session;
    session.Init();
    session.MarkForShutdown();
    session.Cleanup();
}

namespace {
template <typename Fn>
int OneShot(const std::string& host, const std::string& community, Fn fn) {
    CSnmpSession session;
    session.Init();
    session.SetPeer(host);
    session.SetCommunity(community);
    const int rc = fn(session);
    session.Cleanup();
    return rc;
}
}  // namespace

int SnmpGetString(const std::string& host, const std::string& community, const std::string& oid,
                  std::string* out) {
    return OneShot(host, community,
                   [&](CSnmpSession& s) { return s.GetString(oid, out, kSnmpTextCapacity); });
}

int SnmpGetInteger(const std::string& host, const std::string& community, const std::string& oid,
                   int* out) {
    return OneShot(host, community, [&](CSnmpSession& s) { return s.GetInteger(oid, out); });
}

int SnmpSetInteger(const std::string& host, const std::string& community, const std::string& oid,
                   int value) {
    return OneShot(host, community, [&](CSnmpSession& s) { return s.SetInteger(oid, value); });
}

}  // namespace fleetdesk
