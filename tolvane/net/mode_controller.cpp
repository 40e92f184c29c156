/*
 * Starts and stops the workers of each mode and moves between modes under one operation lock. A
 * button click becomes a list of steps from TransitionSteps, which RunStep carries out in order;
 * an adapter change comes in through the watcher's callback and is posted as a restart of the
 * current mode. Starting a mode reads the local addresses and makes one worker for each; stopping
 * it signals all its workers, waits for their shared count to reach zero and then destroys them.
 * Shutdown raises its flag before it takes the lock, so an operation under way can cut its work
 * short and let it in.
 */
#include "mode_controller.h"

#include "recovery_listener.h"

namespace tolvane {

namespace {

// A listener or a recovery server set as a ModeWorker.
template <typename Worker>
class NetworkWorker final : public ModeWorker {
  public:
    // A template because the two kinds of worker take different bundles, ListenerServices and
    // RecoveryServices.
    template <typename Services>
    NetworkWorker(Services services, const std::string& address, std::size_t adapter_count)
        : worker_(std::move(services), address, adapter_count) {}
    void Start() override { worker_.Start(); }
    void Stop() override { worker_.Stop(); }

  private:
    Worker worker_;
};

}  // namespace

// services_ is declared first and so is filled before watcher_ dereferences services_.pacing,
// which must not be null.
ModeController::ModeController(ModeServices services)
    : services_(std::move(services)),
      detection_([this](const std::string& text) {
          if (services_.status_line) {
              services_.status_line(text);
          }
      }),
      watcher_(
          log_, adapters_, *services_.pacing, [this] { return recovery_gate_.load(); },
          [this](Mode watched, std::size_t) {
              // The restart takes the operation lock and rebuilds workers, so it is handed on
              // instead of being run inside this callback. The watched mode travels with it
              // because the user may change modes before the posted call runs.
              if (services_.post) {
                  services_.post([this, watched] { RestartForAdapters(watched); });
              }
          }) {}

// Worker callbacks and the assignment thread hold this pointer, so they have to end before the
// members are destroyed.
ModeController::~ModeController() {
    Shutdown();
}

// The address has its own mutex, apart from the operation lock. A stop holds the operation lock
// while it waits for workers to end; a worker that needed the same lock to store an address would
// then block for good.
std::string ModeController::device_address() const {
    std::lock_guard lock(device_mutex_);
    return device_address_;
}

void ModeController::set_device_address(const std::string& address) {
    std::lock_guard lock(device_mutex_);
    device_address_ = address;
}

void ModeController::Begin(ModeView& view) {
    std::lock_guard lock(operation_mutex_);
    if (view_ != nullptr || shutdown_requested_) {
        return;
    }
    // Set before StartAuto, which calls the view, and it also makes a second Begin return at the
    // test above.
    view_ = &view;
    log_.set_mode(Mode::Automatic);
    StartAuto();
    SetBanner(1);
    recovery_gate_ = true;
    watcher_.Start();
}

bool ModeController::ChangeMode(ModeButton button) {
    std::lock_guard lock(operation_mutex_);
    if (view_ == nullptr || shutdown_requested_) {
        return false;
    }
    // Read before the steps run, since they overwrite the mode while the view and
    // EnterFirmwareMode still need the one being left.
    const Mode from = mode();
    const auto steps = TransitionSteps(from, button);
    if (steps.empty()) {
        return false;
    }
    view_->EnableModeButtons(false);
    for (ModeStep step : steps) {
        if (shutdown_requested_) {
            break;  // Shutdown, waiting for this change, stops what it started
        }
        RunStep(step, from);
    }
    view_->EnableModeButtons(true);
    return true;
}

void ModeController::RunStep(ModeStep step, Mode from) {
    switch (step) {
        case ModeStep::SetModeAutomatic:
            log_.set_mode(Mode::Automatic);
            break;
        case ModeStep::SetModeManual:
            log_.set_mode(Mode::Manual);
            break;
        case ModeStep::SetModeRecovery:
            log_.set_mode(Mode::Recovery);
            break;
        case ModeStep::StartAutomatic:
            StartAuto();
            break;
        case ModeStep::StartWatcher:
            watcher_.Start();
            break;
        case ModeStep::StopRecovery:
            StopRecovery();
            break;
        case ModeStep::StopListeners:
            StopListeners();
            break;
        case ModeStep::HideFirmwareControls:
        case ModeStep::IpFieldsToSpace:
            view_->ShowStep(step, from);
            break;
        case ModeStep::StopUpgrade:
            StopUpgrade();
            break;
        case ModeStep::ManualSetup:
            view_->ShowStep(step, from);
            set_device_address({});
            SetBanner(1);
            log_.Clear();
            break;
        case ModeStep::ClearRoutingText:
            routing_text_.clear();
            break;
        case ModeStep::ClearDeviceAddress:
            set_device_address({});
            break;
        case ModeStep::SetBannerInstruction:
            SetBanner(1);
            break;
        case ModeStep::StartRecovery:
            view_->ShowStep(step, from);
            StartRecoveryServers();
            watcher_.Start();
            break;
        case ModeStep::EnterFirmwareMode:
            EnterFirmwareMode(from);
            break;
    }
}

// A posted restart can arrive late. If the mode is no longer the watched one, its workers have
// already been replaced or stopped, and the call does nothing.
void ModeController::RestartForAdapters(Mode watched) {
    std::lock_guard lock(operation_mutex_);
    if (view_ == nullptr || shutdown_requested_ || mode() != watched) {
        return;
    }
    const int m = static_cast<int>(watched);
    log_.LogStatus(m, "\r\n");
    log_.LogStatus(m, "> Network connections changed\r\n");
    // Neither Automatic nor Recovery holds while the old workers wind down. The real mode must be
    // back before the new ones start, because StartAuto passes mode() to the view and SetBanner
    // reads it.
    log_.set_mode(Mode::Restarting);
    if (watched == Mode::Automatic) {
        StopListeners();
        log_.set_mode(Mode::Automatic);
        StartAuto();
    } else {
        StopRecovery();
        log_.set_mode(Mode::Recovery);
        StartRecoveryServers();
    }
}

std::vector<std::string> ModeController::ListNics(int mode_number) {
    const auto host = services_.read_host_name ? services_.read_host_name() : ReadHostName();
    auto read = services_.read_addresses ? services_.read_addresses() : ReadLocalAddresses();
    // A failed read leaves the previous adapter list in place but returns no addresses, so the
    // caller starts no workers.
    if (read) {
        adapters_.Set(*read);
    }
    for (const auto& line : ListNicsHeader(mode_number, host, read)) {
        log_.LogStatus(mode_number, line);
    }
    return read.value_or(std::vector<std::string>{});
}

std::unique_ptr<ModeWorker> ModeController::MakeWorker(Mode mode, const std::string& address,
                                                       std::size_t adapter_count,
                                                       WorkerCount& count) {
    if (services_.make_worker) {
        return services_.make_worker(mode, address, adapter_count, count);
    }
    // These callbacks capture this and stay with the worker, so a worker must not outlive the
    // controller.
    auto set_address = [this](const std::string& a) { set_device_address(a); };
    auto show_fields = [this, mode](const MacFields& mac, const IpFields& ip) {
        if (services_.show_fields) {
            services_.show_fields(mode, mac, ip);
        }
    };
    auto set_banner = [this](int kind) { SetBanner(kind); };
    if (mode == Mode::Automatic) {
        ListenerServices s{
            log_,  *services_.commands, *services_.ping, *services_.pacing, detection_,
            count, set_address,         show_fields,     set_banner};
        return std::make_unique<NetworkWorker<MListener>>(std::move(s), address, adapter_count);
    }
    RecoveryServices s{log_,
                       *services_.commands,
                       *services_.ping,
                       *services_.pacing,
                       count,
                       recovery_gate_,
                       &address_answers_,
                       services_.boot_folders,
                       [this](const std::string& text) {
                           if (services_.status_line) {
                               services_.status_line(text);
                           }
                       },
                       set_address,
                       show_fields,
                       set_banner,
                       [this](const std::string& text) {
                           if (services_.diagnostic) {
                               services_.diagnostic(text);
                           }
                       }};
    return std::make_unique<NetworkWorker<MRecoveryListener>>(std::move(s), address, adapter_count);
}

void ModeController::StartAuto() {
    SetBanner(1);
    view_->ShowStep(ModeStep::StartAutomatic, mode());
    set_device_address({});
    routing_text_.clear();
    log_.Clear();
    const auto addresses = ListNics(1);
    // Reset before the first listener starts; done later, it could wipe out a detection that a new
    // listener had just made.
    detection_.Reset();
    for (std::size_t i = 0; i < addresses.size() && !shutdown_requested_; ++i) {
        // The worker is stored before it starts, so StopListeners can reach it from then on.
        // Numbers in the log count from one: index 0 is shown as 1.
        listeners_.push_back(
            MakeWorker(Mode::Automatic, addresses[i], addresses.size(), listener_count_));
        log_.LogStatus(1, NicLine(i + 1, addresses[i]));
        listeners_.back()->Start();
    }
    log_.LogStatus(1, "\r\n> Listening.....\r\n");
}

// Stop does not wait, so all listeners are cancelled first and wind down side by side. Clearing
// the list straight away would join them one by one in their destructors.
void ModeController::StopListeners() {
    for (auto& listener : listeners_) {
        listener->Stop();
    }
    listener_count_.WaitUntilZero(*services_.pacing);
    listeners_.clear();
}

void ModeController::StartRecoveryServers() {
    log_.Clear();
    routing_text_.clear();
    const auto addresses = ListNics(3);
    // The shutdown flag is tested before each worker, so with four addresses and a shutdown during
    // the second start, the last two are never made.
    for (std::size_t i = 0; i < addresses.size() && !shutdown_requested_; ++i) {
        recovery_servers_.push_back(
            MakeWorker(Mode::Recovery, addresses[i], addresses.size(), recovery_count_));
        log_.LogStatus(3, NicLine(i + 1, addresses[i]));
        recovery_servers_.back()->Start();
    }
    log_.LogStatus(3, "> Listening.....\r\n");
}

void ModeController::StopRecovery() {
    for (auto& server : recovery_servers_) {
        server->Stop();
    }
    recovery_count_.WaitUntilZero(*services_.pacing);
    recovery_servers_.clear();
    // Opened again only after the servers have ended, so none of them can change it afterwards;
    // the watcher reads the same flag.
    recovery_gate_ = true;
}

void ModeController::StopUpgrade() {
    // The upgrade ends at its next wait (a receive period, a ping attempt, a
    // restart pause), so the caller waits a moment at most.
    if (upgrade_) {
        upgrade_->Stop();
    }
}

void ModeController::EnterFirmwareMode(Mode from) {
    // Made once and kept after StopUpgrade, so a later visit to firmware mode finds the same
    // object.
    if (!upgrade_ && services_.make_upgrade) {
        upgrade_ = services_.make_upgrade();
    }
    if (from != Mode::Automatic && from != Mode::Manual) {
        return;
    }
    log_.set_mode(Mode::Firmware);
    if (from == Mode::Automatic) {
        StopListeners();
    }
    view_->ShowStep(ModeStep::EnterFirmwareMode, from);
    set_device_address({});
    SetBanner(1);
    log_.Clear();
}

bool ModeController::StartAssignment(const MacFields& mac, const IpFields& ip,
                                     std::function<void(const AssignmentResult&)> done) {
    std::lock_guard lock(operation_mutex_);
    if (shutdown_requested_ || mode() != Mode::Manual || assignment_running()) {
        return false;
    }
    // A thread that has finished its work stays joinable. The count is zero here, so the old
    // thread is at its very end and the join is short.
    if (assignment_thread_.joinable()) {
        assignment_thread_.join();
    }
    // Cleared and counted before the thread runs, so a Shutdown right after
    // this call stops the assignment and waits for it.
    stop_assignment_ = false;
    auto scope = std::make_shared<WorkerCount::Scope>(assignment_count_);
    assignment_thread_ = std::jthread([this, mac, ip, scope, done = std::move(done)]() mutable {
        AssignmentResult result;
        if (services_.run_assignment) {
            result = services_.run_assignment(mac, ip, stop_assignment_);
        } else {
            AssignmentServices services{
                adapters_, *services_.commands, *services_.ping,
                [this](const std::string& text) { log_.LogStatus(2, text); }, &stop_assignment_};
            result = RunManualAssignment(mac, ip, services);
        }
        if (result.outcome != AssignmentOutcome::Stopped && done) {
            done(result);
        }
        // Released after done has returned, so Shutdown waits for the callback as well. Shutdown
        // holds the operation lock during that wait, so done must not call an operation itself.
        scope.reset();
    });
    return true;
}

bool ModeController::StartUpgrade() {
    std::lock_guard lock(operation_mutex_);
    if (shutdown_requested_ || mode() != Mode::Firmware || !upgrade_ || upgrade_->running() != 0) {
        return false;
    }
    upgrade_->Start([this](bool done) {
        // On the upgrade thread: both calls are thread-safe.
        if (done) {
            // Stored before the banner changes, so the banner for a finished upgrade does not
            // appear with the previous address. A failed upgrade leaves both as they were.
            set_device_address(upgrade_->code_update().DeviceAddress());
            SetBanner(2);
        }
    });
    return true;
}

void ModeController::Shutdown() {
    shutdown_requested_ = true;
    std::lock_guard lock(operation_mutex_);
    // shutdown_requested_ cannot serve as this test because it is set before the lock is taken. A
    // second caller waits on the lock and returns once the first has finished.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // Every kind, whatever the mode: a change under way may have started
    // workers of the mode it was entering.
    StopListeners();
    StopRecovery();
    StopUpgrade();
    stop_assignment_ = true;
    assignment_count_.WaitUntilZero(*services_.pacing);
    if (assignment_thread_.joinable()) {
        assignment_thread_.join();
    }
    watcher_.Stop();
    // Comes after the listeners, servers and assignment have ended, so none of them can add an
    // entry behind the cleanup. The pointer may be null when replacements for the real workers are
    // supplied.
    if (services_.commands != nullptr) {
        services_.commands->RemoveLeftovers();
    }
}

}  // namespace tolvane
