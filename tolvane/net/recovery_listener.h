// Recovery mode: one MRecoveryListener per local address runs a DHCP/BOOTP
// server (port 67) that gives a unit in recovery 192.168.0.100 and its boot
// file, and a TFTP server (port 69, read requests only) that sends the boot
// images, then pings the unit until it has booted. No wx.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address_fields.h"
#include "cancel_event.h"
#include "common/pacing.h"
#include "icmp_ping.h"
#include "net_commands.h"
#include "status_log.h"
#include "tftp_packet.h"
#include "worker_count.h"

namespace tolvane {

// What the servers work with; everything outlives the servers. Callbacks are
// called on the server threads and must not block.
struct RecoveryServices {
    StatusLog& log;  // logs with mode 3
    NetCommands& commands;
    const CPing& ping;
    const fleetdesk::Pacing& pacing;
    WorkerCount& count;                  // the dialog's count of recovery threads
    std::atomic<bool>& gate;             // the recovery gate flag
    std::atomic<bool>* address_answers;  // 192.168.0.100 already answered (may be null)
    BootFolders folders;
    std::function<void(const std::string&)> status_line;
    std::function<void(const std::string& address)> set_device_address;
    std::function<void(const MacFields&, const IpFields&)> show_fields;
    std::function<void(int kind)> set_banner;
    // The diagnostic lines ("Filename:...", "Rcvd ... Msg ...").
    std::function<void(const std::string&)> diagnostic;
};

// Threads: Start, Stop and the destructor are called by the owner's thread;
// Stop also from any other thread. The recovery thread runs the TFTP
// listening socket; the DHCP/BOOTP server has a thread of its own; every read
// request is served on a thread of its own with its own transfer socket (its
// own transfer identifier, RFC 1350), which also runs the wait and the pings
// after an initrd, so one unit's transfer, error reply or boot wait never
// keeps the server from the next request. The recovery thread joins the
// transfer threads before it ends.
class MRecoveryListener {
  public:
    MRecoveryListener(RecoveryServices services, std::string local_address,
                      std::size_t adapter_count);
    // Stops and joins.
    ~MRecoveryListener();
    MRecoveryListener(const MRecoveryListener&) = delete;
    MRecoveryListener& operator=(const MRecoveryListener&) = delete;

    void Start();
    // Clears both run flags and cancels every blocking wait (the transfers'
    // included); does not wait.
    void Stop();
    const std::string& local_address() const { return local_address_; }

    // True while a file is being sent to some client.
    bool transferring() const { return sending_.load() > 0; }
    // The transfers whose data is being sent now.
    int transfers() const { return sending_.load(); }

    // At most this many clients are served at once (a transfer thread each,
    // its boot wait included); a read request beyond that is dropped, and
    // the client's retransmission is taken once a transfer has ended.
    static constexpr std::size_t kMaxTransfers = 32;
    // And at most this many of them (boot waits included) for one client
    // address; its further requests are dropped the same way.
    static constexpr std::size_t kMaxTransfersPerClient = 4;

  private:
    // One client's transfer, from its read request until its thread ends.
    struct Transfer {
        Transfer(std::uint32_t client_address, std::uint16_t client_port, std::string file_name)
            : client(client_address), port(client_port), name(std::move(file_name)) {}
        const std::uint32_t client;
        const std::uint16_t port;
        const std::string name;
        // Signalled by Stop and by the DHCP server's abort.
        CancelEvent cancel;
        // The running-transfer flag of this transfer: cleared to abort it.
        std::atomic<bool> running{true};
        // From the read request until the reply or the data has ended: a
        // retransmitted request (same client address and port, same name)
        // then starts no second transfer.
        std::atomic<bool> serving{true};
        std::atomic<bool> ended{false};  // the thread has finished its work
        std::thread thread;              // touched by the recovery thread only
    };

    void Run();
    void RunDhcp();
    void RunTftp();
    // Starts the transfer of `name` to a client unless that client (address
    // and port) is being served that name already. Recovery thread.
    void StartTransfer(const std::string& name, std::uint32_t client, std::uint16_t port);
    // Joins the transfer threads that have ended (all of them with `all`,
    // after cancelling them). Recovery thread.
    void ReapTransfers(bool all);
    void RunTransfer(Transfer& transfer);
    // The transfer proper; true when an initrd was sent completely.
    bool ServeRead(Transfer& transfer);
    void SendNotDefined(std::uint32_t client, std::uint16_t port);
    // Ends the transfers of a unit that asks for an address again: those of
    // `source` (the request's sender) and of the recovery address. True when
    // one was running.
    bool AbortTransfers(std::uint32_t source);
    void PingAfterBoot();
    void Log(const std::string& text) { services_.log.LogStatus(3, text); }
    void Diagnostic(const std::string& text);
    // The 60-second wait of a transfer, cancelled by Stop or an abort.
    fleetdesk::Millis ReceiveWait() const;

    // The recovery gate flag is set again when a transfer ends; with several
    // transfers under way it is set when the last of them (boot waits
    // included) has ended, so one client's failure does not reopen the gate
    // while another unit is being booted.
    void ReleaseGate();
    void CloseGate();
    void BeginBusy();
    void EndBusy();

    RecoveryServices services_;
    std::string local_address_;
    std::uint32_t local_value_ = 0;
    std::string prefix_;
    std::string boot_file_ = "kernel.img";  // DHCP thread only

    std::atomic<bool> tftp_run_{false};
    std::atomic<bool> dhcp_run_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> sending_{0};
    CancelEvent stop_event_;

    std::mutex transfers_mutex_;
    std::vector<std::shared_ptr<Transfer>> transfers_;  // threads not yet joined

    std::mutex gate_mutex_;
    int busy_ = 0;                  // transfers and boot waits under way
    bool release_pending_ = false;  // a transfer ended while another ran

    WorkerCount dhcp_count_;
    std::thread thread_;
    std::thread dhcp_thread_;
};

}  // namespace tolvane
