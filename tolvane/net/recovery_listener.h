// Recovery mode: one MRecoveryListener per local address runs a DHCP/BOOTP
// server (port 67) that gives a unit in recovery 192.168.0.100 and its boot
// file, and a TFTP server (port 69, read requests only) that sends the boot
// images, then pings the unit until it has booted. No wx.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

class MRecoveryListener {
  public:
    MRecoveryListener(RecoveryServices services, std::string local_address,
                      std::size_t adapter_count);
    // Stops and joins.
    ~MRecoveryListener();
    MRecoveryListener(const MRecoveryListener&) = delete;
    MRecoveryListener& operator=(const MRecoveryListener&) = delete;

    void Start();
    // Clears both run flags and cancels every blocking wait; does not wait.
    void Stop();
    const std::string& local_address() const { return local_address_; }

    // True while a file is being sent.
    bool transferring() const { return running_transfer_.load(); }

  private:
    void Run();
    void RunDhcp();
    void RunTftp();
    void ServeRead(const std::string& name, std::uint32_t client, std::uint16_t port);
    void SendNotDefined(std::uint32_t client, std::uint16_t port);
    void AbortTransfer();
    void PingAfterBoot();
    void Log(const std::string& text) { services_.log.LogStatus(3, text); }
    void Diagnostic(const std::string& text);
    // The 60-second wait of a transfer, cancelled by Stop or an abort.
    fleetdesk::Millis ReceiveWait() const;

    RecoveryServices services_;
    std::string local_address_;
    std::uint32_t local_value_ = 0;
    std::string prefix_;
    std::string boot_file_ = "kernel.img";

    std::atomic<bool> tftp_run_{false};
    std::atomic<bool> dhcp_run_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> running_transfer_{false};
    CancelEvent stop_event_;
    // Signalled by the DHCP server to abort a transfer; replaced per transfer.
    std::mutex transfer_mutex_;
    std::shared_ptr<CancelEvent> transfer_cancel_;
    WorkerCount dhcp_count_;
    std::thread thread_;
    std::thread dhcp_thread_;
};

}  // namespace tolvane
