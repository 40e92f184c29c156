// FleetDeskModel: the one object through which the controller, the main
// window and the dialogs reach the open workspace. While a workspace is open
// it owns the DeviceDataTable, the WorkspaceSettings and the CDeviceLibrary;
// it converts display strings to UTF-8 for the library, copies library state
// into the records, and turns the library's callbacks (worker threads) into
// FleetDeskEvent / HistoryEvent posts to the event sink.
//
// States: no workspace (library null) -> locked (OpenWorkspace: settings and
// library, no table, no refresher) -> ready (CheckPassword + LoadDevices, or
// CreateWorkspace: table filled, status refresher running). CreateWorkspace
// and OpenWorkspace begin with CloseWorkspace.
//
// Threads: every member runs on the GUI thread, except SetEventSink (any
// thread) and the three library callbacks, which run on the status
// refresher's and the job threads and only refresh records (under the
// table's mutex) and post events. The waits of the dialogs (CheckNewHost,
// StartHostLoginTest, StartSendMail) run on workers of the model that touch
// only copies; their answers are delivered on the GUI thread from the event
// loop.
//
// Results: negative values are DeviceError codes (DeviceErrorText gives the
// message); FleetDeskException is thrown for the conditions named below and
// std::runtime_error("La falla!") for text that cannot be converted.
#pragma once

#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pacing.h"
#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/main_view.h"
#include "fleetdesk/console/workspace_settings.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/database_waits.h"
#include "fleetdesk/vocabulary/mail_relay.h"

class wxEvent;
class wxEvtHandler;

namespace fleetdesk {

class CDeviceLibrary;
namespace test {
struct ModelInternals;
}

// Result of checking a new host (CheckNewHost).
struct ConnectionTestResult {
    wxString address;
    // 0 reachable and password accepted; 1 the web server did not answer;
    // 2 the SNMP write test with the password failed.
    int result = 0;
};

struct ModelEvent {
    // Type 0: the result of checking a new host; valid during the call only.
    // It arrives on the GUI thread through the event queue, after
    // CheckNewHost has returned.
    const ConnectionTestResult* payload = nullptr;
    int type = 0;
    // Type 1 (kHostsRemovedElsewhere): hosts of the table that the workspace
    // file no longer holds (another program, fleetdesk-cli host remove say,
    // removed them) and that no job or run of this console works on any
    // more; valid during the call only. A listener lets go of the records
    // and has the model drop them (RemoveHost); a host still worked on is
    // told once its work has ended (its history record written), at the
    // status pass after that.
    const std::vector<DeviceData*>* removedHosts = nullptr;
};
inline constexpr int kHostsRemovedElsewhere = 1;

class FleetDeskModelEventHandler {
  public:
    // GUI thread, from the event loop (the model delivers the answer of a
    // check made on a worker); listeners registered at that moment are told.
    virtual void OnModelEvent(const ModelEvent& event) = 0;

  protected:
    ~FleetDeskModelEventHandler() = default;
};

// How the model builds its libraries: production pacing and SQLite waits by
// default; tests scale the waits (the 7 s status pass) down.
struct ModelOptions {
    const Pacing* pacing = nullptr;  // null: Pacing::Production()
    // How long the library's database connections wait for locks held by
    // others; whether a missing file is created is decided per operation.
    core::DatabaseWaits database{};
    // Longest wait, while a workspace is being opened, for a file locked by
    // another process: the GUI thread waits this long before the file is
    // reported as not openable.
    std::chrono::milliseconds openWait{2000};
};

// OpenWorkspace's result for a workspace that cannot be written (read-only
// file, folder or medium): the console's own code, outside the DeviceError
// range. Such a workspace is not opened: every job writes a history record
// into it.
inline constexpr int kWorkspaceReadOnly = -1000;

class FleetDeskModel {
  public:
    explicit FleetDeskModel(ModelOptions options = {});
    // Closes the workspace (the library first: its refresher stops before
    // the table goes); notifies nobody.
    ~FleetDeskModel();
    FleetDeskModel(const FleetDeskModel&) = delete;
    FleetDeskModel& operator=(const FleetDeskModel&) = delete;

    // Where library callbacks post their events (not owned; null: dropped).
    // Any thread. Once it returns, no post to the previous sink is in flight,
    // so a window may call SetEventSink(nullptr) and then be destroyed.
    void SetEventSink(wxEvtHandler* sink);

    // --- Workspace ---------------------------------------------------------
    // Creates the data root's directories, the database and its tables, the
    // master password digest (option 1) and the name (option 2); fills the
    // settings' configuration and firmware directories from options 5 and 4.
    // 1 (ready) or a negative code; on failure the caller closes the
    // workspace. The master password is not kept.
    int CreateWorkspace(WorkspaceSettings settings);
    // Opens an existing workspace file, locked. The file is inspected first
    // and left unchanged unless it is a writable workspace. -39 when it
    // cannot be opened (also: locked by another process beyond the open
    // wait); kWorkspaceReadOnly; throws FleetDeskException "Cound not read
    // program options form the database." when it is not a workspace (not
    // SQLite, another program's database, no workspace name). On failure
    // the caller closes.
    int OpenWorkspace(const wxString& path);
    // True while OpenWorkspace waits for a locked file: the window keeps
    // drawing meanwhile, and a close request must wait until it returns.
    bool IsOpeningWorkspace() const { return opening_; }
    // Verifies a candidate master password; true unlocks the workspace (the
    // library loads its hosts and starts the status refresher).
    bool CheckPassword(const wxString& password);
    // True once the master password was set or verified for this workspace.
    bool IsUnlocked() const { return unlocked_; }
    // Builds the table from the unlocked library's hosts.
    void LoadDevices();
    void CloseWorkspace();
    bool HasWorkspace() const { return library_ != nullptr; }

    // May be null (see the states above). Valid until the next workspace
    // operation; GUI thread. Windows use the operations of this class; the
    // library itself stays inside the model.
    const WorkspaceSettings* GetSettings() const { return settings_.get(); }
    DeviceDataTable* GetDeviceTable() { return table_.get(); }

    // --- Hosts -------------------------------------------------------------
    // Adds each pair (identifying the unit over SNMP) and files its record,
    // through the same address check and store as fleetdesk-cli host add
    // (the unit was tested by CheckNewHost before). The identification runs
    // on a worker; once every pair is through, the new rows are in the
    // table and `done` runs on the GUI thread with the pairs that could not
    // be added, in order (empty: all added). Closing the workspace stops
    // the work after the host it is on (the rest count as not added, and
    // `done` is not called). false: no workspace, or an add is under way
    // (nothing started).
    using AddHostsDone = std::function<void(const std::vector<HostCredentials>& failed)>;
    bool StartAddHosts(std::vector<HostCredentials> hosts, AddHostsDone done);
    bool IsAddingHosts() const { return adder_.joinable(); }
    // The library's result; a positive one also drops the host's record.
    int RemoveHost(int hostId);
    // RemoveHost for a selection, with one commit to the workspace file.
    int RemoveHosts(const std::vector<int>& hostIds);
    // Drops a host that another program removed from the workspace file
    // (ModelEvent kHostsRemovedElsewhere): the library lets it go (the file
    // keeps its row marked removed, and its history) and the record goes
    // whatever the file answers, so it is reported once.
    void DropRemovedHost(int hostId);
    // Stores a new host password; positive: the record is refreshed and
    // EVT_UPDATE_DEVICE posted.
    int ChangeHostPassword(int hostId, const wxString& password);
    // The connection and write test of a new host, the same check and order
    // as fleetdesk-cli host add (core::TestNewHost: the SNMP write test, and
    // only when it fails the questions that tell a refused password - 2 -
    // from silence - 1 - with the web probe's limit scaled by the model's
    // pacing). The check runs on a worker (see "Work on a worker"); this
    // returns at once, and the result reaches every listener registered
    // when it arrives, in order, on the GUI thread.
    void CheckNewHost(const wxString& address, const wxString& password);
    // SNMP write test with the two texts: its result.
    int TestHostLogin(const wxString& address, const wxString& password);
    bool HasHost(const wxString& address) const;
    // Clears a host's Error state in the library and re-reads its state.
    void ResetError(DeviceData& record);
    // Copies the library's state of the record's host into it.
    void RefreshDevice(DeviceData& record);
    void RefreshAllDevices();
    // The operation log of the host's last run of operation 0..3.
    wxString GetDeviceLog(const DeviceData& record, int op);
    void AddListener(FleetDeskModelEventHandler* handler);
    // Removes every occurrence.
    void RemoveListener(FleetDeskModelEventHandler* handler);

    // --- File checks -------------------------------------------------------
    // The firmware check of the checksum query (runs are made below).
    int ValidateFirmwareFile(const wxString& file, int kind, const wxString& md5 = {});

    // --- Host lists of the operation pages (options 15 and 14) ---------------
    // Stored as each host id followed by ";".
    void SaveConfigurationList(const HostList& records);
    void SaveFirmwareList(const HostList& records);
    // Records of the stored list, in order; empty when none is stored. A
    // stored id without a record in the table throws FleetDeskException
    // "Action list device not found in the DeviceDataTable!". The whole
    // stored text is read, however long.
    HostList LoadConfigurationList();
    HostList LoadFirmwareList();

    // --- What the windows read and write --------------------------------------
    // The windows reach the workspace only through these (and the operations
    // above); each answers its "nothing" without a workspace. GUI thread.

    // How an address typed for a new host stands before any unit is asked.
    enum class NewHostAddress {
        Acceptable,    // a dotted IPv4 address that no host holds yet
        Invalid,       // not a dotted IPv4 address
        AlreadyAdded,  // a workspace host or one of `listed` names it already
    };
    // The address check of the add-hosts flow (the one fleetdesk-cli host add
    // makes): `listed` are the hosts the caller is about to add. A text
    // counts as the same host when it equals the address ignoring case or
    // names the same IPv4 address. No I/O.
    NewHostAddress CheckNewHostAddress(const wxString& address,
                                       const std::vector<wxString>& listed) const;

    // The history view's question: the hosts to show (empty: every host)
    // and the action kinds ticked.
    struct HistoryQuery {
        std::vector<int> hostIds;
        bool getConfiguration = true;
        bool sendConfiguration = true;
        bool sendFirmware = true;
    };
    // One listed record in display texts: the local date and time
    // ("%Y/%m/%d %H:%M:%S"), the host, the action and status names, the file.
    struct HistoryEntry {
        wxString date;
        wxString hostName;
        wxString action;
        wxString status;
        wxString message;
        // The stored record behind the texts.
        int hostId = 0;
        int actionCode = 0;
        int statusCode = 0;
        std::int32_t dateValue = 0;
        std::string hostUtf8;
        std::string messageUtf8;
    };
    // The records the query selects, newest first when anything is filtered
    // (every record in table order otherwise); none when no action kind is
    // ticked, the query fails or no workspace is open. When it selects
    // nothing, the file is looked at: `failure` (when given) receives why
    // the workspace can no longer be read (the file was removed, or
    // overwritten by something that is not a workspace), and stays empty
    // when the workspace simply holds no such record.
    std::vector<HistoryEntry> QueryHistory(const HistoryQuery& query, wxString* failure = nullptr);

    // The configuration history of a backup's record (a successful "Get
    // Configuration"): the version of the unit that the backup made or found
    // unchanged, in the repository beside the workspace's configuration
    // folder. Reads files only; GUI thread.
    static bool IsBackupRecord(const HistoryEntry& entry);
    struct VersionComparison {
        bool ok = false;
        wxString error;  // !ok: why there is nothing to compare
        wxString title;  // "ADDRESS: version N (FILE) against version N-1 (FILE)"
        wxString diff;   // unified diff; empty when nothing changed
        int added = 0;
        int removed = 0;
    };
    // The record's version against the unit's version before it (against
    // nothing for the first).
    VersionComparison CompareWithPrevious(const HistoryEntry& entry);
    // Writes the record's version, byte for byte its backup file, into the
    // workspace's folder as ADDRESS_vN_COMMIT.cnf: the path, or empty with
    // `error` set.
    wxString WriteVersionFile(const HistoryEntry& entry, wxString* error);

    // The secure relay of the mail settings (options 20 to 23). The stored
    // password is never read back into the windows: only whether there is
    // one.
    struct MailRelaySettings {
        wxString port;  // decimal, or empty for the security's default port
        MailSecurity security = MailSecurity::None;
        wxString user;                     // empty: no login (a stored password goes with it)
        bool passwordStored = false;       // filled by GetMailSettings
        std::optional<wxString> password;  // SaveMailSettings: a new password; nullopt keeps it
    };
    // The workspace's mail settings: the default sender (option 13) and the
    // SMTP server (option 8); empty texts when unset or without workspace.
    struct MailSettings {
        MailSettings() = default;
        MailSettings(wxString sender_, wxString server_,
                     std::optional<MailRelaySettings> relay_ = std::nullopt)
            : sender(std::move(sender_)), server(std::move(server_)), relay(std::move(relay_)) {}
        wxString sender;
        wxString server;
        // GetMailSettings: always set (defaults when no relay is stored).
        // SaveMailSettings: stored when set, left as it is otherwise.
        std::optional<MailRelaySettings> relay;
    };
    MailSettings GetMailSettings();
    // Stores the sender, then the server, as given (an empty server
    // included), then the relay when it is set. 1 all stored; 0 a store
    // failed; negative a DeviceError (-20 without workspace; -77 a relay
    // MailRelayProblem refuses, nothing stored; -35).
    int SaveMailSettings(const MailSettings& settings);
    // Why the relay of `settings` cannot be stored, as the sentence the
    // settings dialog shows (a port that is no number from 1 to 65535, a
    // login without encryption, ...); empty when it can.
    static wxString MailRelayProblem(const MailSettings& settings);
    // True when the e-mail dialogs' address pattern matches in `text`.
    static bool IsEmailAddress(const wxString& text);
    // The dialogs' refusal of an address that does not match.
    static wxString InvalidEmailAddressText();

    // Mails `body` through the workspace's mail relay (the SMTP server, and
    // the secure relay when one is set). The result: 1 sent;
    // otherwise the mail client's code (-20 without workspace), and
    // `causeLine` (when given) receives a line break and what went wrong.
    // Blocks until the mail client returns (its waits are bounded).
    int SendMail(const wxString& sender, const wxString& recipient, const wxString& subject,
                 const wxString& body, wxString* causeLine = nullptr);

    // The program's default data folder (the user's documents folder and
    // "FleetDesk", with a trailing separator); empty when it is not known.
    static wxString DefaultDataRoot();

    // --- Work on a worker -------------------------------------------------------
    // The waits of the dialogs (a unit's SNMP and web time-outs, a silent mail
    // server) run on a thread of the model's, so the event loop keeps running
    // (the window repaints, moves and closes) while a dialog shows its
    // waiting state. Each answer comes back to the GUI thread through the
    // event queue and is handed to `done` only while `owner` still exists
    // (a dialog destroyed meanwhile is not called). The worker gets copies
    // of every text and touches neither the library nor a window. The
    // model's destruction waits for the workers still running (every wait
    // is bounded by its time-outs) and delivers nothing after it. GUI thread.

    // TestHostLogin on a worker: `done` gets its result.
    void StartHostLoginTest(const wxString& address, const wxString& password, wxEvtHandler* owner,
                            std::function<void(int result)> done);
    // SendMail on a worker, through the workspace's mail relay as it is
    // when this is called: `done` gets SendMail's result and cause line.
    void StartSendMail(const wxString& sender, const wxString& recipient, const wxString& subject,
                       const wxString& body, wxEvtHandler* owner,
                       std::function<void(int result, const wxString& causeLine)> done);
    // Workers started and not yet delivered (or dropped).
    int PendingWork() const { return static_cast<int>(deliveries_.size()); }

    // --- Bulk runs --------------------------------------------------------------
    // The model owns one run per operation page tracker (the slots are the
    // trackers' kinds); windows and controller reach a run only through
    // these. A run is replaced by the next one of its slot (the jobs of the
    // earlier one keep running in the library and write their records) and
    // every run goes with the workspace, before the library.
    enum class RunSlot : int {
        GetConfiguration = 0,
        SendConfiguration = 1,  // and restore default configuration
        Firmware = 2,
    };
    // Makes the slot's run over the records, in their order, and prepares
    // it (the library knows every host): the run, or null when there is no
    // workspace or a host is unknown.
    core::BulkOperation* MakeRun(RunSlot slot, core::BulkRequest request, const HostList& hosts);
    // Starts the jobs of the slot's run. A host whose start failed has its
    // record's state set: Error after send configuration, restore default
    // and send firmware, the library's state after get configuration.
    void StartRun(RunSlot slot);
    // The slot's run; null when none was made in this workspace.
    const core::BulkOperation* Run(RunSlot slot) const;
    // One Poll of every run that has hosts still running, and the records
    // of those hosts brought up to date: state (Rebooting while the run
    // waits for the unit's restart, Error when the run found a failure of
    // its own, otherwise the library's), and upgrade step of a firmware run.
    void PollRuns();
    // The slot of another run than `except` in which `hostId` runs (the job
    // that keeps a host busy for a run whose start it refused); nothing when
    // none does.
    std::optional<RunSlot> SlotRunning(int hostId, RunSlot except) const;
    // Asks the hosts of the slot's run that the records name to cancel
    // (send firmware only; see core::BulkOperation::Cancel).
    core::CancelReport CancelRun(RunSlot slot, const HostList& hosts);
    // Shuts the process's SNMP library down (once, at exit, after every
    // workspace and its threads are gone).
    static void ShutdownSnmp();

  private:
    // Tests look at the library behind the model (tests/support/model_internals.h).
    friend struct test::ModelInternals;

    int ConnectLibrary();
    void SaveList(int option, const HostList& records);
    HostList LoadList(int option);
    void ReadSettingsOptions();
    void Post(wxEvent* event);

    // Library callbacks (worker threads). `library` is the library that
    // calls them: it outlives every call (its destruction joins the threads).
    // `wholePass`: the pass is over (otherwise it still waits for some units).
    void OnStatusRefreshed(CDeviceLibrary& library, bool wholePass = true);
    void OnDeviceProgress(int hostId);
    void OnHistoryAdded(int hostId);
    std::shared_ptr<DeviceDataTable> Table() const;
    // Refresher thread, after a pass: the ids of `table` that the workspace
    // file no longer holds as hosts (none when the file cannot be read:
    // an unreadable file says nothing about its hosts).
    std::vector<int> HostsGoneFromFile(const DeviceDataTable& table) const;
    // GUI thread: tells the listeners of the hosts of `gone` that are still
    // in the table of workspace `generation` and no longer worked on.
    void DeliverHostsGone(unsigned generation, const std::vector<int>& gone);
    bool IsWorkedOn(int hostId);

    const Pacing& pacing_;
    const ModelOptions options_;

    // Written on the GUI thread only; the refresher takes a reference under
    // tableLock_, so a table replaced by LoadDevices stays alive until the
    // pass that still uses it is over.
    mutable std::mutex tableLock_;
    std::shared_ptr<DeviceDataTable> table_;
    std::unique_ptr<WorkspaceSettings> settings_;
    std::unique_ptr<CDeviceLibrary> library_;
    // The workspace file of library_ (UTF-8), for the refresher's look at
    // the hosts it holds; set before the library starts, cleared after it
    // stopped. The generation tells a workspace's late answers from the
    // next one's.
    std::string workspaceFile_;
    // The workspace file as it was when last found readable (device, inode,
    // size, modification time): an empty history of an unchanged file needs
    // no new look at it.
    std::optional<std::array<long long, 4>> fileSeenReadable_;
    // The workspace file as it was when the refresher last found every host
    // of the table in it: a pass over an unchanged file reads no host rows.
    mutable std::mutex hostsSeenLock_;
    mutable std::optional<std::array<long long, 4>> hostsSeenComplete_;
    unsigned generation_ = 0;
    bool unlocked_ = false;
    bool opening_ = false;
    std::vector<FleetDeskModelEventHandler*> listeners_;

    std::mutex sinkLock_;
    wxEvtHandler* sink_ = nullptr;
    // Hosts whose progress announcement waits on the GUI thread.
    std::mutex progressLock_;
    std::set<int> progressWaiting_;

    // --- Work on a worker -------------------------------------------------------
    // What a worker answers: a result code and a text.
    struct WorkAnswer {
        int code = 0;
        wxString text;
    };
    // `work` runs on a new worker and must touch nothing of the model but
    // what it captured by value (and the pacing); `done` runs later on the
    // GUI thread with its answer, when `owner` is null or still exists.
    void RunOnWorker(wxEvtHandler* owner, std::function<WorkAnswer()> work,
                     std::function<void(const WorkAnswer&)> done);
    void Deliver(int ticket, const WorkAnswer& answer);
    // Joins the workers whose answer has been queued.
    void ReapWorkers();
    void JoinWorkers();
    struct Worker {
        std::thread thread;
        bool finished = false;  // under workerLock_
    };
    struct Delivery;
    std::mutex workerLock_;
    std::list<Worker> workers_;
    // Receives the workers' answers; lives as long as the model.
    std::unique_ptr<wxEvtHandler> relay_;
    // GUI thread: the answers awaited, by ticket.
    std::map<int, std::unique_ptr<Delivery>> deliveries_;
    int nextTicket_ = 0;

    // --- Adding hosts (GUI thread, but for the adder's work) ------------------
    struct AddedHosts;
    void FinishAddHosts(const std::shared_ptr<AddedHosts>& added);
    void StopAddingHosts();
    std::thread adder_;
    std::atomic<bool> stopAdding_{false};
    std::shared_ptr<AddedHosts> adding_;

    // --- Bulk runs (GUI thread) ----------------------------------------------
    void DropRuns();
    core::BulkOperation* MutableRun(RunSlot slot);
    std::array<std::unique_ptr<core::BulkOperation>, 3> runs_;
};

}  // namespace fleetdesk
