// SNMPv1 access to units over the net-snmp library: one thin session object,
// the process-wide SNMP lock, and the one-shot helpers built on them.
//
// Threads: any thread may own a CSnmpSession (the user-interface thread for
// host management, job threads for configuration work, the status refresher).
// A session object itself is used by one thread at a time, and each has its
// own library session (its own socket), so exchanges of different sessions
// run at the same time: an unreachable unit delays only its own session's
// requests. A process-wide lock serialises only the library's shared state:
// Init and Cleanup (library start and shutdown), opening and closing library
// sessions, and building requests (identifier parsing, request ids); it is
// never held across a network wait.
//
// Results: 1 success; negative codes of device_types.h:
//   -40 no peer set           -45 noSuchName          -49 answer of another type
//   -41 session not opened    -46 badValue            -50 any other failure
//   -42 identifier or value   -47 readOnly                (transport errors,
//       not encodable         -48 genErr                   unexpected types)
//   -43 time-out              -44 tooBig
//   -29 not sent: the owner's stop token was stopped (SetStopToken)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/pacing.h"

struct snmp_session;
struct variable_list;

namespace fleetdesk {

// ASN.1 tags of the value types recognised in answers.
inline constexpr int kAsnInteger = 2;
inline constexpr int kAsnOctetString = 4;
inline constexpr int kAsnIpAddress = 64;
inline constexpr int kAsnGauge32 = 66;  // also Unsigned32

// Nominal request time-out; scaled by the SNMP pacing (see SetSnmpPacing).
inline constexpr Millis kSnmpTimeout{1000};

// Capacity of the string reads of the one-shot helpers and of configuration
// backups (including the terminator, as a C buffer of that size).
inline constexpr std::size_t kSnmpTextCapacity = 256;
inline constexpr std::size_t kSnmpValueCapacity = 1024;

// The value of one answer.
struct SnmpValue {
    int type = 0;              // one of the kAsn* tags
    std::int32_t integer = 0;  // types 2, 64 (address bytes in network order), 66
    std::string octets;        // type 4, cut at the first zero byte
};

// Copies the value of an answer's variable (net-snmp's decoded varbind) as
// every read sees it: an integer or gauge as its low 32 bits, an address as
// its four bytes, a string up to its first zero byte. 1; -50 for a type
// outside the four recognised ones or a value whose length does not fit its
// type (`out` is then left alone). Never reads past the variable's value.
int CopySnmpValue(const variable_list* var, SnmpValue* out);

// The typed object access that configuration work needs; CSnmpSession is the
// real one. A seam for driving the configuration walk from a test.
class SnmpAccess {
  public:
    virtual ~SnmpAccess() = default;
    // Types 2 and 66, else -49.
    virtual int GetInteger(const std::string& oid, int* out) = 0;
    // Type 66 only, else -49. The value is reported as a signed 32-bit int.
    virtual int GetUnsigned(const std::string& oid, int* out) = 0;
    // Type 4 only, else -49; cut to capacity - 1 characters.
    virtual int GetString(const std::string& oid, std::string* out, std::size_t capacity) = 0;
    // Type 64 only, else -49; "%u.%u.%u.%u" of the four bytes in order.
    virtual int GetIpAddress(const std::string& oid, std::string* out) = 0;
    // type: 'i' integer, 'u' unsigned, 's' string, 'a' IP address.
    virtual int Set(const std::string& oid, char type, const std::string& value) = 0;
    // A job's stop token (an empty token: never stopped); once stopped,
    // requests are no longer sent and return -29. Access without a network
    // (a test's) may ignore it.
    virtual void SetStopToken(std::stop_token) {}
    int SetInteger(const std::string& oid, int value);
    int SetUnsigned(const std::string& oid, unsigned value);
};

class CSnmpSession : public SnmpAccess {
  public:
    CSnmpSession();
    // Runs Cleanup if Init ran and Cleanup did not.
    ~CSnmpSession() override;
    CSnmpSession(const CSnmpSession&) = delete;
    CSnmpSession& operator=(const CSnmpSession&) = delete;

    // Initialises the library once per process (log output off, application
    // name "snmpapp") and this session's description: SNMPv1, 0 retries, the
    // 1 s time-out (paced at each request), no peer, no community. Clears the
    // shutdown flag.
    // Returns 1.
    int Init();
    // Drops peer and community; if MarkForShutdown was called, shuts the
    // library down (a later Init initialises it again). Returns 1.
    int Cleanup();
    void MarkForShutdown() { shutdown_ = true; }

    // Owned copies. The peer is a host text ("127.0.1.5", "name:161").
    int SetPeer(std::string_view host);
    int SetCommunity(std::string_view password);
    // Once stopped, no further request is sent (each returns -29 at once).
    // A request already sent ends with its answer or its time-out.
    void SetStopToken(std::stop_token stop) override { stop_ = std::move(stop); }

    // One GET of a single object.
    int Get(const std::string& oid, SnmpValue* out);
    int Set(const std::string& oid, char type, const std::string& value) override;

    int GetInteger(const std::string& oid, int* out) override;
    int GetUnsigned(const std::string& oid, int* out) override;
    int GetString(const std::string& oid, std::string* out, std::size_t capacity) override;
    int GetIpAddress(const std::string& oid, std::string* out) override;
    // A TimeTicks object (sysUpTime): hundredths of a second. -49 for an
    // answer of another type.
    int GetTimeTicks(const std::string& oid, std::uint32_t* out);

  private:
    int Request(const std::string& object, bool is_set, char type, const std::string& value,
                SnmpValue* out, bool time_ticks = false);
    // Caller holds the SNMP lock. Closes the kept library session, if any.
    void CloseHandleLocked();

    bool shutdown_ = false;
    bool initialised_ = false;
    std::stop_token stop_;
    std::unique_ptr<snmp_session> session_;
    std::string peer_;
    std::string community_;
    // The library session of the last request, kept while peer, community
    // and time-out stay the same: three reads of one unit (the status
    // refresher's pass) or a configuration walk then open one socket instead
    // of one per request. Dropped after any failure.
    void* handle_ = nullptr;
    std::string handle_peer_;
    std::string handle_community_;
    long handle_timeout_ = 0;
    unsigned long handle_generation_ = 0;
};

// The pacing of the request time-out for the whole process (production
// pacing by default). The scaled time-out never drops below 20 ms, so that
// answers on a loaded loopback are not mistaken for silence. The object must
// outlive every later request; call before starting threads that use SNMP.
void SetSnmpPacing(const Pacing& pacing);

// Starts the library now, on the calling thread, if it is not running. While
// it starts, the library sets process environment variables and reads the
// locale, which is a data race with any other thread reading the environment
// at that moment (the toolkit's threads do): call it before starting threads
// that use SNMP. A session started without it starts the library itself.
void StartSnmp();

// Shuts the library down once at program end (a session marked for shutdown
// and cleaned up). Call after every thread that uses SNMP has stopped.
void ShutdownSnmp();

// One-shot helpers: each initialises, uses and cleans up its own session.
// SnmpGetString cuts the text to kSnmpTextCapacity - 1 characters.
int SnmpGetString(const std::string& host, const std::string& community, const std::string& oid,
                  std::string* out);
int SnmpGetInteger(const std::string& host, const std::string& community, const std::string& oid,
                   int* out);
int SnmpSetInteger(const std::string& host, const std::string& community, const std::string& oid,
                   int value);

}  // namespace fleetdesk
