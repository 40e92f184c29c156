// The device side of the Code Update protocol, as a VardaBox unit plays it:
// it answers model queries, acknowledges pages, checks the password and the
// protocol version, verifies end packets against the pages it received, and
// records every packet so that a test can compare the stream byte by byte and
// rebuild the images it was sent. Fault knobs make it misbehave on purpose.
//
// Two layers:
//  - CodeUpdateDevice: the protocol logic alone (no sockets, no threads);
//    Handle() takes one request datagram and returns the replies to send.
//    A simulator that multiplexes many units on one thread calls it directly.
//  - CodeUpdatePeer: a device on its own UDP socket and thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codeupdate/code_update_wire.h"
#include "common/udp_socket.h"

namespace fleetdesk::sim {

// Packet numbers count every request datagram received, from 1.
struct CodeUpdateFaults {
    std::set<int> drop;                   // no reply and no effect: as if lost on the way
    std::set<int> wrong_page;             // a TFTP_ACK for the packet's page + 4
    std::set<int> wrong_length;           // a 24-byte reply instead of 23 bytes
    std::set<int> from_stranger;          // the reply leaves from the stranger address instead
    std::map<int, std::uint8_t> nack;     // packet -> TFTP_NACK with this reason instead
    std::map<int, std::uint8_t> command;  // packet -> reply with this command instead
    // Requests carrying version 0x0011 refused with TFTP_NACK reason 8 this
    // many times (the first ones); -1 refuses 0x0011 always (an old unit).
    int refuse_version = 0;
    // Nonzero: every model query is refused with this reason (1 unknown
    // model, 4 password, 8 version, 2 any plain refusal).
    std::uint8_t model_nack = 0;
    // No reply to anything (a silent or rebooting unit).
    bool silent = false;
    // Every reply leaves this long after its request (a slow link).
    std::chrono::milliseconds reply_delay{0};
};

struct CodeUpdatePeerConfig {
    std::uint8_t model = 1;  // reported in TFTP_MODEL replies and acknowledgements
    std::string password;    // the unit's "Set Password" (first 16 bytes count)
    CodeUpdateFaults faults;
    // Keep every packet, image and microcode for Packets(), Images() and
    // Microcodes(). A long-running simulator turns this off: the hooks still
    // see every image, and memory stays flat.
    bool record = true;
    // Source address of replies chosen by faults.from_stranger; empty picks
    // 127.0.0.1 (or 127.0.0.254 when the peer itself is on 127.0.0.1).
    std::string stranger_address;
};

// One request as received, with what the peer did about it.
struct CodeUpdatePacket {
    int number = 0;                 // 1-based
    std::vector<std::uint8_t> raw;  // the whole datagram
    bool well_formed = false;       // at least a 23-byte header
    std::uint8_t command = 0;
    std::uint8_t count = 0;  // pages, or the end code of a TFTP_END
    std::uint8_t flags = 0;
    std::uint16_t page = 0;
    std::uint16_t version = 0;
    bool password_ok = false;
    std::vector<std::uint8_t> payload;       // bytes after the header
    std::string fault;                       // the fault knob applied, empty when none
    std::optional<codeupdate::Reply> reply;  // what was answered (nullopt: nothing)
};

// An image closed by an accepted end packet (end code 11 or 13).
struct CodeUpdateImage {
    std::uint8_t end_code = 0;
    std::uint16_t start_page = 0;
    std::uint16_t end_page = 0;  // exclusive
    std::uint16_t checksum = 0;
    bool encoded = false;  // its first packet carried flags 0x81 and 8 extra bytes
    // Payloads of its data packets in page order, extra bytes included: the
    // bytes the sender read from its source, starting at nMinHexAddress.
    std::vector<std::uint8_t> stream;
};

// A complete microcode transfer, reported when the closing end packet (end
// code 9) is accepted.
struct CodeUpdateMicrocode {
    std::uint8_t model = 0;
    std::optional<CodeUpdateImage> idata;  // pages 1690 to 1802 when they came first
    CodeUpdateImage microcode;
};

// The reply datagrams for one request.
struct CodeUpdateOutgoing {
    std::vector<std::uint8_t> bytes;
    bool from_stranger = false;
};

// Protocol logic of one unit. Thread-safe: every public member may be called
// from any thread. Hooks run on the thread that calls Handle(), outside the
// internal lock (a hook may call back into the device).
class CodeUpdateDevice {
  public:
    explicit CodeUpdateDevice(CodeUpdatePeerConfig config = {});

    // Processes one request datagram and returns the replies to send back to
    // its sender (empty: stay silent).
    std::vector<CodeUpdateOutgoing> Handle(std::span<const std::uint8_t> datagram);

    void SetFaults(const CodeUpdateFaults& faults);
    void SetModel(std::uint8_t model);
    void SetPassword(const std::string& password);
    void SetSilent(bool silent);
    CodeUpdatePeerConfig Config() const;
    std::chrono::milliseconds ReplyDelay() const;

    // Called after every accepted end packet with code 11 or 13.
    void OnImage(std::function<void(const CodeUpdateImage&)> hook);
    // Called after a complete microcode transfer (accepted closing end packet).
    void OnMicrocode(std::function<void(const CodeUpdateMicrocode&)> hook);

    std::vector<CodeUpdatePacket> Packets() const;
    std::vector<CodeUpdateImage> Images() const;  // every accepted image, in order
    std::vector<CodeUpdateMicrocode> Microcodes() const;
    int PacketCount() const;
    // Forgets the record and the partial image; knobs stay.
    void ClearRecord();

  private:
    struct Outcome;
    Outcome Process(CodeUpdatePacket& packet);

    mutable std::mutex mutex_;
    CodeUpdatePeerConfig config_;
    int received_ = 0;
    int version_refusals_ = 0;
    struct PendingPages {
        std::uint8_t count = 0;
        std::uint8_t flags = 0;
        std::vector<std::uint8_t> payload;
    };
    std::map<std::uint16_t, PendingPages> pending_;  // data since the last end packet, by page
    std::shared_ptr<const CodeUpdateImage> last_image_;
    std::shared_ptr<const CodeUpdateImage> last_idata_;
    std::vector<CodeUpdatePacket> packets_;
    std::vector<std::shared_ptr<const CodeUpdateImage>> images_;
    std::vector<std::shared_ptr<const CodeUpdateMicrocode>> microcodes_;
    std::function<void(const CodeUpdateImage&)> on_image_;
    std::function<void(const CodeUpdateMicrocode&)> on_microcode_;
};

// A CodeUpdateDevice on a UDP socket with its own receive thread.
class CodeUpdatePeer {
  public:
    explicit CodeUpdatePeer(CodeUpdatePeerConfig config = {});
    ~CodeUpdatePeer();  // stops
    CodeUpdatePeer(const CodeUpdatePeer&) = delete;
    CodeUpdatePeer& operator=(const CodeUpdatePeer&) = delete;

    // Binds address:port (port 0 picks a free one) and starts answering.
    // Returns 1, or -errno when the socket cannot be bound (-EINVAL for an
    // address that is not dotted IPv4). Port 69 needs root.
    int Start(const std::string& address, std::uint16_t port = codeupdate::kDevicePort);
    // Stops answering and joins the thread; safe to call twice.
    void Stop();
    bool Running() const { return running_.load(); }
    // The bound endpoint (valid after a successful Start).
    Endpoint Local() const { return local_; }

    CodeUpdateDevice& device() { return device_; }
    const CodeUpdateDevice& device() const { return device_; }

  private:
    void Loop();

    CodeUpdateDevice device_;
    UdpSocket socket_;
    UdpSocket stranger_;
    Endpoint local_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace fleetdesk::sim
