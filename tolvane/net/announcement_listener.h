// Automatic mode: a unit whose reset button was pressed and released
// announces itself with a UDP broadcast to port 1810 (MAC, current IP, name).
// One MListener per local address picks up the first announcement after the
// start of automatic mode, tells the unit the PC's address on that adapter
// (reply to port 1809), routes to it and pings it. No wx.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "address_fields.h"
#include "cancel_event.h"
#include "common/pacing.h"
#include "icmp_ping.h"
#include "net_commands.h"
#include "status_log.h"
#include "worker_count.h"

namespace tolvane {

inline constexpr std::size_t kAnnouncementSize = 82;
inline constexpr std::uint16_t kAnnouncementPort = 1810;
inline constexpr std::uint16_t kAnnouncementReplyPort = 1809;

// Offsets of the announcement datagram.
inline constexpr std::size_t kAnnouncementMac = 8;    // 6 bytes
inline constexpr std::size_t kAnnouncementIp = 14;    // 4 bytes, network order
inline constexpr std::size_t kAnnouncementName = 18;  // 64 bytes, zero-terminated

struct Announcement {
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 4> ip{};
    std::string name;  // up to the first zero, at most 64 bytes
};

// The 82-byte receive buffer of one datagram (a shorter datagram leaves the
// rest of the buffer zero): nullopt unless `datagram` is exactly 82 bytes
// long and its first four bytes are not all 0xFF.
std::optional<Announcement> ParseAnnouncement(std::span<const std::uint8_t> datagram);

// The reply: the announcement with bytes 14..17 replaced by `local_address`
// (host byte order).
std::array<std::uint8_t, kAnnouncementSize> AnnouncementReply(
    std::span<const std::uint8_t, kAnnouncementSize> announcement, std::uint32_t local_address);

// The adapter a listener hears on: its address and netmask (host byte
// order) and every IPv4 address of the PC, loopback included.
struct ListeningNetwork {
    std::uint32_t local = 0;
    std::uint32_t netmask = 0;
    std::vector<std::uint32_t> own;
};

// The network of `local_address` as the calling thread's network namespace
// has it; nullopt when no interface holds that address.
std::optional<ListeningNetwork> ReadListeningNetwork(std::uint32_t local_address);

// Whether an announced address (host byte order) can be a unit on the
// listening adapter's segment: a unicast address inside the adapter's
// network that is neither its network nor its broadcast address, not one of
// the PC's own addresses and not loopback. The tool routes to, replies to
// and pings only such an address; an announcement of any other is ignored.
bool IsUnitAddressOn(std::uint32_t unit, const ListeningNetwork& network);

// "XX-XX-XX-XX-XX-XX" and "a.b.c.d".
std::string MacTextOf(const std::array<std::uint8_t, 6>& mac);
std::string IpTextOf(const std::array<std::uint8_t, 4>& ip);

// The device-detected flag with the status line, under one lock: two
// adapters that hear the same broadcast handle it once. Thread-safe.
class DetectionFlag {
  public:
    using StatusLine = std::function<void(const std::string&)>;
    explicit DetectionFlag(StatusLine status_line) : status_line_(std::move(status_line)) {}

    // Clears the flag and the status line (the start of automatic mode).
    void Reset();
    // True for the first announcement since Reset; every later one puts
    // "Ignoring a packet from XX-XX-..." on the status line and gives false.
    bool Claim(const std::array<std::uint8_t, 6>& mac);
    // Puts "Ignoring a packet from XX-XX-..." on the status line for an
    // announcement that is not handled; the flag stays as it is.
    void Ignore(const std::array<std::uint8_t, 6>& mac);

  private:
    std::mutex mutex_;
    bool detected_ = false;
    StatusLine status_line_;
};

// What a listener works with; everything outlives the listener.
struct ListenerServices {
    StatusLog& log;  // logs with mode 1; its mode is the run condition
    NetCommands& commands;
    const CPing& ping;
    const fleetdesk::Pacing& pacing;
    DetectionFlag& detection;
    WorkerCount& count;  // the dialog's count of listener threads
    // Called on the listener thread after a detection: the device address,
    // the fields to show, SetBanner(2). Must not block.
    std::function<void(const std::string& address)> set_device_address;
    std::function<void(const MacFields&, const IpFields&)> show_fields;
    std::function<void(int kind)> set_banner;
};

class MListener {
  public:
    // `adapter_count` decides the message prefix.
    MListener(ListenerServices services, std::string local_address, std::size_t adapter_count);
    // Stops the thread if it still runs and joins it.
    ~MListener();
    MListener(const MListener&) = delete;
    MListener& operator=(const MListener&) = delete;

    void Start();
    // Cancels the blocking receive and every wait of the ping loop; does not
    // wait (the caller waits on the worker count). Any thread.
    void Stop();
    bool ended() const { return ended_.load(); }
    const std::string& local_address() const { return local_address_; }

  private:
    void Run();
    void Handle(const std::array<std::uint8_t, kAnnouncementSize>& packet,
                const Announcement& announcement, int send_fd);
    bool SendReply(int send_fd, const std::array<std::uint8_t, kAnnouncementSize>& reply,
                   const std::string& device);
    void Log(const std::string& text) { services_.log.LogStatus(1, text); }

    ListenerServices services_;
    std::string local_address_;
    std::string prefix_;
    CancelEvent cancel_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace tolvane
