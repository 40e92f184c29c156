// The orchestration of the tool's modes: which workers run in each mode, and
// starting and stopping them on a mode change, on an adapter change and on
// Exit. It owns the mode (the status box's atomic byte), the thread counts
// and stop flags of every kind of worker, the network watcher, the banner
// state and the device address; the dialog keeps only its controls and asks
// this class to run each mode change. No wx.
//
// Threads: the operations (Begin, ChangeMode, RestartForAdapters,
// StartAssignment, StartUpgrade, Shutdown) are made by one driving thread
// (the dialog's GUI thread), except Shutdown, which any thread may call: it
// waits for an operation under way and then stops whatever that operation
// started, so a stop that arrives while workers are being started is not
// lost. Workers call only the thread-safe members (LogStatus through the
// status log, SetBanner, set_device_address) and the callbacks of
// ModeServices, never an operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters.h"
#include "address_fields.h"
#include "announcement_listener.h"
#include "banner_state.h"
#include "common/pacing.h"
#include "firmware_upgrade.h"
#include "icmp_ping.h"
#include "manual_assignment.h"
#include "mode_machine.h"
#include "net_commands.h"
#include "network_watcher.h"
#include "status_log.h"
#include "tftp_packet.h"
#include "worker_count.h"

namespace tolvane {

// The workers of a mode on one local address: an announcement listener in
// automatic mode, the DHCP/BOOTP and TFTP servers in recovery mode.
class ModeWorker {
  public:
    // Stops the worker if it still runs and joins its threads.
    virtual ~ModeWorker() = default;
    // Starts the threads; the worker holds a scope of its mode's WorkerCount
    // from before its thread runs until the thread has ended.
    virtual void Start() = 0;
    // Cancels the worker's blocking calls; does not wait. A Stop that comes
    // before the thread has got going still ends it.
    virtual void Stop() = 0;
};

// The control side of a mode change: the parts of the steps that touch only
// controls. Called on the driving thread, inside the operation.
class ModeView {
  public:
    virtual ~ModeView() = default;
    // The control part of `step` of a change out of `from` (StartAutomatic,
    // StartRecovery, ManualSetup, HideFirmwareControls, IpFieldsToSpace and
    // EnterFirmwareMode have one). Runs before the controller's own part of
    // the step.
    virtual void ShowStep(ModeStep step, Mode from) = 0;
    // The four mode buttons, disabled while a change runs.
    virtual void EnableModeButtons(bool enable) = 0;
};

// What the controller works with; everything outlives it.
struct ModeServices {
    const fleetdesk::Pacing* pacing = &fleetdesk::Pacing::Production();
    // The real listeners, servers and manual assignment use these.
    const CPing* ping = nullptr;
    NetCommands* commands = nullptr;
    BootFolders boot_folders;
    // Called on worker threads; must not block (the dialog posts itself a
    // call from here).
    std::function<void(const std::string& text)> status_line;
    // The fields of a unit that a worker of `mode` found.
    std::function<void(Mode mode, const MacFields&, const IpFields&)> show_fields;
    // The recovery servers' diagnostic lines.
    std::function<void(const std::string& text)> diagnostic;
    // Hands a call to the driving thread (the restart after an adapter
    // change is an operation). Empty: such restarts are not made.
    std::function<void(std::function<void()>)> post;
    // The local addresses and host name that a fresh start of automatic or
    // recovery mode lists (empty: the machine's own).
    std::function<std::optional<std::vector<std::string>>()> read_addresses;
    std::function<std::optional<std::string>()> read_host_name;
    // The workers of `mode` (Automatic or Recovery) on one address (empty:
    // the real listener and servers). The worker must hold `count` while it
    // runs.
    std::function<std::unique_ptr<ModeWorker>(Mode mode, const std::string& address,
                                              std::size_t adapter_count, WorkerCount& count)>
        make_worker;
    // Makes the firmware upgrade when the mode is first entered.
    std::function<std::unique_ptr<FirmwareUpgrade>()> make_upgrade;
    // Runs one manual assignment on the assignment thread (empty: the real
    // sequence with `ping`, `commands` and the status box); it must end soon
    // after `stop` is set.
    std::function<AssignmentResult(const MacFields&, const IpFields&,
                                   const std::atomic<bool>& stop)>
        run_assignment;
};

class ModeController {
  public:
    explicit ModeController(ModeServices services);
    // Shutdown.
    ~ModeController();
    ModeController(const ModeController&) = delete;
    ModeController& operator=(const ModeController&) = delete;

    // The start of the tool: automatic mode with its listeners, the banner's
    // instruction and the network watcher. `view` does the control parts of
    // every later change too and outlives the controller's operations.
    void Begin(ModeView& view);

    // A click on `button`: runs the steps of the transition table (the view
    // doing the control parts), with the mode buttons disabled meanwhile.
    // False when the click changes nothing (the button of the current mode,
    // every pair the table does not name, before Begin and after Shutdown).
    bool ChangeMode(ModeButton button);

    // The watcher saw the adapters of `watched` change: log it and restart
    // that mode's workers, unless the mode has changed meanwhile.
    void RestartForAdapters(Mode watched);

    // Starts a manual assignment on its own thread; false when one runs, the
    // tool is not in manual mode or has shut down. `done` is called on the
    // assignment thread unless the assignment was stopped.
    bool StartAssignment(const MacFields& mac, const IpFields& ip,
                         std::function<void(const AssignmentResult&)> done);

    // Starts the firmware upgrade (firmware mode, none running; the caller
    // has set address, password, one-page option and archive on it). After a
    // complete upgrade the device address becomes the unit's and the banner
    // links to its root page. False when it did not start.
    bool StartUpgrade();

    // Stops every worker (listeners, recovery servers, upgrade, assignment,
    // watcher) and takes back the tool's neighbour entries and routes;
    // afterwards no thread of the controller runs. Idempotent; any thread.
    void Shutdown();
    // True from the moment Shutdown was called (also while it still waits
    // for an operation under way); operations then change nothing.
    bool shut_down() const { return shutdown_requested_.load(); }

    // Thread-safe state.
    Mode mode() const { return log_.mode(); }
    StatusLog& status_log() { return log_; }
    const StatusLog& status_log() const { return log_; }
    void SetBanner(int kind) { banner_.SetBanner(kind, log_.mode()); }
    BannerState& banner() { return banner_; }
    const BannerState& banner() const { return banner_; }
    std::string device_address() const;
    void set_device_address(const std::string& address);
    DetectionFlag& detection() { return detection_; }
    AdapterList& adapters() { return adapters_; }
    NetworkWatcher& watcher() { return watcher_; }

    // The routing view's text (driving thread).
    const std::string& routing_text() const { return routing_text_; }
    void set_routing_text(std::string text) { routing_text_ = std::move(text); }

    // Thread counts.
    int listeners_running() const { return listener_count_.running(); }
    int recovery_running() const { return recovery_count_.running(); }
    int upgrade_running() const { return upgrade_ ? upgrade_->running() : 0; }
    bool assignment_running() const { return assignment_count_.running() != 0; }
    // The firmware upgrade, made when the mode is first entered (else null).
    FirmwareUpgrade* firmware_upgrade() { return upgrade_.get(); }

  private:
    void RunStep(ModeStep step, Mode from);
    void StartAuto();
    void StartListeners();
    void StopListeners();
    void StartRecoveryServers();
    void StopRecovery();
    void StopUpgrade();
    void EnterFirmwareMode(Mode from);
    std::vector<std::string> ListNics(int mode_number);
    std::unique_ptr<ModeWorker> MakeWorker(Mode mode, const std::string& address,
                                           std::size_t adapter_count, WorkerCount& count);

    ModeServices services_;
    ModeView* view_ = nullptr;
    StatusLog log_;
    BannerState banner_;
    AdapterList adapters_;
    DetectionFlag detection_;

    // Serialises the operations; Shutdown takes it too.
    std::recursive_mutex operation_mutex_;
    std::atomic<bool> shutdown_requested_{false};
    bool stopped_ = false;  // Shutdown has run (under the operation lock)

    mutable std::mutex device_mutex_;
    std::string device_address_;
    std::string routing_text_;

    WorkerCount listener_count_;
    std::vector<std::unique_ptr<ModeWorker>> listeners_;

    WorkerCount recovery_count_;
    std::vector<std::unique_ptr<ModeWorker>> recovery_servers_;
    std::atomic<bool> recovery_gate_{true};
    std::atomic<bool> address_answers_{false};  // 192.168.0.100 answered a server's ping

    std::atomic<bool> stop_assignment_{false};
    WorkerCount assignment_count_;
    std::jthread assignment_thread_;

    std::unique_ptr<FirmwareUpgrade> upgrade_;

    // Last: its thread reads the members above until it is stopped.
    NetworkWatcher watcher_;
};

}  // namespace tolvane
