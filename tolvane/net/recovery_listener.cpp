/*
 * Answers the DHCP/BOOTP requests of units with a matching hardware address and serves them boot
 * images over TFTP. Run first pings the recovery address, then runs the DHCP loop on a second
 * thread and the TFTP loop on its own. Each accepted read request gets a Transfer with its own
 * thread and socket, and a completed initrd image leads on to PingAfterBoot. The loops and
 * transfers share the gate, guarded by gate_mutex_, and the list transfers_, guarded by
 * transfers_mutex_. Stop signals all of them, and the destructor waits for them.
 */
#include "recovery_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "adapters.h"
#include "common/udp_socket.h"
#include "dhcp_packet.h"

namespace tolvane {

namespace {

using std::chrono::milliseconds;

// The waits here are unscaled; services_.pacing scales them where they are used.
constexpr fleetdesk::Millis kAckWait{60000};
constexpr fleetdesk::Millis kTooShortPause{100};
constexpr fleetdesk::Millis kAbortPause{100};
constexpr fleetdesk::Millis kBootWait{15000};
constexpr fleetdesk::Millis kPingPause{600};
// With kPingPause between rounds the pauses alone add up to 30 * 600 ms = 18 s, to which the time
// of the pings is added.
constexpr int kBootPingRounds = 30;
// A block goes out once more after a time-out without its acknowledge; the
// next time-out abandons the transfer.
constexpr int kResendsPerBlock = 1;

const std::string kListening = "\r\n> Listening.....\r\n";

// Takes address and port in host byte order and converts both. The callers convert received
// addresses back with ntohl and ntohs before they keep or compare them.
sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// True when the whole datagram was handed to the system, which says nothing about its arrival.
bool SendTo(int fd, std::span<const std::uint8_t> data, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in to = SocketAddress(address, port);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
}

std::string Hex(long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
    return text;
}

std::string Dotted(std::uint32_t address) {
    return fleetdesk::Endpoint{address, 0}.AddressText();
}

// The host name a request's sname must match: cut at the first "." and at
// 63 characters.
std::string ServerName() {
    // Without a readable host name the fixed name stands in. When there is no "." find gives npos
    // and the whole name is kept; "lab.local" becomes "lab".
    std::string name = ReadHostName().value_or("LocalDhcpServer");
    name = name.substr(0, name.find('.'));
    if (name.size() > 63) {
        name.resize(63);
    }
    return name;
}

// Group i starts at character i * 3, so i = 1 takes characters 3 and 4 of "00-1A-2B". A text too
// short for a group yields "00" there.
MacFields MacFieldsOfText(const std::string& mac_text) {
    MacFields fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i] = mac_text.size() >= i * 3 + 2 ? mac_text.substr(i * 3, 2) : "00";
    }
    return fields;
}

}  // namespace

// Members are initialised in the order of their declaration, and prefix_ reads local_address_
// after the argument was moved into it, so local_address_ must be declared before prefix_. If the
// address cannot be parsed, local_value_ keeps its initial value.
MRecoveryListener::MRecoveryListener(RecoveryServices services, std::string local_address,
                                     std::size_t adapter_count)
    : services_(std::move(services)),
      local_address_(std::move(local_address)),
      prefix_(MessagePrefix(adapter_count, local_address_)) {
    if (const auto e = fleetdesk::Endpoint::Parse(local_address_)) {
        local_value_ = e->address;
    }
}

// The thread uses `this`, so it must be joined before the members go away.
MRecoveryListener::~MRecoveryListener() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MRecoveryListener::Start() {
    // Counted before the thread exists, so a wait on the count right after Start does not miss it.
    // The copy in the lambda holds the count up until the thread is done.
    auto scope = std::make_shared<WorkerCount::Scope>(services_.count);
    thread_ = std::thread([this, scope] {
        Run();
        (void)scope;
    });
}

// Asks every part to end but waits for none. The flags are set before the event is signalled, so a
// loop woken by it finds its flag already cleared. stopped_ is set before transfers_mutex_ is
// taken: a transfer being started is either in the list and cancelled here, or StartTransfer sees
// stopped_ and refuses it.
void MRecoveryListener::Stop() {
    stopped_ = true;
    tftp_run_ = false;
    dhcp_run_ = false;
    stop_event_.Signal();
    std::lock_guard lock(transfers_mutex_);
    for (const auto& transfer : transfers_) {
        transfer->cancel.Signal();
    }
}

void MRecoveryListener::Diagnostic(const std::string& text) {
    if (services_.diagnostic) {
        services_.diagnostic(text);
    }
}

fleetdesk::Millis MRecoveryListener::ReceiveWait() const {
    return services_.pacing.Scaled(kAckWait);
}

// Opens the gate now, or leaves that to the last running transfer. Called from a transfer thread
// it defers, because that thread's own count is still in busy_. Example: with two transfers, A
// fails and sets release_pending_, A's EndBusy lowers busy_ to 1, and B's EndBusy reaches 0 and
// opens the gate.
void MRecoveryListener::ReleaseGate() {
    std::lock_guard lock(gate_mutex_);
    if (busy_ == 0) {
        services_.gate = true;
    } else {
        release_pending_ = true;
    }
}

// Also withdraws a release that is still pending; otherwise a transfer ending later would open the
// gate in the middle of the new boot.
void MRecoveryListener::CloseGate() {
    std::lock_guard lock(gate_mutex_);
    release_pending_ = false;
    services_.gate = false;
}

// Must be paired with one EndBusy; a missing one would keep every later release pending.
void MRecoveryListener::BeginBusy() {
    std::lock_guard lock(gate_mutex_);
    ++busy_;
}

void MRecoveryListener::EndBusy() {
    std::lock_guard lock(gate_mutex_);
    if (--busy_ == 0 && release_pending_) {
        release_pending_ = false;
        services_.gate = true;
    }
}

void MRecoveryListener::Run() {
    // If some machine already answers at the address to be handed out, neither server starts, as
    // two machines would then share it.
    if (services_.ping.Ping(kRecoveryAddress, 1, 96, &stopped_)) {
        Log(prefix_ + " IP: 192.168.0.100 already exist.");
        if (services_.address_answers) {
            *services_.address_answers = true;
        }
        return;
    }
    if (services_.address_answers) {
        *services_.address_answers = false;
    }
    // Stop may have come during the ping; the servers are then not started.
    if (stopped_.load()) {
        return;
    }
    tftp_run_ = true;
    dhcp_run_ = true;
    {
        auto scope = std::make_shared<WorkerCount::Scope>(dhcp_count_);
        dhcp_thread_ = std::thread([this, scope] {
            RunDhcp();
            (void)scope;
        });
    }
    RunTftp();
    // The DHCP thread works on members of this object, so Run does not return before it is done.
    // If the TFTP socket could not be opened, Run waits here while DHCP goes on until Stop.
    dhcp_count_.WaitUntilZero(services_.pacing);
    dhcp_thread_.join();
}

// ---- DHCP/BOOTP ----

bool MRecoveryListener::AbortTransfers(std::uint32_t source) {
    bool aborted = false;
    {
        std::lock_guard lock(transfers_mutex_);
        for (const auto& transfer : transfers_) {
            const bool of_unit = transfer->client == kRecoveryAddressValue ||
                                 (source != 0 && transfer->client == source);
            // `serving` leaves out a transfer that has already reached the ping phase. The
            // exchange clears `running` and tells whether it was still set, so a transfer is
            // cancelled once even if the unit repeats its request.
            if (of_unit && transfer->serving.load() && transfer->running.exchange(false)) {
                transfer->cancel.Signal();
                aborted = true;
            }
        }
    }
    // The pause gives the cancelled threads time to leave. It comes after the lock is released, so
    // the TFTP loop can use the list meanwhile.
    if (aborted) {
        services_.pacing.SleepUnless(stopped_, kAbortPause);
    }
    return aborted;
}

void MRecoveryListener::RunDhcp() {
    boot_file_ = "kernel.img";
    // Exclusive: a second DHCP server on this segment (another copy of the
    // tool included) makes the bind fail and is reported, instead of both
    // answering every request.
    const int fd = OpenBroadcastReceiver(local_address_, kDhcpServerPort, true, PortUse::Exclusive);
    if (fd < 0) {
        std::lock_guard group(services_.log.lock());
        // A failed open is reported as a negated errno value. These codes fit a port or address
        // that could not be taken, hence the hint at another DHCP service.
        if (fd == -EACCES || fd == -EPERM || fd == -EADDRINUSE || fd == -EINVAL ||
            fd == -EADDRNOTAVAIL) {
            Log(prefix_ + " Error: Can't create dhcp socket.\r\n");
            Log("A DHCP server service may be runing on this PC.\n");
            Log("Please disable the service and try again.\n");
        } else {
            Log(prefix_ + " Warning: Can't set broadcast option.\r\n");
        }
        services_.gate = true;
        return;
    }
    const std::string oui = VendorOuiText();
    std::array<std::uint8_t, kDhcpBufferSize> buffer{};
    while (dhcp_run_.load()) {
        // Waits without a time limit; Stop ends the wait through stop_event_.
        const WaitResult wait = WaitReadable(fd, stop_event_, milliseconds(-1));
        if (wait == WaitResult::Cancelled || !dhcp_run_.load()) {
            break;
        }
        // Cleared for each packet, so that a short request is not read together with the rest of a
        // longer one before it.
        buffer.fill(0);
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = wait == WaitResult::Readable
                              ? recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &from_size)
                              : -1;
        // With MSG_TRUNC recvfrom returns the real length of the datagram even if it did not fit,
        // so a value above the buffer size marks a packet that was cut off. It is dropped like a
        // failed read.
        if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) {
            if (!dhcp_run_.load()) {
                break;
            }
            std::lock_guard group(services_.log.lock());
            Log(prefix_ + " Warning: Received dhcp package error.\r\n");
            Log(kListening);
            continue;
        }
        const auto length = static_cast<std::size_t>(n);
        if (length < kDhcpMinimumSize) {
            {
                std::lock_guard group(services_.log.lock());
                Log(prefix_ + " Warning: Received dhcp package is too short.\r\n");
                Log(kListening);
            }
            services_.pacing.SleepUnless(stopped_, kTooShortPause);
            continue;
        }
        // sname and file always end within their fields.
        buffer[kDhcpSname + 63] = 0;
        buffer[kDhcpFile + 127] = 0;
        const DhcpRequest request = ReadDhcpRequest(std::span(buffer.data(), length));
        const std::uint32_t source = ntohl(from.sin_addr.s_addr);
        const std::uint16_t source_port = ntohs(from.sin_port);
        // A request that names a server is meant for that one alone; an empty sname addresses any
        // server.
        if (!request.sname.empty() && request.sname != ServerName()) {
            Diagnostic("Packet addressed to " + ShownText(request.sname));
            continue;
        }
        // In BOOTP op 1 is a request from a client; replies of other servers carry 2 and are
        // passed over.
        if (request.op != 1) {
            Diagnostic(std::to_string(gettid()) + " Request " + std::to_string(request.op) +
                       " not processed");
            continue;
        }
        Diagnostic(std::string("Rcvd ") + DhcpMessageName(request.message_type) + " Msg for IP " +
                   Dotted(request.yiaddr) + ", Mac " + request.mac_text + " \n\r");
        // The first eight characters are the first three bytes with their dashes, as in
        // "00-1A-2B". Devices with another prefix get no reply, so ordinary machines on the
        // segment are left to their own DHCP server.
        if (request.mac_text.substr(0, 8) != oui) {
            if (services_.status_line) {
                services_.status_line("Ignoring a packet from " + request.mac_text);
            }
            continue;
        }
        if (services_.status_line) {
            services_.status_line({});
        }
        // boot_file_ keeps the last choice: a request without a host name is answered with the
        // file chosen by an earlier one, or with "kernel.img" if there was none.
        if (request.host_name) {
            boot_file_ = BootFileForHost(*request.host_name);
            Log(boot_file_ == "kernel-pxa.img" ? "Intel Found!" : "Motorolla Found!");
        }
        int reply_type = 0;
        // A plain BOOTP request has no message type of DHCP and is answered like a discover. Any
        // other type, such as a release, gets no reply.
        if (request.message_type == kBootp || request.message_type == kDiscover) {
            reply_type = kOffer;
        } else if (request.message_type == kRequest) {
            reply_type = kAck;
        } else {
            continue;
        }
        // The reply is built in the buffer that holds the request. What is needed later (MAC text,
        // source address and port) was copied out before.
        BuildDhcpReply(buffer, reply_type, local_value_, boot_file_);

        if (reply_type == kOffer) {
            std::lock_guard group(services_.log.lock());
            Log(prefix_ + " Received IP address request from " + request.mac_text + ".\r\n");
        }
        // A unit that asks again has restarted: its transfer is over. The
        // transfers of other clients go on.
        AbortTransfers(source == 0xFFFFFFFF ? 0 : source);
        // Held until the reply is sent and logged, so these lines do not mix with other groups
        // written under the same lock. The route and neighbour commands run under it too, so code
        // that holds their lock must not wait for the log's.
        std::lock_guard group(services_.log.lock());
        if (reply_type == kAck) {
            // From the acknowledge on the unit is expected to fetch its images; the gate stays
            // closed until ReleaseGate. The old host route is removed before the new one is set
            // over this listener's local address.
            CloseGate();
            services_.commands.RouteDelete(kRecoveryAddress);
            if (!services_.commands.RouteAdd(kRecoveryAddress, local_address_)) {
                Log(prefix_ + " Warning: ip not found on the system.\r\n");
            }
        }
        bool sent = false;
        if (source != 0 && source != 0xFFFFFFFF) {
            // The old entry goes first, so that the recovery address is tied to the hardware
            // address of this unit and not to that of one served before.
            services_.commands.ArpDelete(kRecoveryAddress);
            services_.commands.ArpAdd(kRecoveryAddress, request.mac_text, local_address_);
            sent = SendTo(fd, std::span(buffer.data(), kDhcpReplySize), source, source_port);
        } else {
            sent =
                SendTo(fd, std::span(buffer.data(), kDhcpReplySize), INADDR_BROADCAST, source_port);
        }
        if (!sent) {
            Log(prefix_ + " Error: Sending dhcp package error.\r\n");
            Log(kListening);
        } else if (reply_type == kAck) {
            Log(prefix_ + " Successfully assigned the new address\r\n");
            Log(">     MAC: " + request.mac_text + "\r\n");
            Log(std::string(">     IP: ") + kRecoveryAddress + "\r\n");
            if (services_.set_banner) {
                services_.set_banner(1);
            }
            if (services_.show_fields) {
                services_.show_fields(MacFieldsOfText(request.mac_text),
                                      IpFields{"192", "168", "0", "100"});
            }
        } else {
            Diagnostic("Thread 0x" + Hex(gettid()) + ": send " + std::to_string(kDhcpReplySize) +
                       " bytes \n\r");
            Log(prefix_ + " Assigning IP address...\r\n");
        }
    }
    close(fd);
}

// ---- TFTP ----

void MRecoveryListener::RunTftp() {
    fleetdesk::UdpSocket socket;
    // No SO_REUSEADDR: a second server on this address must fail to bind
    // rather than share the read requests.
    fleetdesk::UdpOptions exclusive;
    exclusive.reuse_address = false;
    // No transfer can be running yet, since they are started by the loop below; so the gate is
    // opened directly and not through ReleaseGate.
    if (socket.Open(fleetdesk::Endpoint{local_value_, kTftpPort}, exclusive) != 1) {
        Log(prefix_ + " Error: Can't create tftp socket1.\r\n");
        services_.gate = true;
        return;
    }
    std::array<std::uint8_t, kTftpDatagram> buffer{};
    while (tftp_run_.load()) {
        const WaitResult wait = WaitReadable(socket.fd(), stop_event_, milliseconds(-1));
        if (wait == WaitResult::Cancelled || !tftp_run_.load()) {
            break;
        }
        buffer.fill(0);
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = wait == WaitResult::Readable
                              ? recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_size)
                              : -1;
        // Finished transfer threads are joined when the next datagram arrives, before
        // StartTransfer counts the places in use.
        ReapTransfers(false);
        if (n < 0) {
            if (!tftp_run_.load()) {
                break;
            }
            {
                std::lock_guard group(services_.log.lock());
                Log(prefix_ + " Error: Received tftp package error.\r\n");
                Log(kListening);
            }
            ReleaseGate();
            continue;
        }
        const TftpRequest request =
            ReadTftpRequest(std::span(buffer.data(), static_cast<std::size_t>(n)));
        const std::uint32_t client = ntohl(from.sin_addr.s_addr);
        const std::uint16_t port = ntohs(from.sin_port);
        // A read request without a readable file name is dropped without an answer. Every other
        // opcode, write requests included, is refused with an error packet.
        if (request.opcode == kTftpRrq) {
            if (request.file_name) {
                Diagnostic("Filename:" + ShownText(*request.file_name) + "\n");
                Diagnostic("Mode:" + ShownText(request.mode) + "\n");
                StartTransfer(*request.file_name, client, port);
            }
        } else {
            SendNotDefined(client, port);
        }
    }
    // The transfer threads use this object, so all of them are cancelled and joined before the
    // loop's thread goes on.
    ReapTransfers(true);
}

void MRecoveryListener::StartTransfer(const std::string& name, std::uint32_t client,
                                      std::uint16_t port) {
    std::lock_guard lock(transfers_mutex_);
    for (const auto& transfer : transfers_) {
        if (transfer->client == client && transfer->port == port && transfer->name == name &&
            transfer->serving.load()) {
            // The client's retransmission of a request being served: the
            // data (or the error) is on its way from the transfer socket.
            // (Another name from the same port is a new request: the client
            // has left the old transfer, which ends when the client refuses
            // its next block or stays silent.)
            return;
        }
    }
    // Refused without a reply: when the client repeats its request, a place may have become free.
    if (transfers_.size() >= kMaxTransfers || stopped_.load()) {
        return;
    }
    // One client address holds a few transfers at most (a unit fetches its
    // images one after the other), so requests from many ports of one
    // address cannot take the places of other units.
    std::size_t of_client = 0;
    for (const auto& transfer : transfers_) {
        // A transfer in its ping phase has not ended and still counts for its client.
        of_client += transfer->client == client && !transfer->ended.load() ? 1 : 0;
    }
    if (of_client >= kMaxTransfersPerClient) {
        return;
    }
    // Shared between the list and the thread, so it stays alive for whichever lets go last.
    // transfers_mutex_ is held until the thread is stored and listed, so ReapTransfers cannot meet
    // a half-built transfer.
    auto transfer = std::make_shared<Transfer>(client, port, name);
    // Counted before the thread starts, so the gate cannot open between the two steps.
    BeginBusy();
    transfer->thread = std::thread([this, transfer] {
        RunTransfer(*transfer);
        // The order matters: once `ended` is set the transfer may be reaped, and by then its share
        // of busy_ is gone.
        EndBusy();
        transfer->ended = true;
    });
    transfers_.push_back(std::move(transfer));
}

// Takes the transfers out of the list under the lock and joins them after releasing it. A join can
// last as long as a transfer or its ping phase, and Stop and AbortTransfers need the lock
// meanwhile.
void MRecoveryListener::ReapTransfers(bool all) {
    std::vector<std::shared_ptr<Transfer>> done;
    {
        std::lock_guard lock(transfers_mutex_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (all) {
                (*it)->cancel.Signal();
            }
            if (all || (*it)->ended.load()) {
                done.push_back(std::move(*it));
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& transfer : done) {
        transfer->thread.join();
    }
}

void MRecoveryListener::RunTransfer(Transfer& transfer) {
    const bool booting = ServeRead(transfer);
    // Cleared before the pings start: from here on a repeated request counts as new, and
    // AbortTransfers leaves this thread alone.
    transfer.serving = false;
    if (booting) {
        PingAfterBoot();
    }
}

void MRecoveryListener::SendNotDefined(std::uint32_t client, std::uint16_t port) {
    fleetdesk::UdpSocket reply;
    // Port 0 lets the system choose a free port, so the answer does not come from the listening
    // socket.
    if (reply.Open(fleetdesk::Endpoint{local_value_, 0}) != 1) {
        std::lock_guard group(services_.log.lock());
        Log(prefix_ + " Error: Can't create tftp socket.\r\n");
        Log(kListening);
        return;
    }
    if (!SendTo(reply.fd(), TftpErrorPacket(0, "Command not defined"), client, port)) {
        std::lock_guard group(services_.log.lock());
        Log(prefix_ + " Error: Can't send a tftp reply packet.\r\n");
        Log(kListening);
    }
    // An error packet ends the exchange (RFC 1350): nothing is awaited.
}

// Sends one file block by block, each sent after the one before was acknowledged. True means that
// an image whose name begins with "initrd" was delivered in full, which tells RunTransfer to wait
// for the unit's restart.
bool MRecoveryListener::ServeRead(Transfer& transfer) {
    const std::string& name = transfer.name;
    // The requested name as the status box shows it.
    const std::string shown = ShownText(name);
    const std::uint32_t client = transfer.client;
    const std::uint16_t port = transfer.port;
    std::optional<BootSource> source = OpenBootSource(name, services_.folders);
    {
        std::lock_guard group(services_.log.lock());
        Log(prefix_ + " Received a request of '" + shown + "' from " + Dotted(client) + ".\r\n");
    }
    // Each transfer has a port of its own, as TFTP expects, so the acknowledges of parallel
    // transfers do not reach each other's sockets.
    fleetdesk::UdpSocket socket;
    if (socket.Open(fleetdesk::Endpoint{local_value_, 0}) != 1) {
        {
            std::lock_guard group(services_.log.lock());
            Log(prefix_ + " Error: Can't create tftp socket.\r\n");
            Log(kListening);
        }
        ReleaseGate();
        return false;
    }
    if (!source) {
        const bool sent = SendTo(socket.fd(), TftpErrorPacket(1, "File not found"), client, port);
        {
            std::lock_guard group(services_.log.lock());
            Log(prefix_ + " Error: File not found.\r\n");
            Log("> \t'" + shown + "' must be in the same location as the boot images (" +
                services_.folders.image_folder.string() + ")\r\n");
            if (!sent) {
                Log(prefix_ + " Error: Cannot send a tftp reply packet.\r\n");
            }
            // The error packet ends the exchange (RFC 1350): nothing is
            // awaited.
            Log(kListening);
        }
        ReleaseGate();
        return false;
    }
    // Counts this transfer in sending_ for as long as the function runs; the destructor lowers the
    // count on each way out.
    struct Sending {
        explicit Sending(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
        ~Sending() { count_.fetch_sub(1); }
        std::atomic<int>& count_;
    } sending(sending_);
    Log(prefix_ + " " + shown + " being transfered...\r\n");

    std::uint16_t block = 0;
    bool resend = false;
    int resends = 0;  // of the current block
    bool finished = false;
    bool complete = false;
    std::array<std::uint8_t, kTftpBlock> data{};
    std::size_t data_size = 0;
    std::array<std::uint8_t, kTftpDatagram> answer{};
    while (!finished && transfer.running.load()) {
        // On a resend the block number and the data stay as they are, so the same packet goes out
        // again. Numbering starts at 1, because block is raised before the first packet.
        if (!resend) {
            ++block;
            const long n = source->Read(data);
            data_size = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (!SendTo(socket.fd(), TftpDataPacket(block, std::span(data.data(), data_size)), client,
                    port)) {
            Log(prefix_ + " Error: Can't send a tftp reply packet.\r\n");
            break;
        }
        // Up to 60 s for the acknowledge of this block from the client. What
        // else arrives is dropped without an answer and without moving the
        // deadline: datagrams of other addresses or ports, and above all an
        // older or repeated acknowledge - answering that with the block again
        // would double every packet from then on (the duplicate-acknowledge
        // fault RFC 1350 warns of) and let a client that keeps acknowledging
        // an old block hold the transfer for ever. Only the time-out sends a
        // block again.
        const auto deadline = std::chrono::steady_clock::now() + ReceiveWait();
        enum class Got { Ack, ClientError, TimedOut, Error } got = Got::TimedOut;
        for (;;) {
            // The cast drops fractions, so less than a millisecond left counts as timed out.
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                got = Got::TimedOut;
                break;
            }
            const WaitResult wait = WaitReadable(socket.fd(), transfer.cancel, left);
            if (wait == WaitResult::TimedOut) {
                got = Got::TimedOut;
                break;
            }
            // A cancelled wait lands here as well, so a transfer ended by Stop or AbortTransfers
            // takes the Error path below.
            if (wait != WaitResult::Readable) {
                got = Got::Error;
                break;
            }
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = recvfrom(socket.fd(), answer.data(), answer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0) {
                got = Got::Error;
                break;
            }
            if (ntohl(from.sin_addr.s_addr) != client || ntohs(from.sin_port) != port) {
                continue;
            }
            const auto received = std::span(answer.data(), static_cast<std::size_t>(n));
            if (const auto ack = ReadTftpAck(received); ack && *ack >= block) {
                got = Got::Ack;
                break;
            }
            if (IsTftpError(received)) {
                got = Got::ClientError;
                break;
            }
        }
        if (got == Got::TimedOut) {
            Diagnostic("Tick :Receive ACK Timeout!\n");
            // Example: block 5 gets no acknowledge within 60 s and is sent again with resends = 1;
            // after another 60 s, 1 >= 1 abandons the transfer, about 120 s after the first
            // attempt at normal pacing.
            if (resends >= kResendsPerBlock) {
                {
                    std::lock_guard group(services_.log.lock());
                    Log(prefix_ + " Error: File transfer failed (no response from client).\r\n");
                    Log(kListening);
                }
                ReleaseGate();
                break;
            }
            resend = true;
            ++resends;
        } else if (got == Got::Error) {
            {
                std::lock_guard group(services_.log.lock());
                Log(prefix_ + " Error: File transfer failed (socket error).\r\n");
                Log(kListening);
            }
            ReleaseGate();
            break;
        } else if (got == Got::ClientError) {
            // The client gave up (RFC 1350: an error packet ends the
            // transfer); sending the block again would only be refused.
            {
                std::lock_guard group(services_.log.lock());
                Log(prefix_ + " Error: File transfer failed (aborted by client).\r\n");
                Log(kListening);
            }
            ReleaseGate();
            break;
        } else {
            resend = false;
            resends = 0;
            // A block shorter than kTftpBlock tells the client that the file is over. A file of
            // exactly two full blocks therefore needs an empty third one, and the transfer counts
            // as complete once that is acknowledged.
            if (data_size < kTftpBlock) {
                finished = true;
                complete = true;
            }
        }
    }
    if (complete) {
        Log(prefix_ + " File transfer completed.\r\n");
        // Matches at the start of the name: "initrd.img" counts, "old-initrd" does not. After any
        // other image the gate is left closed, as the unit is expected to ask for the next one.
        return name.rfind("initrd", 0) == 0;
    }
    return false;
}

// Runs on the transfer's thread, so busy_ stays above 0 and the gate stays closed for the whole
// wait.
void MRecoveryListener::PingAfterBoot() {
    Log(prefix_ + " Please wait for the system to restart 10 seconds ");
    services_.pacing.SleepUnless(stopped_, kBootWait);
    Log("\r\n");
    Log(prefix_ + " Testing Ping to " + kRecoveryAddress + ". Please wait.....\r\n");
    if (services_.ping.available()) {
        bool answered = false;
        for (int round = 0; round < kBootPingRounds && !stopped_.load(); ++round) {
            // Repeated in each round, which puts the route back if it was lost while the unit
            // restarted. RouteAdd replaces an existing route, so the repetition does no harm.
            if (!services_.commands.RouteAdd(kRecoveryAddress, local_address_)) {
                Log(prefix_ + " Warning: ip not found on the system.\r\n");
            }
            if (services_.ping.Ping(kRecoveryAddress, 3, 32, &stopped_)) {
                Log(prefix_ + " Ping successful.\r\n");
                answered = true;
                break;
            }
            services_.pacing.SleepUnless(stopped_, kPingPause);
        }
        if (!answered) {
            Log(prefix_ + " Warning: Ping request time out.\r\n");
        }
    } else {
        Log(prefix_ + " Warning: Ping failed because the ICMP socket could not be opened.\r\n");
    }
    // Done whether or not the unit answered; the missing answer is told by the warning alone.
    if (services_.set_device_address) {
        services_.set_device_address(kRecoveryAddress);
    }
    if (services_.set_banner) {
        services_.set_banner(2);
    }
    Log(kListening);
    // This thread still counts as busy, so the release is noted here and takes effect in EndBusy,
    // once no other transfer is running.
    ReleaseGate();
}

}  // namespace tolvane
