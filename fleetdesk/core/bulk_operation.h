// BulkOperation: one device operation over a list of a workspace's hosts,
// as the console's operation pages and fleetdesk-cli's bulk commands run it.
// It never blocks: a front end prepares it, checks it, starts it, then polls
// it from its own loop (a timer or the device callback's event in the
// console, a 100 ms loop in the CLI) and draws the HostRun records.
//
//   BulkOperation run(library, {DeviceOp::GetConfiguration, {}, dir, {}});
//   if (!run.Prepare(ids).ready()) ...   // unknown host, no host
//   if (!run.Check().passed()) ...       // file checks, once for the list
//   run.Start();                         // one job per host
//   while (run.Poll()) { draw(run.hosts()); wait; }
//   run.Summary();
//
// Threads: every member is called on the thread that owns the library (the
// GUI thread in the console, main in the CLI). The jobs themselves run on
// their own worker threads inside the library; nothing here waits for them.
//
// Ownership: the object refers to the library, which must outlive it. A run
// dropped before its hosts finished leaves their jobs running in the library
// (they end and write their history records there).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/operation_checks.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
class CDeviceLibrary;
}

namespace fleetdesk::core {

struct BulkRequest {
    DeviceOp op = DeviceOp::GetConfiguration;
    // The configuration file (send configuration) or the firmware file (send
    // firmware); unused by the other operations.
    std::string file;
    // Get configuration: the backup directory. Empty: the workspace's
    // configuration directory, or the current directory when none is set.
    std::string backup_dir;
    // Send firmware: the MD5 of a VardaBox package that the operator
    // supplied (32 hex digits), or empty.
    std::string md5;
    // How long a restarting unit may stay away (or fail to go away) before
    // its host fails: nominal, scaled by the library's pacing (so by
    // FLEETDESK_TIME_SCALE in production). See HostPhase::RebootWait.
    std::chrono::seconds reboot_limit = kDefaultRebootLimit;
    // How many hosts' jobs run at once: 0 every host at once (the console's
    // way). N > 0: Start starts the first N hosts of the list, and each Poll
    // starts the next pending hosts, in list order, as jobs end, so that
    // never more than N jobs of the run exist. A host in the reboot wait no
    // longer runs a job and frees its place.
    std::size_t max_running = 0;

    static constexpr std::chrono::seconds kDefaultRebootLimit{300};
};

// Where a host of a run stands.
//
// The reboot wait: a TiriBox or KelmaBox restarts after a configuration was
// sent to it, after its defaults were restored and after a firmware upgrade
// (also one cancelled with -29, which puts the unit back into normal mode).
// The job ends when the unit was told to restart; the host is done once the
// status passes saw the unit gone (no system name) and then back (a system
// name again). Past the request's reboot limit the host fails with `failure`
// "did not come back within N s" (a cancelled upgrade keeps its -29). After
// an upgrade the unit's firmware version as the pass that saw it back read
// it is `version_after`; the version it had at Start means the upgrade did
// not take: failure "came back with the old firmware VERSION".
// Either failure is also written to the history as a record of its own
// (same action, the failure's code as status, the file's base name and the
// failure text as message), after the job's record, so that the history ends
// with the truth for every front end.
enum class HostPhase {
    Pending,     // prepared, its job not started yet
    Running,     // its job runs
    RebootWait,  // its job ended well (or a firmware upgrade was cancelled
                 // after the unit left normal mode), and the unit restarts:
                 // the run waits to see it gone from the status passes and
                 // back, within the run's reboot limit
    Done,        // final: nothing more is polled
};

// One host of a run: who it is, how its start went and where its job is.
struct HostRun {
    int id = 0;
    std::string address;
    DeviceKind kind = DeviceKind::LinuxUnit;
    // The facade's start result: 1 started; negative a DeviceError (-27 the
    // host is busy, -20 it is gone, -22 its backup file name would leave
    // the backup folder); 0 not started yet.
    int start = 0;
    // The job's last progress value: 0..100 percent, negative a DeviceError.
    // Final once `done`.
    int result = 0;
    UpgradeStep step = UpgradeStep::Unknown;
    // Get configuration: the file this host's backup is written to. Named
    // when its job is asked to start (kept when the start or the job fails,
    // though nothing is written then), and replaced when the job has ended
    // well by the name its complete backup was published under: a name
    // taken meanwhile (by another process, say) gets the next counter then.
    // Read it here, never compute it again.
    std::string file;
    // Once `done` after a start: the job's own final value, and the id of
    // its history record or the store's error. A record that could not be
    // stored makes `result` that error (the operation does not count as
    // succeeded), while `operation` still tells how the operation went.
    int operation = 0;
    int record = 0;
    // The host needs no more polling: its start failed, or its job has
    // ended and been reaped (its history record is written) and any reboot
    // wait is over. Same as phase == Done.
    bool done = false;
    HostPhase phase = HostPhase::Pending;
    // The reboot wait has seen the unit gone (no system name in a status
    // pass); once it is seen back the wait is over.
    bool gone = false;
    // Send firmware: the unit's firmware version as the status passes knew
    // it when the run started, and as read once it was back.
    std::string version_before;
    std::string version_after;
    // A failure found by the run after the job itself ended well (the unit
    // never came back within the reboot limit, or came back with its old
    // firmware): the text every front end shows for the host in place of
    // the DeviceErrorText of `result`, which is then negative. Empty
    // otherwise.
    std::string failure;
    // Get configuration that ended with 100: how many of the unit's
    // configuration objects are missing from the file because the unit
    // refused them (0: the backup is whole). Such a backup succeeded: its
    // file is written, its history record's message names the file and
    // MissingObjectsText, and the job's log lists the refused objects.
    int missing_objects = 0;
    // The reboot wait saw the unit gone and back.
    bool restarted = false;
    // The id of the history record the run added for `failure` (or the
    // store's error); 0 when none was added.
    int failure_record = 0;
    // The end of the reboot wait's limit (set when the wait begins).
    std::chrono::steady_clock::time_point reboot_deadline{};

    bool Started() const { return start == 1; }
    bool Succeeded() const { return Started() && done && result >= 100; }
    // The host's outcome code: the final value of its job, else the failed
    // start's result.
    int FinalCode() const { return Started() ? result : start; }
    // The history record of a started host's job is lost.
    bool RecordLost() const { return Started() && done && record < 0; }
};

enum class PrepareOutcome {
    Ready,
    UnknownHost,  // an id that the workspace does not hold (or a stored kind outside 1..5)
    NoHosts,      // nothing to run on
};

struct PrepareResult {
    PrepareOutcome outcome = PrepareOutcome::Ready;
    // "host ID: " and the DeviceErrorText, or "the workspace has no hosts".
    std::string message;

    bool ready() const { return outcome == PrepareOutcome::Ready; }
};

struct CancelReport {
    // Hosts that were asked to cancel (the library's answer is not looked
    // at: a job that refuses goes on and ends with its own result).
    int requested = 0;
    // False when a running host could not be cancelled; `message` then holds
    // the text of the "Cancel upgrade" box (kCancelCaption).
    bool all_cancellable = true;
    std::string message;
};

struct BulkSummary {
    int succeeded = 0;
    int failed = 0;  // failed to start or ended with a negative result
    int total() const { return succeeded + failed; }
};

inline constexpr std::string_view kCancelCaption = "Cancel upgrade";
inline constexpr std::string_view kVardaBoxNotCancellableText =
    "Firmware update of vardaBox2 or vardaBox8 cannot be cancelled.";
inline constexpr std::string_view kNotAllCancelledText =
    "Could not cancel all selected upgrades.\nUpgrade cannot be cancelled once the firmware has "
    "been uploaded to host.";

// "1 object missing", "N objects missing": how every front end names the
// part of a backup that the unit refused (HostRun::missing_objects).
std::string MissingObjectsText(int count);

// Whether a host of `kind` restarts after `op` ended with `operation` (the
// job's own final value), so that a run waits for it (HostPhase::RebootWait).
bool RestartsAfter(DeviceKind kind, DeviceOp op, int operation);

// "did not come back within N s": the failure of a host whose unit did not
// restart within the reboot limit (N the scaled limit in whole seconds,
// at least 1).
std::string NotBackText(std::chrono::milliseconds limit);

// Whether a firmware upgrade at `step` may still be cancelled: a TiriBox or
// KelmaBox while it goes to upgrade mode or uploads, a Linux unit without
// model only while it goes to upgrade mode. VardaBox upgrades never.
bool IsCancellable(DeviceKind kind, UpgradeStep step);

// What the checks that precede an operation's first request to a unit found
// for one host of a run (BulkOperation::CheckUnits).
struct UnitCheck {
    int id = 0;
    std::string address;
    // The kind the workspace holds for the host.
    DeviceKind kind = DeviceKind::LinuxUnit;
    // The connection and write test with the host's stored password
    // (TestNewHost): Passed, Unreachable or PasswordRefused.
    NewHostStatus reach = NewHostStatus::Passed;
    // The kind the unit reports over SNMP (nullopt: it reports no model
    // number, or did not answer).
    std::optional<DeviceKind> reported;
    // 1 every check passed; otherwise the DeviceError of the first that did
    // not: -1 nothing answers, -3 the password grants no write access, -38
    // the unit reports another kind than the workspace holds.
    int code = 1;
    // The operator's text of the failed check; empty when passed.
    std::string message;

    bool passed() const { return code == 1; }
};

class BulkOperation {
  public:
    BulkOperation(CDeviceLibrary& library, BulkRequest request);

    // Takes the hosts of `ids` in that order (kind and address read from the
    // library). Fails on the first unknown id, or when `ids` is empty.
    PrepareResult Prepare(const std::vector<int>& ids);
    // Every host of the workspace, in the library's order. Uses the
    // library's host cursor.
    PrepareResult PrepareAll();

    // The checks made once for the whole list before anything starts: the
    // configuration file against every host's kind (send configuration), the
    // firmware file for the hosts' one kind (send firmware). The other
    // operations pass. Call after a successful Prepare.
    CheckResult Check() const;

    // The questions asked before an operation's first request to each
    // prepared host, which change nothing the unit keeps: the connection and
    // write test with the host's stored password (TestNewHost, as adding a
    // host makes it) and, when the unit answers, whether the kind it reports
    // is the kind the workspace holds (a unit without model number passes).
    // Together with Check (the file against the hosts' kinds) these are
    // every check that precedes a job. Blocks: every host is asked at once,
    // each on a thread of its own, for at most the time-outs of
    // TestNewHost. Call after a successful Prepare; the run need not start.
    std::vector<UnitCheck> CheckUnits() const;

    // Starts one job per prepared host, in list order (a get configuration
    // names each host's backup file first). A host whose start fails is done
    // at once with the start's result; the others go on. Only the first call
    // starts anything. Whether to start after a failed Check is the caller's
    // decision (the console starts after its checksum dialog was accepted).
    void Start();

    // One pass over the hosts that are not done: their progress, upgrade step
    // and whether their job has ended, and for hosts in the reboot wait
    // whether the status passes saw their unit gone and back (or the limit
    // ran out). Never waits for a job or a unit. True while any host still
    // runs or waits.
    bool Poll();

    // Hosts that the request's max_running kept waiting are not started any
    // more: each becomes done with start -29 ("Cancelled by user"). Hosts
    // already started go on. The number of hosts withheld.
    int Withhold();

    // The scaled reboot limit of this run.
    std::chrono::milliseconds RebootLimit() const;

    // Send firmware: asks every running host whose upgrade is cancellable at
    // its last polled step to cancel; hosts that are done do not count (one
    // in the reboot wait counts as not cancellable).
    // Other operations cannot be cancelled: nothing is requested, and
    // all_cancellable is false while a host runs (with no message).
    CancelReport Cancel();
    // The same for the hosts of `ids` only (the rows an operator selected);
    // ids outside the run are ignored.
    CancelReport Cancel(const std::vector<int>& ids);

    // The operation log of a host's last run of this operation ("n/a" when
    // none is known). Without a wait it never blocks: a TiriBox's or
    // KelmaBox's own upgrade log is asked for in the background and arrives
    // later through the device callback. A caller that may block (the CLI)
    // passes `wait` to have that log fetched first, for at most that long.
    std::string LogText(const HostRun& host,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

    const BulkRequest& request() const { return request_; }
    const std::vector<HostRun>& hosts() const { return hosts_; }
    // The host of the run with that id; null when it is not in the run.
    const HostRun* Host(int id) const;
    BulkSummary Summary() const;

  private:
    PrepareResult Take(const std::vector<int>& ids);
    int StartHost(HostRun& host, const std::string& backup_dir);
    void StartPending();
    void EndJob(HostRun& host);
    void CheckRestart(HostRun& host);
    void Fail(HostRun& host, int code, std::string failure);

    CDeviceLibrary& library_;
    const BulkRequest request_;
    std::vector<HostRun> hosts_;
    bool started_ = false;
    std::string backup_dir_;  // get configuration: the folder of this run's backups
};

}  // namespace fleetdesk::core
