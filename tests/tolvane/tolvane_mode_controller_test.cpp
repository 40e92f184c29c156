// The tool's orchestration without a window: which workers each mode runs,
// that a mode change starts and stops the right ones, that Exit stops every
// worker and leaves no thread, and that a stop arriving while workers are
// being started is not lost. Workers, the upgrade's ping and the manual
// assignment are the test's own; the watcher is the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tolvane/net/mode_controller.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Waits for `condition` up to a generous deadline (a loaded machine).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return fleetdesk::test::WaitFor(condition, limit, 1ms);
}

// What became of one worker the controller made.
struct WorkerRecord {
    // Placeholder only: make_worker overwrites it before the record is put in the list, so
    // Records() sees the worker's true mode.
    Mode mode = Mode::Restarting;
    std::string address;
    // Set on the thread that calls Start and polled from the test's thread, hence atomic. It turns
    // true before the gate is waited for, so a test can tell that a worker is held inside Start.
    std::atomic<bool> start_entered{false};
    // Says only that Stop was called. Whether the thread has really finished is told by
    // thread_ended.
    std::atomic<bool> stopped{false};
    std::atomic<bool> thread_ended{false};
};

// A worker that runs until it is stopped. `gate` (when given) holds Start
// after the worker has counted itself, as a slow thread start would.
class FakeWorker final : public ModeWorker {
  public:
    // The count is held by reference and must outlive the worker. The record is shared, so a test
    // can still read it after the controller has destroyed the worker. A null gate means that
    // Start does not wait.
    FakeWorker(std::shared_ptr<WorkerRecord> record, WorkerCount& count,
               std::shared_ptr<std::atomic<bool>> gate)
        : record_(std::move(record)), count_(count), gate_(std::move(gate)) {}
    // Stop has to come before the join, because the thread waits for stop_ and nothing else;
    // without it the join would never return. The join in turn is required, since destroying a
    // joinable std::thread ends the program.
    ~FakeWorker() override {
        Stop();
        // False for a worker that was made but never started.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Start() override {
        // Taken before the thread exists, so the worker counts as running from the moment Start is
        // entered. The thread's function holds a second reference, so the scope lasts until both
        // Start and the thread are done with it.
        auto scope = std::make_shared<WorkerCount::Scope>(count_);
        record_->start_entered = true;
        // While the gate is closed no thread exists yet. A Stop that arrives now leaves stop_ set,
        // and the thread created later finds it at its first check and ends at once.
        if (gate_) {
            WaitFor([this] { return gate_->load(); });
        }
        thread_ = std::thread([this, scope] {
            std::unique_lock lock(mutex_);
            // The predicate is checked before the first sleep, so a notification sent before the
            // thread got here is not needed to end it.
            wake_.wait(lock, [this] { return stop_; });
            record_->thread_ended = true;
        });
    }
    // Only asks the thread to end and does not wait; the join is left to the destructor. It can be
    // called repeatedly, as happens when an explicit Stop is followed by the destructor's.
    void Stop() override {
        {
            // Changing the flag under the mutex keeps it from slipping in between the thread's
            // check of the predicate and its going to sleep, where the notification would be
            // missed.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        record_->stopped = true;
        wake_.notify_all();
    }

  private:
    std::shared_ptr<WorkerRecord> record_;
    WorkerCount& count_;
    std::shared_ptr<std::atomic<bool>> gate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_ and not set back to false, so a worker runs once and a restart needs a new
    // one.
    bool stop_ = false;
    std::thread thread_;
};

// Records what the controller asks of the view, in order. The lists are locked because ChangeMode
// may run on a thread of its own, and each Take call empties its list so that the next check sees
// only what came since.
class FakeView final : public ModeView {
  public:
    void ShowStep(ModeStep step, Mode) override {
        std::lock_guard lock(mutex_);
        steps_.push_back(step);
    }
    void EnableModeButtons(bool enable) override {
        std::lock_guard lock(mutex_);
        buttons_.push_back(enable);
    }
    std::vector<ModeStep> TakeSteps() {
        std::lock_guard lock(mutex_);
        // Hands out the collected steps and leaves an empty list behind, in one go under the lock.
        return std::exchange(steps_, {});
    }
    std::vector<bool> TakeButtons() {
        std::lock_guard lock(mutex_);
        return std::exchange(buttons_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<ModeStep> steps_;
    std::vector<bool> buttons_;
};

// Two addresses, so that one worker per address shows as a count of 2 and the order of the workers
// can be checked.
const std::vector<std::string> kAddresses = {"10.11.0.1", "10.12.0.1"};

// Builds a real ModeController on fake services. The fake workers, ping and assignment each block
// until they are told to stop, so a stop that fails to reach them shows up as a record that has
// not ended or as a missed_stop flag.
class ModeControllerTest : public ::testing::Test {
  protected:
    // Besides the framework, tests call this themselves for a fresh controller. The assignment at
    // its end destroys the previous controller, if one is left; records_ and the flags are not
    // reset here.
    void SetUp() override {
        ModeServices s;
        s.pacing = &pacing_;
        // The same two addresses whatever adapters the machine has, so the expected worker counts
        // do not depend on where the test runs.
        s.read_addresses = [] { return std::optional(kAddresses); };
        s.read_host_name = [] { return std::optional<std::string>("bench"); };
        // Adapter changes the real watcher reports are counted, not acted on.
        s.post = [this](std::function<void()>) { ++posted_; };
        s.make_worker = [this](Mode mode, const std::string& address, std::size_t,
                               WorkerCount& count) {
            auto record = std::make_shared<WorkerRecord>();
            record->mode = mode;
            record->address = address;
            // Held until the worker is returned. A test may read the list from its own thread
            // while a mode change on another thread is still making workers.
            std::lock_guard lock(records_mutex_);
            // Listed before Start is called, so a reader can meet a record whose start_entered is
            // still false.
            records_.push_back(record);
            return std::make_unique<FakeWorker>(record, count,
                                                mode == Mode::Recovery ? recovery_gate_ : nullptr);
        };
        s.make_upgrade = [this] {
            FirmwareUpgradeServices u;
            u.pacing = &pacing_;
            // The unit never answers; the ping ends at a stop request.
            u.ping = [this](const std::string&, int, int, const std::atomic<bool>* stop) {
                // Set before the wait, so that a test can hold its Shutdown back until the ping is
                // really under way.
                ping_entered_ = true;
                // A null stop pointer counts as missed too: the condition then stays false until
                // the limit of 20 s runs out, and the flag is set.
                if (!WaitFor([stop] { return stop != nullptr && stop->load(); })) {
                    ping_missed_stop_ = true;
                }
                return false;
            };
            return std::make_unique<FirmwareUpgrade>(std::move(u));
        };
        // Behaves like the ping: it reports its entry, then blocks until the stop flag is set. The
        // outcome is Stopped either way, so only assignment_missed_stop_ tells a stop that was
        // seen from a wait that ran out.
        s.run_assignment = [this](const MacFields&, const IpFields& ip,
                                  const std::atomic<bool>& stop) {
            assignment_entered_ = true;
            if (!WaitFor([&stop] { return stop.load(); })) {
                assignment_missed_stop_ = true;
            }
            return AssignmentResult{AssignmentOutcome::Stopped, IpText(ip), {}};
        };
        modes_ = std::make_unique<ModeController>(std::move(s));
    }

    // The controller has to go first: its callbacks use the record list, its mutex and the flags,
    // which are declared after modes_ and would otherwise be destroyed before it.
    void TearDown() override { modes_.reset(); }

    // Returns the records of one mode in the order they were made, so the newest workers are at
    // the end. The pointers are copied, and the caller checks them without holding the lock.
    std::vector<std::shared_ptr<WorkerRecord>> Records(Mode mode) {
        std::lock_guard lock(records_mutex_);
        std::vector<std::shared_ptr<WorkerRecord>> out;
        for (const auto& r : records_) {
            if (r->mode == mode) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<std::shared_ptr<WorkerRecord>> AllRecords() {
        std::lock_guard lock(records_mutex_);
        return records_;
    }
    // Every worker made so far was stopped and its thread has ended.
    void ExpectAllEnded() {
        for (const auto& r : AllRecords()) {
            EXPECT_TRUE(r->stopped) << r->address;
            // A worker that was made but not started has no thread to end, so its thread_ended
            // stays false; the second half of the condition lets it pass.
            EXPECT_TRUE(r->thread_ended || !r->start_entered) << r->address;
        }
    }
    // Polls, because outside a watched mode the watcher notices the change by itself and ends some
    // time after ChangeMode has returned.
    bool WatcherEnds() {
        return WaitFor([this] { return modes_->watcher().running() == 0; });
    }

    fleetdesk::Pacing pacing_{0.01};
    FakeView view_;
    std::unique_ptr<ModeController> modes_;
    std::mutex records_mutex_;
    std::vector<std::shared_ptr<WorkerRecord>> records_;
    std::shared_ptr<std::atomic<bool>> recovery_gate_;  // null: recovery starts at once
    std::atomic<int> posted_{0};
    std::atomic<bool> ping_entered_{false};
    std::atomic<bool> ping_missed_stop_{false};
    std::atomic<bool> assignment_entered_{false};
    std::atomic<bool> assignment_missed_stop_{false};
};

TEST_F(ModeControllerTest, BeginRunsOneListenerPerAddressAndTheWatcher) {
    modes_->Begin(view_);
    EXPECT_EQ(modes_->mode(), Mode::Automatic);
    EXPECT_EQ(modes_->listeners_running(), 2);
    EXPECT_EQ(modes_->recovery_running(), 0);
    EXPECT_EQ(modes_->watcher().running(), 1);
    const auto listeners = Records(Mode::Automatic);
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0]->address, kAddresses[0]);
    EXPECT_EQ(listeners[1]->address, kAddresses[1]);
    EXPECT_EQ(view_.TakeSteps(), std::vector<ModeStep>{ModeStep::StartAutomatic});
    const auto lines = modes_->status_log().Lines();
    // NICs are numbered from 1, so the second address is listed as NIC 2.
    EXPECT_NE(std::find(lines.begin(), lines.end(), NicLine(2, kAddresses[1])), lines.end());
    EXPECT_EQ(lines.back(), "\r\n> Listening.....\r\n");
}

// One click and what runs afterwards.
struct ChangeRow {
    ModeButton button;
    // The expected result of ChangeMode. It also decides whether the mode buttons are switched at
    // all.
    bool changes;
    Mode mode;
    int listeners;
    int recovery;
    bool watcher;                // the watcher runs (it ends by itself in modes 2 and 4)
    // A running total, which tells workers that kept running from replaced ones: two listeners run
    // in row 0 and in row 5, but by row 5 four have been made.
    std::size_t made_listeners;  // listeners made since the start
    std::size_t made_servers;    // recovery workers made since the start
};

TEST_F(ModeControllerTest, ModeChangesStartAndStopTheRightWorkers) {
    modes_->Begin(view_);
    using B = ModeButton;
    // Each row starts from the mode the row before it left, so rows cannot be reordered or dropped
    // without recounting the totals. Row 4 goes from recovery to manual and makes nothing; row 5
    // returns to automatic and raises the listeners made from 2 to 4.
    const std::vector<ChangeRow> rows = {
        {B::Automatic, false, Mode::Automatic, 2, 0, true, 2, 0},  // the current mode
        {B::Recovery, true, Mode::Recovery, 0, 2, true, 2, 2},
        {B::Recovery, false, Mode::Recovery, 0, 2, true, 2, 2},
        {B::FirmwareUpgrade, false, Mode::Recovery, 0, 2, true, 2, 2},  // not from recovery
        {B::Manual, true, Mode::Manual, 0, 0, false, 2, 2},
        {B::Automatic, true, Mode::Automatic, 2, 0, true, 4, 2},
        {B::Manual, true, Mode::Manual, 0, 0, false, 4, 2},
        {B::Recovery, true, Mode::Recovery, 0, 2, true, 4, 4},
        {B::Automatic, true, Mode::Automatic, 2, 0, true, 6, 4},
        {B::FirmwareUpgrade, true, Mode::Firmware, 0, 0, false, 6, 4},
        {B::Recovery, false, Mode::Firmware, 0, 0, false, 6, 4},  // not from firmware
        {B::Manual, true, Mode::Manual, 0, 0, false, 6, 4},
        {B::FirmwareUpgrade, true, Mode::Firmware, 0, 0, false, 6, 4},
        {B::Automatic, true, Mode::Automatic, 2, 0, true, 8, 4},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ChangeRow& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        // Throws away what Begin and earlier rows recorded, so that the check below sees this
        // click alone.
        view_.TakeButtons();
        EXPECT_EQ(modes_->ChangeMode(row.button), row.changes);
        EXPECT_EQ(modes_->mode(), row.mode);
        EXPECT_EQ(modes_->listeners_running(), row.listeners);
        EXPECT_EQ(modes_->recovery_running(), row.recovery);
        if (row.watcher) {
            EXPECT_EQ(modes_->watcher().running(), 1);
        } else {
            EXPECT_TRUE(WatcherEnds());
        }
        EXPECT_EQ(Records(Mode::Automatic).size(), row.made_listeners);
        EXPECT_EQ(Records(Mode::Recovery).size(), row.made_servers);
        // The mode buttons are off during a change and on again after it.
        const std::vector<bool> buttons =
            row.changes ? std::vector<bool>{false, true} : std::vector<bool>{};
        EXPECT_EQ(view_.TakeButtons(), buttons);
        // Only the workers the current mode made last still run; every
        // other one was stopped and its thread has ended.
        const auto current = Records(row.mode);
        // At most one of the two counts is not zero in a row. In row 5 it is 2 + 0 = 2, so the
        // last two of the four automatic records must be running and the first two ended. In
        // manual and firmware mode it is 0 and every record must have ended.
        const std::size_t live = static_cast<std::size_t>(row.listeners + row.recovery);
        for (const auto& r : AllRecords()) {
            const bool is_live =
                r->mode == row.mode && std::find(current.end() - static_cast<std::ptrdiff_t>(live),
                                                 current.end(), r) != current.end();
            // Checked without waiting: ChangeMode may return only when the threads of the workers
            // it stopped have ended.
            EXPECT_EQ(r->thread_ended.load(), !is_live) << r->address;
        }
    }
    // The upgrade object is still there after firmware mode has been left.
    EXPECT_NE(modes_->firmware_upgrade(), nullptr);
}

TEST_F(ModeControllerTest, ViewDoesTheControlPartsInTheOrderOfTheTable) {
    modes_->Begin(view_);
    view_.TakeSteps();
    ASSERT_TRUE(modes_->ChangeMode(ModeButton::FirmwareUpgrade));
    EXPECT_EQ(view_.TakeSteps(), std::vector<ModeStep>{ModeStep::EnterFirmwareMode});
    EXPECT_EQ(modes_->banner().link_path(), "/");  // the instruction of mode 4
    ASSERT_TRUE(modes_->ChangeMode(ModeButton::Manual));
    // The transition from firmware to manual also has SetModeManual and StopUpgrade among its
    // steps. The view is not shown those two; the three it does get keep their order.
    EXPECT_EQ(view_.TakeSteps(),
              (std::vector<ModeStep>{ModeStep::HideFirmwareControls, ModeStep::IpFieldsToSpace,
                                     ModeStep::ManualSetup}));
    ASSERT_TRUE(modes_->ChangeMode(ModeButton::Recovery));
    EXPECT_EQ(view_.TakeSteps(), std::vector<ModeStep>{ModeStep::StartRecovery});
    EXPECT_EQ(modes_->banner().link_path(), "/QuickStart/Qlogin.php");
}

TEST_F(ModeControllerTest, ExitStopsEveryWorkerAndLeavesNoThread) {
    // Automatic, recovery and firmware modes with their workers, and manual
    // mode with an assignment under way.
    const std::vector<std::vector<ModeButton>> paths = {
        {},
        {ModeButton::Recovery},
        {ModeButton::FirmwareUpgrade},
        {ModeButton::Manual},
    };
    for (const auto& path : paths) {
        // The framework has already made a controller. The first pass replaces it, and later
        // passes start from the null pointer that TearDown left.
        SetUp();
        modes_->Begin(view_);
        for (ModeButton b : path) {
            ASSERT_TRUE(modes_->ChangeMode(b));
        }
        if (modes_->mode() == Mode::Firmware) {
            modes_->firmware_upgrade()->code_update().SetDeviceAddress("10.11.0.9");
            ASSERT_TRUE(modes_->StartUpgrade());
            // Without this wait Shutdown could come before the ping has begun, and the pass would
            // not show that a running ping is interrupted.
            ASSERT_TRUE(WaitFor([this] { return ping_entered_.load(); }));
            EXPECT_EQ(modes_->upgrade_running(), 1);
        }
        if (modes_->mode() == Mode::Manual) {
            ASSERT_TRUE(modes_->StartAssignment({}, {"10", "11", "0", "9"}, {}));
            ASSERT_TRUE(WaitFor([this] { return assignment_entered_.load(); }));
            EXPECT_TRUE(modes_->assignment_running());
        }
        const Mode mode = modes_->mode();
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
        // The checks that follow do not wait, so all counts must already be 0 when Shutdown
        // returns.
        modes_->Shutdown();
        EXPECT_EQ(modes_->listeners_running(), 0);
        EXPECT_EQ(modes_->recovery_running(), 0);
        EXPECT_EQ(modes_->upgrade_running(), 0);
        EXPECT_FALSE(modes_->assignment_running());
        EXPECT_EQ(modes_->watcher().running(), 0);
        EXPECT_FALSE(ping_missed_stop_);
        EXPECT_FALSE(assignment_missed_stop_);
        ExpectAllEnded();
        // Afterwards nothing starts again.
        const std::size_t made = AllRecords().size();
        // The button is chosen so that the current mode would normally accept it: Recovery from
        // automatic, Automatic from the others. A button that is refused anyway would prove
        // nothing here.
        EXPECT_FALSE(modes_->ChangeMode(mode == Mode::Automatic ? ModeButton::Recovery
                                                                : ModeButton::Automatic));
        EXPECT_EQ(AllRecords().size(), made);
        EXPECT_EQ(modes_->watcher().running(), 0);
        modes_->Shutdown();  // idempotent
        TearDown();
        std::lock_guard lock(records_mutex_);
        // Done after TearDown, when no worker is left to record. Old records would otherwise be
        // counted in the next pass.
        records_.clear();
        ping_entered_ = false;
        assignment_entered_ = false;
    }
}

TEST_F(ModeControllerTest, AStopWhileRecoveryServersStartIsNotLost) {
    // Must be set before the mode change, since make_worker hands the gate to each recovery worker
    // as it is made.
    recovery_gate_ = std::make_shared<std::atomic<bool>>(false);
    modes_->Begin(view_);
    // Runs on its own thread because it blocks inside the first server's Start until the gate
    // opens.
    std::thread change([this] { modes_->ChangeMode(ModeButton::Recovery); });
    ASSERT_TRUE(WaitFor([this] {
        const auto servers = Records(Mode::Recovery);
        return !servers.empty() && servers[0]->start_entered.load();
    }));
    // Also needs a thread: it is expected to wait for the mode change, which cannot go on before
    // the gate is opened further down.
    std::thread exit([this] { modes_->Shutdown(); });
    // shut_down() turns true while Shutdown is still waiting. Opening the gate only after that
    // makes sure the stop request came during the start.
    ASSERT_TRUE(WaitFor([this] { return modes_->shut_down(); }));
    // The first server is still inside Start while Exit waits.
    EXPECT_FALSE(Records(Mode::Recovery)[0]->stopped);
    *recovery_gate_ = true;
    change.join();
    exit.join();
    EXPECT_EQ(modes_->recovery_running(), 0);
    EXPECT_EQ(modes_->listeners_running(), 0);
    EXPECT_EQ(modes_->watcher().running(), 0);
    const auto servers = Records(Mode::Recovery);
    // Only the first server is certain to exist; the test leaves open whether the second one was
    // still made after the stop.
    ASSERT_FALSE(servers.empty());
    EXPECT_TRUE(servers[0]->stopped);
    EXPECT_TRUE(servers[0]->thread_ended);
    ExpectAllEnded();
}

TEST_F(ModeControllerTest, AStopRightAfterAStartIsSeen) {
    modes_->Begin(view_);
    ASSERT_TRUE(modes_->ChangeMode(ModeButton::Manual));
    // Unlike the Exit test, nothing waits here for the assignment to be entered, so the Shutdown
    // below may come before the new thread has reached it. A stop flag cleared at the thread's
    // beginning would lose that request.
    ASSERT_TRUE(modes_->StartAssignment({}, {"10", "11", "0", "9"}, {}));
    EXPECT_FALSE(modes_->StartAssignment({}, {"10", "11", "0", "9"}, {}));  // one at a time
    modes_->Shutdown();
    EXPECT_FALSE(modes_->assignment_running());
    // Had the stop been lost, the fake would have waited out its 20 s and set this flag.
    EXPECT_FALSE(assignment_missed_stop_);

    // Replaces the controller, which is shut down by now, to try the same with an upgrade.
    SetUp();
    modes_->Begin(view_);
    ASSERT_TRUE(modes_->ChangeMode(ModeButton::FirmwareUpgrade));
    ASSERT_TRUE(modes_->StartUpgrade());
    modes_->Shutdown();
    EXPECT_EQ(modes_->upgrade_running(), 0);
    EXPECT_FALSE(ping_missed_stop_);
}

TEST_F(ModeControllerTest, AnAdapterChangeRestartsTheWatchedModeOnly) {
    modes_->Begin(view_);
    // A late request for a mode that is no longer current must leave the running listeners alone.
    modes_->RestartForAdapters(Mode::Recovery);  // not the mode the tool is in
    EXPECT_EQ(Records(Mode::Automatic).size(), 2u);
    EXPECT_EQ(Records(Mode::Recovery).size(), 0u);

    modes_->RestartForAdapters(Mode::Automatic);
    const auto listeners = Records(Mode::Automatic);
    // Two old and two new records. Those at index 0 and 1 belong to the listeners that were
    // replaced, so their threads must have ended.
    ASSERT_EQ(listeners.size(), 4u);
    EXPECT_TRUE(listeners[0]->thread_ended);
    EXPECT_TRUE(listeners[1]->thread_ended);
    EXPECT_EQ(modes_->listeners_running(), 2);
    EXPECT_EQ(modes_->mode(), Mode::Automatic);

    ASSERT_TRUE(modes_->ChangeMode(ModeButton::Recovery));
    // Drops the StartRecovery step of the mode change, so that the last check sees only what the
    // restart shows.
    view_.TakeSteps();
    modes_->RestartForAdapters(Mode::Recovery);
    EXPECT_EQ(Records(Mode::Recovery).size(), 4u);
    EXPECT_EQ(modes_->recovery_running(), 2);
    EXPECT_EQ(modes_->mode(), Mode::Recovery);
    // The servers restart without the control part of a fresh entry.
    EXPECT_TRUE(view_.TakeSteps().empty());
}

}  // namespace
}  // namespace tolvane
