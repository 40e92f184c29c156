// CDeviceLibrary: the one object through which the console (and
// fleetdesk-cli) reaches a workspace's hosts: set-up and master password,
// host management, the four device operations, history, options, mail and
// the data directories. One object per open workspace; it owns the host
// registry (CDeviceManager).
//
// Results follow the device library: positive success (1 or an id), 0
// nothing done / not found, negative a DeviceError code (SendMail: the mail
// client's codes). An unknown host id gives -20.
//
// Threads: every member is called on one thread (the user-interface
// thread). Apart from those that say otherwise (AddHost, TestConnection,
// SendMail, the static checks and FetchLogText talk to units, a mail server
// or the disk), none of them waits for the network, for a history record
// being committed, or for a running job. The three callbacks are invoked on
// job, log and refresher threads and must only hand over (post an event);
// they may read getters but must not start, poll or cancel operations.
//
// Destruction (closing the workspace) stops every running job instead of
// waiting for it and returns within about a second; no callback reaches the
// application once it has begun. Each interrupted job still writes its one
// history record: the operation's action, status -29 "Cancelled by user",
// the file's base name (or "-"). See device_manager.h and http_thread.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/jobs/device_manager.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

class CDeviceLibrary {
  public:
    // Creates the data directories below `data_root` (when given) and the
    // registry on `database_path`. Nothing is opened yet.
    CDeviceLibrary(const std::string& database_path, std::optional<std::string> data_root,
                   const Pacing& pacing = Pacing::Production(), SqliteOpenOptions options = {});
    ~CDeviceLibrary();
    CDeviceLibrary(const CDeviceLibrary&) = delete;
    CDeviceLibrary& operator=(const CDeviceLibrary&) = delete;

    void SetStatusCallback(CDeviceManager::StatusCallback callback);
    void SetStatusProgressCallback(CDeviceManager::StatusCallback callback);
    void SetDeviceCallback(CDeviceManager::HostCallback callback);
    void SetHistoryCallback(CDeviceManager::HostCallback callback);

    // 0 the tables exist; 1 they were created; -39. With a data root, the
    // directory options 3 to 6 are stored afterwards.
    int Open();
    // 1, -26, -33, -37, -39; 1 unlocks the workspace and loads its hosts.
    int VerifyMasterPassword(const std::string& password);
    // 1 or -37 (-30 when the digest cannot be stored); unlocks.
    int SetMasterPassword(const std::string& password);

    // Identifies the unit over SNMP, stores it and reads its three texts.
    // The host id; 0 missing text; -38 unknown model number; -34 name
    // active; -35; -30; -39.
    int AddHost(const std::string& host, const std::string& password);
    // What AddHost learns of a unit before it stores it: its kind
    // (DetectDeviceKind: 1 to 5, or -38 for a model number of no known kind)
    // and, for a known kind, the three texts it reports. Keeps no state and
    // may run on any thread, several at once; blocks for the SNMP time-outs
    // of a silent address.
    struct IdentifiedHost {
        std::string host;
        std::string password;
        int kind = 0;
        DeviceTexts texts;
    };
    static IdentifiedHost IdentifyHost(const std::string& host, const std::string& password);
    // The store step of AddHost for hosts identified before, all in one
    // transaction of the workspace (CDeviceManager::AddHosts): per host, in
    // order, what AddHost returns for it (the id; 0 missing text; -38 as
    // identified; -34, also for a host named twice; -35; -30; -39).
    std::vector<int> AddIdentifiedHosts(const std::vector<IdentifiedHost>& hosts);
    // The id; -20; -32; -39. A job running on the host is stopped: it
    // records -29 in the history (announced through the history callback)
    // before this returns, within about a second.
    int RemoveHost(int id);
    // RemoveHost for many hosts with one commit to the workspace file: all
    // or none. Their number; -20 (one is no host); -32; -39.
    int RemoveHosts(const std::vector<int>& ids);
    int SetHostPassword(int id, const std::string& password);
    int FirstHost();
    int NextHost();
    int GetModel(int id);
    int GetState(int id);
    int GetUpgradeStep(int id);
    int GetHostName(int id, char* buffer, std::size_t capacity);
    int GetPassword(int id, char* buffer, std::size_t capacity);
    // 1 and the text; 0 and "n/a" when none is known; -20.
    int GetSystemName(int id, char* buffer, std::size_t capacity);
    int GetDescription(int id, char* buffer, std::size_t capacity);
    int GetFirmwareVersion(int id, char* buffer, std::size_t capacity);
    // 1 and the stored log text of op 0..3 (or "n/a"); -1 another op; -20.
    // Never waits for the unit: when the firmware log of a TiriBox or
    // KelmaBox is asked for and none is stored (and no operation runs), the
    // unit's own upgrade log is fetched in the background; the device
    // callback announces it once it has become the stored text.
    int GetLogText(int id, int op, char* buffer, std::size_t capacity);
    // SnmpWriteTest with the host's name and password; -20.
    int TestConnection(int id);

    // The same texts as strings (nullopt: unknown host, or no text known).
    std::optional<std::string> HostName(int id);
    std::optional<std::string> SystemName(int id);
    std::optional<std::string> Description(int id);
    std::optional<std::string> FirmwareVersion(int id);
    // The restart watch of a host whose job has ended (see
    // CQornDevice::WatchRestart); off again once the wait is over. Signs of
    // an unknown host are none.
    void WatchRestart(int id, bool on);
    CQornDevice::RestartSigns RestartSigns(int id);
    // As GetLogText (nullopt: unknown host or op).
    std::optional<std::string> LogText(int id, int op);
    // For callers that may block (a command-line program, not the
    // user-interface thread): as LogText, but when the unit's own upgrade log
    // is to be fetched, waits for the fetch for at most `limit` first.
    std::optional<std::string> FetchLogText(int id, int op, std::chrono::milliseconds limit);

    // Operations: 1 started; -27 busy; -28; -20.
    int StartGetConfiguration(int id, const std::string& file);
    int StartSendConfiguration(int id, const std::string& file);
    // Copies the file into the firmware directory (option 4) first; a failed
    // copy is ignored.
    int StartSendFirmware(int id, const std::string& file);
    int StartRestoreDefaults(int id);
    // The last progress value; reaps a finished job. -20 for an unknown id
    // (indistinguishable from the job's own -20, which no job reports).
    int PollProgress(int id);
    // How the host's last operation ended, once PollProgress shows it over
    // (nullopt: unknown host). `result` is the job's own final value,
    // `record` the id of its history record or the store's error (when that
    // is negative, PollProgress gives the error, not the job's value), and
    // `file` the operation's file (a backup's published name).
    // `missing_objects` counts the objects a backup that ended with 100
    // lacks because the unit refused them (its record's message says so).
    struct OperationEnd {
        int result = 0;
        int record = 0;
        std::optional<std::string> file;
        int missing_objects = 0;
    };
    std::optional<OperationEnd> LastOperationEnd(int id);
    // 1 (or -20).
    int ClearError(int id);
    // 1 accepted; -1 not; -20.
    int CancelUpgrade(int id);
    // True while the host's job thread exists: after a job's final report
    // the state is already idle, but the job still ends (it has written its
    // history record once this turns false after a poll). False for an
    // unknown id.
    bool HasRunningJob(int id);
    // Completed passes of the status refresher (0 while locked). A fresh
    // process knows no unit texts before the first pass.
    unsigned long long StatusPasses();
    // The front end that shows login failures asks for write tests in the
    // status passes (off by default: a command-line run asks nothing it
    // does not need). Call before the workspace is unlocked or at any time.
    void SetStatusWriteTests(bool on);
    // The hosts the status passes ask: every host (nullopt, the default),
    // those of the set, or none (an empty set: no pass runs, and no unit is
    // asked anything it is not worked on). Before or after the unlock.
    void SetStatusHosts(std::optional<std::set<int>> ids);
    // Starts the next status pass now (no effect while locked).
    void RequestStatusPass();
    // The refresher's verdict on the host's password (nullopt: not tested
    // since the password was set, or unknown host).
    std::optional<bool> PasswordVerdict(int id);
    static int CheckFirmwareFile(const std::string& path, int kind, const std::string& md5 = {});
    static int CheckConfigurationFile(const std::string& path, int kind);
    static int SnmpWriteTest(const std::string& host, const std::string& password);
    static int CheckWebServer(const std::string& host);
    // Shuts the process's SNMP library down: once, at exit, after every
    // library and its threads are gone.
    static void ShutdownSnmp();
    // The pacing of the library's jobs and status passes: what a front end
    // scales its own waits for the units with.
    const Pacing& pacing() const;

    // History: the new log id; -20 host id below 1; -30; -39. Calls the
    // history callback after the insert.
    int AddHistory(int host_id, const std::string& host_name, int action, int status,
                   std::int32_t date, const std::string& message);
    // Records matching a condition built by BuildHistoryCondition (empty:
    // all, in table order); empty on failure.
    std::vector<HistoryRecord> QueryHistory(const std::string& condition);

    // 1 found; 0 not found; -39.
    int GetOption(int key, char* buffer, std::size_t capacity);
    int GetOption(int key, std::string& value);
    // 1 stored; 0 failed; -39.
    int SetOption(int key, const std::string& value);

    // Mails `body` through the workspace's relay (sender = envelope sender
    // and From): the server of option 8 with the plain client, or the secure
    // relay of options 20 to 23 when one is set (smtp::SendOneMail). The mail
    // client's result: 1 sent, otherwise its code (-76, -77: the stored relay
    // cannot be used). When `cause` is given it receives the client's
    // LastFailure() (empty after a success): the result codes' texts are
    // placeholders.
    int SendMail(const std::string& sender, const std::string& recipient,
                 const std::string& subject, const std::string& body, std::string* cause = nullptr);

    // The relay SendMail uses, its password decrypted (1; -76; -77); a
    // change of it (1; -77 with the refusal in `problem`; -35; 0; -39); what
    // it holds without the password.
    int GetMailRelay(MailRelay& out);
    int SetMailRelay(const MailRelayChange& change, std::string* problem = nullptr);
    MailRelaySummary GetMailRelaySummary();

    // Data directories (no workspace needed).
    static int GetDataRoot(char* buffer, std::size_t capacity);
    static void CreateDataDirectories(const std::string& root);
    int StoreDirectoryOptions(const std::string& root);

  private:
    // Tests and benchmarks reach the registry through this (defined in
    // tests/support), never the application.
    friend struct DeviceLibraryTestAccess;

    int CopyText(const std::optional<std::string>& text, char* buffer, std::size_t capacity);

    std::optional<std::string> data_root_;
    std::unique_ptr<CDeviceManager> manager_;
};

}  // namespace fleetdesk
