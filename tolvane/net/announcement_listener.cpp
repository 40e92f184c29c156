/*
 * Waits on one local address for announcement broadcasts and takes the first acceptable one
 * through reply, route and ping. Run filters in order: receive errors, the end of automatic mode,
 * ParseAnnouncement, IsUnitAddressOn, then DetectionFlag::Claim, which listeners share so that one
 * of them goes on. Handle does the work on the same thread, so no further datagram is read until
 * the pings end. Stop sets the flag and the event that the waits watch, and the destructor joins
 * the thread.
 */
#include "announcement_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapters.h"
#include "common/udp_socket.h"

namespace tolvane {

namespace {

constexpr int kPingRounds = 10;
constexpr int kPingAttempts = 3;
constexpr int kPingDataSize = 32;
constexpr fleetdesk::Millis kResendWait{300};

}  // namespace

std::optional<Announcement> ParseAnnouncement(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != kAnnouncementSize) {
        return std::nullopt;
    }
    if (datagram[0] == 0xFF && datagram[1] == 0xFF && datagram[2] == 0xFF && datagram[3] == 0xFF) {
        return std::nullopt;
    }
    Announcement a;
    std::memcpy(a.mac.data(), datagram.data() + kAnnouncementMac, a.mac.size());
    std::memcpy(a.ip.data(), datagram.data() + kAnnouncementIp, a.ip.size());
    const auto* name = reinterpret_cast<const char*>(datagram.data() + kAnnouncementName);
    const std::size_t room = kAnnouncementSize - kAnnouncementName;
    // A name that fills its whole space has no terminator, so the search is bounded by the room
    // left: 82 - 18 = 64 bytes.
    a.name.assign(name, strnlen(name, room));
    return a;
}

std::array<std::uint8_t, kAnnouncementSize> AnnouncementReply(
    std::span<const std::uint8_t, kAnnouncementSize> announcement, std::uint32_t local_address) {
    std::array<std::uint8_t, kAnnouncementSize> reply{};
    std::memcpy(reply.data(), announcement.data(), reply.size());
    reply[kAnnouncementIp + 0] = static_cast<std::uint8_t>(local_address >> 24);
    reply[kAnnouncementIp + 1] = static_cast<std::uint8_t>(local_address >> 16);
    reply[kAnnouncementIp + 2] = static_cast<std::uint8_t>(local_address >> 8);
    reply[kAnnouncementIp + 3] = static_cast<std::uint8_t>(local_address);
    return reply;
}

std::optional<ListeningNetwork> ReadListeningNetwork(std::uint32_t local_address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    ListeningNetwork network;
    network.local = local_address;
    bool found = false;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const std::uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        // Collected before the match test, and the walk goes on after a match, since
        // IsUnitAddressOn needs the PC's addresses on the other interfaces too.
        network.own.push_back(address);
        // An entry without a netmask does not count as found: a mask left at zero would make
        // IsUnitAddressOn treat other networks as this segment.
        if (address == local_address && !found && it->ifa_netmask != nullptr) {
            network.netmask =
                ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
            found = true;
        }
    }
    freeifaddrs(list);
    if (!found) {
        return std::nullopt;
    }
    return network;
}

bool IsUnitAddressOn(std::uint32_t unit, const ListeningNetwork& network) {
    const std::uint8_t first = static_cast<std::uint8_t>(unit >> 24);
    if (first == 0 || first == 127 || first >= 224) {
        // "This network", loopback, multicast, reserved and the limited
        // broadcast address.
        return false;
    }
    const std::uint32_t mask = network.netmask;
    if ((unit & mask) != (network.local & mask)) {
        return false;  // off the adapter's segment: no host route to it
    }
    // With room for hosts (at most /30) the first and last address of the
    // network are the network itself and its broadcast address.
    const std::uint32_t host = unit & ~mask;
    // With a /24 mask ~mask is 255, so hosts 0 and 255 are refused. A /31 leaves ~mask at 1, where
    // both addresses can belong to hosts, and a /32 leaves 0, so neither has addresses to set
    // aside.
    if (~mask >= 3 && (host == 0 || host == ~mask)) {
        return false;
    }
    for (const std::uint32_t own : network.own) {
        if (unit == own) {
            return false;
        }
    }
    return unit != network.local;
}

std::string MacTextOf(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string IpTextOf(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

void DetectionFlag::Reset() {
    std::lock_guard lock(mutex_);
    detected_ = false;
    // The callback runs with the mutex held, here and in the two methods below, which keeps flag
    // and text in step. It must not call back into this object, because the mutex is not
    // recursive.
    if (status_line_) {
        status_line_({});
    }
}

void DetectionFlag::Ignore(const std::array<std::uint8_t, 6>& mac) {
    std::lock_guard lock(mutex_);
    if (status_line_) {
        status_line_("Ignoring a packet from " + MacTextOf(mac));
    }
}

bool DetectionFlag::Claim(const std::array<std::uint8_t, 6>& mac) {
    std::lock_guard lock(mutex_);
    // Test and set share one lock, so of two listeners that get here at the same moment one gets
    // true. The flag then stays set until Reset, even when the pings that follow fail.
    if (detected_) {
        if (status_line_) {
            status_line_("Ignoring a packet from " + MacTextOf(mac));
        }
        return false;
    }
    detected_ = true;
    return true;
}

// The prefix is built from the member, not the parameter, which has been moved from by then; this
// relies on local_address_ being declared before prefix_.
MListener::MListener(ListenerServices services, std::string local_address,
                     std::size_t adapter_count)
    : services_(std::move(services)),
      local_address_(std::move(local_address)),
      prefix_(MessagePrefix(adapter_count, local_address_)) {}

MListener::~MListener() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MListener::Start() {
    // Counted before the thread runs, so a stop that follows at once waits
    // for it.
    auto scope = std::make_shared<WorkerCount::Scope>(services_.count);
    // The lambda holds the scope, so the count is not given back before Run has returned. The
    // thread uses this object throughout, which is why the destructor has to join it.
    thread_ = std::thread([this, scope] {
        Run();
        (void)scope;
    });
}

void MListener::Stop() {
    // The flag is set before the event, so a thread woken by the signal already finds it true.
    stop_ = true;
    cancel_.Signal();
}

void MListener::Run() {
    const auto local = fleetdesk::Endpoint::Parse(local_address_);
    const int listen_fd =
        local ? OpenBroadcastReceiver(local_address_, kAnnouncementPort, false) : -EINVAL;
    fleetdesk::UdpSocket sender;
    const bool sender_ok =
        local && sender.Open(fleetdesk::Endpoint{local->address, 0}, {false, true}) == 1;
    if (listen_fd < 0 || !sender_ok) {
        Log(prefix_ + " Error: Cannot create a socket.\r\n");
        if (listen_fd >= 0) {
            close(listen_fd);
        }
        return;
    }
    while (services_.log.mode() == Mode::Automatic && !stop_.load()) {
        const WaitResult wait = WaitReadable(listen_fd, cancel_, std::chrono::milliseconds(-1));
        if (wait == WaitResult::Cancelled || wait == WaitResult::Error) {
            break;
        }
        if (wait != WaitResult::Readable) {
            continue;
        }
        std::array<std::uint8_t, kAnnouncementSize> buffer{};
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC makes recvfrom return the datagram's true length although at most 82 bytes are
        // stored: a 100-byte datagram gives n = 100 and is reported as too long. Without it n
        // would be 82 and the cut datagram would pass as an announcement.
        const ssize_t n = recvfrom(listen_fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
        const char* error_name = nullptr;
        if (n < 0) {
            if (errno == ECONNRESET) {
                error_name = "WSAECONNRESET";
            } else if (errno == ECONNABORTED) {
                error_name = "WSAECONNABORTED";
            }
        } else if (static_cast<std::size_t>(n) > buffer.size()) {
            // Longer than an announcement: the datagram did not fit.
            error_name = "WSAEMSGSIZE";
        }
        if (error_name != nullptr) {
            std::lock_guard group(services_.log.lock());
            Log(prefix_ + " Error: Socket Error (" + error_name + ").\r\n");
            Log("\r\n> Listening.....\r\n");
            continue;
        }
        // The mode may have changed during the wait, so it is read again before the datagram is
        // acted on. Receive errors not named above, such as EINTR, are dropped without a message.
        if (n < 0 || services_.log.mode() != Mode::Automatic) {
            continue;
        }
        // A shorter datagram is an announcement too: what it did not fill
        // stays zero (no MAC or address bytes, an empty name).
        const auto announcement = ParseAnnouncement(buffer);
        // The whole buffer was passed, whatever n was, so the size test holds and the one reason
        // left for a refusal is a start of four 0xFF bytes.
        if (!announcement) {
            continue;
        }
        // The address inside the datagram is the unit's word only: one that
        // cannot be a unit on this adapter's segment (the PC itself,
        // loopback, a broadcast or multicast address, another network) is
        // never routed to, replied to or pinged.
        const std::uint32_t unit = (std::uint32_t{announcement->ip[0]} << 24) |
                                   (std::uint32_t{announcement->ip[1]} << 16) |
                                   (std::uint32_t{announcement->ip[2]} << 8) | announcement->ip[3];
        // Read anew for each datagram, so an address or netmask changed while listening is taken
        // into account.
        const auto network = ReadListeningNetwork(local->address);
        if (!network || !IsUnitAddressOn(unit, *network)) {
            services_.detection.Ignore(announcement->mac);
            continue;
        }
        // Claimed last: an announcement refused above must not use up the flag, or a proper one
        // after it would be ignored.
        if (!services_.detection.Claim(announcement->mac)) {
            continue;
        }
        Handle(buffer, *announcement, sender.fd());
    }
    close(listen_fd);
    ended_ = true;
}

bool MListener::SendReply(int send_fd, const std::array<std::uint8_t, kAnnouncementSize>& reply,
                          const std::string& device) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncementReplyPort);
    // The target is the address inside the announcement, not the datagram's sender.
    if (inet_pton(AF_INET, device.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    const ssize_t sent = sendto(send_fd, reply.data(), reply.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(reply.size())) {
        Log(prefix_ + " Warning: Cannot notified the server to do the 'ROUTE ADD' operation.\r\n");
        return false;
    }
    return true;
}

void MListener::Handle(const std::array<std::uint8_t, kAnnouncementSize>& packet,
                       const Announcement& announcement, int send_fd) {
    const std::string device = IpTextOf(announcement.ip);
    const auto local = fleetdesk::Endpoint::Parse(local_address_);
    const auto reply = AnnouncementReply(packet, local ? local->address : 0);
    // The messages of one detection stay together in the status box; the
    // lock is not held through the pings, so the window never waits for them.
    {
        std::lock_guard group(services_.log.lock());
        if (services_.set_device_address) {
            services_.set_device_address(device);
        }
        if (announcement.name.empty()) {
            Log(prefix_ + " IP and MAC address have been detected.");
        } else {
            Log(prefix_ + " Received an IP and a MAC address from " + ShownText(announcement.name) +
                ".\r\n");
        }
        if (services_.show_fields) {
            services_.show_fields(MacFieldsOf(announcement.mac), IpFieldsOf(announcement.ip));
        }
        SendReply(send_fd, reply, device);
        if (!services_.commands.RouteAdd(device, local_address_)) {
            Log(prefix_ + " Warning: ip not found on the system.\r\n");
        }
        services_.commands.ArpDelete(device);
        Log(prefix_ + " Testing Ping to " + device + ".\r\n");
    }
    if (services_.ping.available()) {
        bool answered = false;
        // After each round without an answer the reply goes out again, in case the unit missed the
        // earlier one, and the thread pauses before the next round. That makes up to 10 repeats
        // besides the first reply; a stop request ends the loop at the next check.
        for (int round = 0; round < kPingRounds && !stop_.load(); ++round) {
            if (services_.ping.Ping(device, kPingAttempts, kPingDataSize, &stop_)) {
                answered = true;
                break;
            }
            SendReply(send_fd, reply, device);
            services_.pacing.SleepUnless(stop_, kResendWait);
        }
        Log(prefix_ +
            (answered ? " Ping successful.\r\n" : " Warning: Ping request timed out.\r\n"));
    } else {
        Log(prefix_ + " Warning: Ping failed because the ICMP socket could not be opened.\r\n");
    }
    if (services_.set_banner) {
        services_.set_banner(2);
    }
    Log("\r\n> Listening.....\r\n");
}

}  // namespace tolvane
