// CDeviceManager: the host registry of one open workspace. It owns the
// workspace store, the plain master password after the first unlock, one
// CQornDevice per active host, the status refresher, and the three callbacks
// into the application. CDeviceLibrary is its only user.
//
// Threads: every operation is called on one thread (the user-interface
// thread, or the CLI's main thread). Jobs call AddHistory/HistoryAdded and
// the device callback on their worker threads; the refresher takes snapshots
// of the device map and calls the status callback. The map lock guards the
// map against those snapshots; callbacks are copied under their own lock.
// Every call into the application passes the registry's callback gate: once
// closing has begun, no callback reaches the application, and closing waits
// for the calls already under way (a receiver only hands over, so that is
// short; one that waited for the closing thread would never return).
//
// Closing a workspace while jobs run (destruction), in this order:
//   1. the callback gate closes (no status, device or history callback
//      after this);
//   2. the refresher and every job and log fetch are asked to stop, all at
//      once; each wait of theirs ends at once, and no new request goes out;
//   3. the refresher's thread and every job's thread are joined. Each
//      interrupted job first makes its final report, -29 "Cancelled by
//      user" (or its result, had it just finished), which writes its one
//      history record through this registry's store.
// Destruction therefore returns within about a second (a network request
// already under way ends with its answer or its own time-out), every job
// that was started has written exactly one history record, and no thread of
// the registry outlives it. RemoveHost does the same for one host's job.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "fleetdesk/jobs/http_thread.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/storage/mail_relay_options.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

class CUpdateDeviceThread;

class CDeviceManager final : public HistoryWriter {
  public:
    using StatusCallback = std::function<void()>;
    using HostCallback = std::function<void(int host_id)>;

    // `pacing` scales every fixed wait of jobs and the refresher and must
    // outlive the registry.
    CDeviceManager(const std::string& database_path, const Pacing& pacing = Pacing::Production(),
                   SqliteOpenOptions options = {});
    ~CDeviceManager() override;
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    WorkspaceStore& store() { return store_; }
    const Pacing& pacing() const { return pacing_; }
    JobSettings& job_settings() { return job_settings_; }

    // Copies of the callables; set before the unlock (the device callback is
    // copied into every device when it is created).
    void SetStatusCallback(StatusCallback callback);
    // Called during a status pass with what it found so far (see
    // CUpdateDeviceThread::SetProgressCallback).
    void SetStatusProgressCallback(StatusCallback callback);
    void SetDeviceCallback(HostCallback callback);
    void SetHistoryCallback(HostCallback callback);

    // 0 the host table exists; 1 the tables were created; -39.
    int Open();
    // 1; -26 wrong password; -33 no digest; -37; -39. Unlocks on success.
    int VerifyMasterPassword(const std::string& password);
    // 1; -37; -30 the digest could not be stored. Unlocks on success.
    int SetMasterPassword(const std::string& password);
    // Starts the refresher (first time), keeps the master password and, the
    // first time, loads the hosts whose password decrypts. 1 loaded; 0 only
    // the password was replaced.
    int Unlock(const std::string& password);
    bool Unlocked() const { return master_.has_value(); }

    // Registry step of adding a host (after identification). The host id;
    // -34 the name is active; -35 encryption failed (or still locked); -30;
    // -39.
    int AddHost(const std::string& name, const std::string& password, DeviceKind kind);
    // AddHost for many hosts, stored in one transaction of the store
    // (WorkspaceStore::AddHosts): the result of each, in order.
    struct NewHost {
        std::string name;
        std::string password;
        DeviceKind kind = DeviceKind::VardaBox2;
    };
    std::vector<int> AddHosts(const std::vector<NewHost>& hosts);
    // The id; -20; -32; -39. A job running on the host is stopped and waited
    // for (about a second at most): it records -29 in the history and
    // announces it through the callbacks before this returns.
    int RemoveHost(int id);
    // RemoveHost for many hosts with one store commit: every id must be a
    // host of the registry (else -20 and nothing changes). Their number;
    // -20; -32; -39. Jobs still running on them are stopped and waited for.
    int RemoveHosts(const std::vector<int>& ids);
    // 1; -20; -35; -31; -39.
    int SetHostPassword(int id, const std::string& password);

    // The id at the cursor, or -20 at the end (or for an empty registry).
    int FirstHost();
    int NextHost();

    // The workspace's mail relay with its password decrypted under the
    // master password (ReadMailRelay), and a change of it (StoreMailRelay);
    // -35 / -76 while still locked when a password is involved.
    int ReadMailRelay(MailRelay& out);
    int StoreMailRelay(const MailRelayChange& change, std::string* problem);

    // The device of a host id, or null.
    std::shared_ptr<CQornDevice> Find(int id) const;
    std::vector<std::shared_ptr<CQornDevice>> Snapshot() const;
    int HostCount() const;
    // Hosts whose job thread has not been reaped yet.
    int RunningJobs() const;

    // HistoryWriter: stores a record (any thread).
    int AddHistory(int host_id, const std::string& host_name, HistoryAction action, int status,
                   std::int32_t date, const std::string& message) override;
    // Calls the history callback (any thread) unless closing has begun.
    void HistoryAdded(int host_id) override;
    // Commits the backup to the repository beside the workspace's
    // configuration folder (option 5; without one, beside the backup's own
    // folder). Any thread.
    std::string RecordBackupVersion(int host_id, const std::string& host_name,
                                    const std::string& file, std::int32_t date) override;

    // The refresher, once unlocked (null before).
    CUpdateDeviceThread* refresher() { return refresher_.get(); }
    // Write tests in the refresher's passes (see CUpdateDeviceThread); kept
    // for a refresher that starts later. GUI or owner thread.
    void SetStatusWriteTests(bool on);
    // The hosts the refresher asks: nullopt every host (the default), else
    // those of the set; an empty set asks none (the refresher does not
    // start, or pauses after its pass). Any thread.
    void SetStatusHosts(std::optional<std::set<int>> ids);

  private:
    std::shared_ptr<CQornDevice> MakeDevice(int id, const std::string& name,
                                            const std::string& password, DeviceKind kind);
    EncryptFn Encryptor(const std::string& password) const;
    // The callback gate: `call` gets the current callback (copied under the
    // lock) unless closing has begun; CloseCallbacks waits for calls under
    // way and admits none afterwards.
    template <typename Callback, typename... Args>
    void CallApplication(const Callback& callback, Args... args);
    void CloseCallbacks();
    void NotifyDevice(int host_id);
    void StatusPassDone();
    void StatusPassProgress();
    // The devices of the next status pass.
    std::vector<std::shared_ptr<CQornDevice>> StatusSnapshot() const;
    bool StatusPaused() const;

    WorkspaceStore store_;
    const Pacing& pacing_;
    JobSettings job_settings_;
    std::optional<std::string> master_;

    mutable std::mutex map_lock_;
    std::map<int, std::shared_ptr<CQornDevice>> devices_;
    int cursor_ = 0;                             // last id returned by FirstHost/NextHost
    std::optional<std::set<int>> status_hosts_;  // map lock

    std::mutex callback_lock_;
    std::condition_variable callbacks_done_;
    StatusCallback status_callback_;  // callback lock (all six)
    StatusCallback status_progress_callback_;
    HostCallback device_callback_;
    HostCallback history_callback_;
    std::mutex configuration_folder_lock_;
    std::string configuration_folder_;  // configuration_folder_lock_
    bool closing_ = false;
    int calls_running_ = 0;

    std::unique_ptr<CUpdateDeviceThread> refresher_;
    bool status_write_tests_ = false;
};

}  // namespace fleetdesk
