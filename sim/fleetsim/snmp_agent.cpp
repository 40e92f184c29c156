/*
 * Answers SNMP requests for simulated units, with one UDP socket and one net-snmp single session
 * per unit. The event loop reports a readable socket to Read, net-snmp parses the datagram and
 * calls AgentCallback, and that either drops the request with a log entry or passes it to Answer.
 * Answer asks the unit, fills a copy of the request and sends it at once or, for a slow unit,
 * later from the loop. The loop's callbacks hold plain pointers to the host, its agents and
 * sessions, so none may run after the host is destroyed.
 */
#include "sim/fleetsim/snmp_agent.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// net-snmp's headers are C and must come in this order.
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace fleetdesk::sim {

// net-snmp keeps this object's address as callback_magic, so an Agent must not move while its
// session is open. The unit, log and loop are borrowed.
struct SnmpAgentHost::Agent {
    Unit* unit = nullptr;
    EventLog* log = nullptr;
    void* session = nullptr;  // net-snmp single session
    int fd = -1;
    EventLoop* loop = nullptr;
};

namespace {

std::once_flag g_init_once;

Oid ToOid(const oid* name, size_t length) {
    Oid out(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint32_t>(name[i]);
    }
    return out;
}

}  // namespace

// net-snmp copies the value into the varbind, so the locals here may go out of scope. An address
// goes back to network order, and a type letter without a case is sent as INTEGER.
void SetVarValue(netsnmp_variable_list* vb, const SimValue& v) {
    switch (v.type) {
        case 's':
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, v.text.data(), v.text.size());
            break;
        case 'a': {
            const in_addr_t net = htonl(static_cast<std::uint32_t>(v.number));
            snmp_set_var_typed_value(vb, ASN_IPADDRESS, &net, sizeof net);
            break;
        }
        case 'u': {
            const u_long n = static_cast<u_long>(v.number);
            snmp_set_var_typed_value(vb, ASN_GAUGE, &n, sizeof n);
            break;
        }
        case 't': {
            const u_long n = static_cast<u_long>(v.number);
            snmp_set_var_typed_value(vb, ASN_TIMETICKS, &n, sizeof n);
            break;
        }
        default: {
            const long n = static_cast<long>(v.number);
            snmp_set_var_typed_value(vb, ASN_INTEGER, &n, sizeof n);
            break;
        }
    }
}

// The reverse of SetVarValue, used for SET requests. An unsupported type, or an address that is
// not 4 bytes long, becomes 'x', a letter FromText refuses; its number stays 0, so the log shows
// "0".
SimValue FromVar(const netsnmp_variable_list* vb) {
    SimValue v;
    switch (vb->type) {
        case ASN_INTEGER:
            v.type = 'i';
            v.number = vb->val.integer ? *vb->val.integer : 0;
            break;
        case ASN_GAUGE:
            v.type = 'u';
            v.number = vb->val.integer ? static_cast<std::uint32_t>(*vb->val.integer) : 0;
            break;
        case ASN_TIMETICKS:
            v.type = 't';
            v.number = vb->val.integer ? static_cast<std::uint32_t>(*vb->val.integer) : 0;
            break;
        case ASN_OCTET_STR:
            v.type = 's';
            if (vb->val.string) {
                v.text.assign(reinterpret_cast<const char*>(vb->val.string), vb->val_len);
            }
            break;
        case ASN_IPADDRESS:
            v.type = 'a';
            if (vb->val.string && vb->val_len == 4) {
                in_addr_t net;
                std::memcpy(&net, vb->val.string, 4);
                v.number = ntohl(net);
            } else {
                v.type = 'x';
            }
            break;
        default:
            v.type = 'x';
            break;
    }
    return v;
}

namespace {

void LogVar(const SnmpAgentHost::Agent& a, const char* op, const Oid& oid, std::string_view value,
            std::string_view result, std::string_view view = {}) {
    // Tested first so that a disabled log does not cost the building of the identifier text.
    if (!a.log || !a.log->enabled()) {
        return;
    }
    const std::string object = OidText(oid);
    a.log->Write(Event{a.unit->address(), "snmp", op, object, value, result, view});
}

const char* OperationName(int command) {
    switch (command) {
        case SNMP_MSG_GET:
            return "get";
        case SNMP_MSG_GETNEXT:
            return "getnext";
        case SNMP_MSG_SET:
            return "set";
        default:
            return "other";
    }
}

// Logs every varbind of a request that gets no answer.
void LogDropped(const SnmpAgentHost::Agent& a, const netsnmp_pdu* pdu, const char* why) {
    for (auto* vb = pdu->variables; vb; vb = vb->next_variable) {
        LogVar(a, OperationName(pdu->command), ToOid(vb->name, vb->name_length), "", why);
    }
}

// Works on a clone, which keeps the request id, community and varbinds that the reply must repeat.
// A held answer also outlives the request, which net-snmp frees after the callback. If cloning
// fails, nothing is sent.
void Answer(const SnmpAgentHost::Agent& a, netsnmp_pdu* request) {
    netsnmp_pdu* response = snmp_clone_pdu(request);
    if (!response) {
        return;
    }
    response->command = SNMP_MSG_RESPONSE;
    response->errstat = SNMP_ERR_NOERROR;
    response->errindex = 0;
    const char* op = OperationName(request->command);

    if (request->command == SNMP_MSG_SET) {
        std::vector<Unit::SetItem> items;
        for (auto* vb = request->variables; vb; vb = vb->next_variable) {
            items.push_back({ToOid(vb->name, vb->name_length), FromVar(vb)});
        }
        int error_index = 0;
        std::vector<std::string> views;
        // The whole SET goes to the unit in one call. error_index counts from 1: if it is 2 of
        // three items, item 2 is logged with the status and items 1 and 3 as notApplied. On
        // success, views must hold one entry per item.
        const SnmpStatus status = a.unit->Set(items, &error_index, &views);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool failed = status != SnmpStatus::NoError;
            const bool culprit = failed && static_cast<int>(i + 1) == error_index;
            LogVar(a, op, items[i].oid, items[i].value.ToText(),
                   !failed   ? "ok"
                   : culprit ? SnmpStatusName(status)
                             : "notApplied",
                   failed ? std::string_view() : std::string_view(views[i]));
        }
        if (status != SnmpStatus::NoError) {
            response->errstat = static_cast<long>(status);
            response->errindex = error_index;
        }
    } else {
        // Answers are computed first: an error answer carries the request's
        // varbinds unchanged.
        struct Answered {
            Oid oid;
            SimValue value;
        };
        std::vector<Answered> answers;
        int index = 0;
        for (auto* vb = request->variables; vb; vb = vb->next_variable) {
            ++index;
            const Oid asked = ToOid(vb->name, vb->name_length);
            Answered ans;
            std::string view;
            SnmpStatus status;
            if (request->command == SNMP_MSG_GETNEXT) {
                status = a.unit->GetNext(asked, &ans.oid, &ans.value);
            } else {
                ans.oid = asked;
                status = a.unit->Get(asked, &ans.value, &view);
            }
            LogVar(a, op, status == SnmpStatus::NoError ? ans.oid : asked,
                   status == SnmpStatus::NoError ? ans.value.ToText() : std::string(),
                   SnmpStatusName(status), view);
            // The first failure ends the request, and later varbinds are neither asked nor logged.
            // If the second of three fails, errindex is 2 and the first answer is discarded.
            if (status != SnmpStatus::NoError) {
                response->errstat = static_cast<long>(status);
                response->errindex = index;
                break;
            }
            answers.push_back(std::move(ans));
        }
        // There is now one answer per varbind, in the clone's order, so i and vb step together.
        // The name is rewritten because GETNEXT answers with a different identifier from the one
        // asked.
        if (response->errstat == SNMP_ERR_NOERROR) {
            std::size_t i = 0;
            for (auto* vb = response->variables; vb; vb = vb->next_variable, ++i) {
                const Oid& o = answers[i].oid;
                std::vector<oid> name(o.begin(), o.end());
                snmp_set_var_objid(vb, name.data(), name.size());
                SetVarValue(vb, answers[i].value);
            }
        }
    }
    const auto due = a.unit->ReplyDue();
    if (due <= std::chrono::steady_clock::now()) {
        // A result of 0 means the send failed and the PDU still belongs to the caller. On success
        // net-snmp frees it, so it must not be freed here as well.
        if (snmp_sess_send(a.session, response) == 0) {
            snmp_free_pdu(response);
        }
        return;
    }
    // A slow unit: the answer leaves later from the loop, which meanwhile
    // serves every other unit. An answer dropped at stop is freed.
    struct HeldPdu {
        netsnmp_pdu* pdu = nullptr;
        ~HeldPdu() {
            if (pdu != nullptr) {
                snmp_free_pdu(pdu);
            }
        }
    };
    // Shared ownership lets the callback be copied; the PDU is freed with the last copy unless a
    // successful send has cleared the pointer.
    auto held = std::make_shared<HeldPdu>();
    held->pdu = response;
    void* session = a.session;
    a.loop->At(due, [session, held] {
        // snmp_sess_send takes the PDU when it succeeds.
        if (snmp_sess_send(session, held->pdu) != 0) {
            held->pdu = nullptr;
        }
    });
}

// Every path returns 1, which tells net-snmp that the message is dealt with. A request that fails
// a check gets no reply, so its sender sees a timeout. Only the first failed check is logged: an
// offline unit logs "offline" even if the community is wrong too.
int AgentCallback(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) {
        return 1;
    }
    auto& a = *static_cast<SnmpAgentHost::Agent*>(magic);
    if (!a.unit->Online()) {
        LogDropped(a, pdu, "offline");
        return 1;
    }
    if (pdu->version != SNMP_VERSION_1) {
        LogDropped(a, pdu, "badVersion");
        return 1;
    }
    // The community comes with a length rather than a terminator, and a null one becomes an empty
    // view.
    const std::string_view community(reinterpret_cast<const char*>(pdu->community),
                                     pdu->community ? pdu->community_len : 0);
    if (!a.unit->CommunityMatches(community, pdu->command == SNMP_MSG_SET)) {
        LogDropped(a, pdu, "badCommunity");
        return 1;
    }
    switch (pdu->command) {
        case SNMP_MSG_GET:
        case SNMP_MSG_GETNEXT:
        case SNMP_MSG_SET:
            Answer(a, pdu);
            break;
        default:
            LogDropped(a, pdu, "unsupported");
            break;
    }
    return 1;
}

}  // namespace

// These settings are global to net-snmp and must be in place before init_snmp, which acts on them
// as it loads. Later calls do nothing.
void InitSnmpLibraryForAgents() {
    std::call_once(g_init_once, [] {
        // The agents need no MIB texts and must leave the system's net-snmp
        // state files alone.
        setenv("MIBS", "", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_CONFIG_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
        init_snmp("fleetsim");
    });
}

// Shared by all agents, with a bit set only during Read. A descriptor must be below size, the
// set's capacity.
struct SnmpAgentHost::FdSet {
    netsnmp_large_fd_set set;
    int size = 0;
};

SnmpAgentHost::SnmpAgentHost(EventLog* log, EventLoop* loop)
    : log_(log), loop_(loop), fds_(std::make_unique<FdSet>()) {
    InitSnmpLibraryForAgents();
    netsnmp_large_fd_set_init(&fds_->set, FD_SETSIZE);
    fds_->size = FD_SETSIZE;
    NETSNMP_LARGE_FD_ZERO(&fds_->set);
}

// Closing a session also closes its socket.
SnmpAgentHost::~SnmpAgentHost() {
    for (auto& a : agents_) {
        if (a->session) {
            snmp_sess_close(a->session);
        }
    }
    netsnmp_large_fd_set_cleanup(&fds_->set);
}

bool SnmpAgentHost::AddUnit(Unit* unit, int port, std::string* error) {
    const std::string endpoint = "udp:" + unit->address() + ":" + std::to_string(port);
    // Cleared so that a value left by an earlier call is not reported as the cause; if it stays 0,
    // the message says "refused".
    errno = 0;
    netsnmp_transport* transport = netsnmp_transport_open_server("fleetsim", endpoint.c_str());
    if (!transport) {
        *error = endpoint + ": cannot open (" +
                 (errno ? std::string(std::strerror(errno)) : std::string("refused")) + ")";
        return false;
    }
    auto agent = std::make_unique<Agent>();
    agent->unit = unit;
    agent->log = log_;
    agent->fd = transport->sock;
    agent->loop = loop_;

    netsnmp_session session;
    snmp_sess_init(&session);
    // An open version lets other versions reach AgentCallback, which logs them as badVersion.
    session.version = SNMP_DEFAULT_VERSION;  // any version is read; v1 is answered
    session.callback = AgentCallback;
    session.callback_magic = agent.get();
    session.isAuthoritative = SNMP_SESS_AUTHORITATIVE;
    agent->session = snmp_sess_add(&session, transport, nullptr, nullptr);
    if (!agent->session) {
        *error = endpoint + ": cannot create the agent session";
        return false;  // snmp_sess_add closed the transport
    }
    // With a size of 1024, descriptor 1500 makes the set grow to 1501, since bits run from 0 to
    // size - 1.
    if (agent->fd >= fds_->size) {
        netsnmp_large_fd_set_resize(&fds_->set, agent->fd + 1);
        fds_->size = agent->fd + 1;
        NETSNMP_LARGE_FD_ZERO(&fds_->set);
    }
    Agent* raw = agent.get();
    // The agent joins the list before Watch so that it stays alive for the callback. If Watch
    // fails, the method returns false, but the host still owns the agent and closes its session on
    // destruction.
    agents_.push_back(std::move(agent));
    return loop_->Watch(
        raw->fd, [this, raw] { Read(raw); }, error);
}

void SnmpAgentHost::Read(Agent* a) {
    // net-snmp reads the one pending datagram, parses it and calls
    // AgentCallback with the request.
    NETSNMP_LARGE_FD_SET(a->fd, &fds_->set);
    // The session reads only if its own descriptor is set. The bit is cleared afterwards because
    // the next agent uses the same set.
    snmp_sess_read2(a->session, &fds_->set);
    NETSNMP_LARGE_FD_CLR(a->fd, &fds_->set);
}

}  // namespace fleetdesk::sim
