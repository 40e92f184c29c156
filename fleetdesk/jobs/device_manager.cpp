/*
 * Runs the set of hosts in one workspace, keeping the database rows and the in-memory devices in
 * step. Unlock comes first: it keeps the master password, turns each stored row that decrypts into
 * a device and starts the status refresher. Adding, removing and changing a host's password write
 * to the store first and touch the device map only after the store has agreed. The map lock is
 * held just long enough to read or change the map, never while waiting for a job. Calls from jobs
 * and the refresher into the application go through one counted gate, which the destructor closes
 * before it stops any thread.
 */
#include "fleetdesk/jobs/device_manager.h"

#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/backup_version.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "fleetdesk/storage/config_repository.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/workspace_access.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

CDeviceManager::CDeviceManager(const std::string& database_path, const Pacing& pacing,
                               SqliteOpenOptions options)
    : store_(database_path, options), pacing_(pacing) {
    // pacing_ is a reference, so this is the address of the caller's object, which therefore has
    // to outlive the registry and its jobs.
    job_settings_.pacing = &pacing_;
}

CDeviceManager::~CDeviceManager() {
    // The gate closes first, so the final reports of the jobs stopped below still reach the store
    // but no longer the application.
    CloseCallbacks();
    // The devices are moved out under the lock and stopped without it. A status snapshot taken
    // meanwhile finds an empty map instead of blocking.
    std::map<int, std::shared_ptr<CQornDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        devices.swap(devices_);
    }
    // Everything is asked first, so that the waits run out together.
    if (refresher_) {
        refresher_->RequestStop();
    }
    for (auto& [id, device] : devices) {
        device->RequestStop();
    }
    if (refresher_) {
        refresher_->Stop();
    }
    // Each interrupted job writes its history record through store_ before
    // its thread ends.
    for (auto& [id, device] : devices) {
        device->WaitForJob();
    }
    devices.clear();
    refresher_.reset();
}

// Takes the callback member by reference and reads it only under the lock, so a setter on another
// thread cannot change it halfway through the copy. The call itself runs on the copy with the lock
// released: a receiver may set a callback without deadlock.
template <typename Callback, typename... Args>
void CDeviceManager::CallApplication(const Callback& callback, Args... args) {
    Callback call;
    {
        std::lock_guard<std::mutex> lock(callback_lock_);
        if (closing_ || !callback) {
            return;
        }
        call = callback;
        // Counted under the same lock that checked closing_, so CloseCallbacks either sees this
        // call and waits for it, or has already turned it away.
        ++calls_running_;
    }
    // Counted out even if the receiver throws, or closing would wait for ever.
    struct Done {
        CDeviceManager* self;
        ~Done() {
            std::lock_guard<std::mutex> lock(self->callback_lock_);
            if (--self->calls_running_ == 0) {
                // Notified with the lock still held: the closing thread cannot leave its wait, and
                // go on to destroy the condition variable, before this call has returned.
                self->callbacks_done_.notify_all();
            }
        }
    } done{this};
    call(args...);
}

void CDeviceManager::CloseCallbacks() {
    std::unique_lock<std::mutex> lock(callback_lock_);
    closing_ = true;
    // The wait gives up the lock while it sleeps, which lets the calls under way take it to count
    // themselves out. With closing_ already set the count can only fall.
    callbacks_done_.wait(lock, [this] { return calls_running_ == 0; });
    status_callback_ = nullptr;
    status_progress_callback_ = nullptr;
    device_callback_ = nullptr;
    history_callback_ = nullptr;
}

void CDeviceManager::NotifyDevice(int host_id) {
    CallApplication(device_callback_, host_id);
}

void CDeviceManager::StatusPassDone() {
    CallApplication(status_callback_);
}

void CDeviceManager::StatusPassProgress() {
    CallApplication(status_progress_callback_);
}

void CDeviceManager::SetStatusCallback(StatusCallback callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    status_callback_ = std::move(callback);
}

void CDeviceManager::SetStatusProgressCallback(StatusCallback callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    status_progress_callback_ = std::move(callback);
}

void CDeviceManager::SetDeviceCallback(HostCallback callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    device_callback_ = std::move(callback);
}

void CDeviceManager::SetHistoryCallback(HostCallback callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    history_callback_ = std::move(callback);
}

int CDeviceManager::Open() {
    return store_.CheckTables();
}

// A result other than 1 is passed on and leaves the registry locked or unlocked as it was.
int CDeviceManager::VerifyMasterPassword(const std::string& password) {
    const int rc = CheckMasterPassword(store_, password);
    if (rc != 1) {
        return rc;
    }
    Unlock(password);
    return 1;
}

int CDeviceManager::SetMasterPassword(const std::string& password) {
    const int rc = StoreMasterDigest(store_, password);
    if (rc != 1) {
        return rc;
    }
    Unlock(password);
    return 1;
}

std::shared_ptr<CQornDevice> CDeviceManager::MakeDevice(int id, const std::string& name,
                                                        const std::string& password,
                                                        DeviceKind kind) {
    // The device gets a lambda that goes through the gate, not the application's callback itself,
    // so a callback set later applies to existing devices too.
    return std::make_shared<CQornDevice>(
        this, id, name, password, kind, [this](int host_id) { NotifyDevice(host_id); },
        job_settings_);
}

void CDeviceManager::SetStatusWriteTests(bool on) {
    // Remembered as well as passed on, because before the first unlock there is no refresher;
    // Unlock hands it the stored value.
    status_write_tests_ = on;
    if (refresher_) {
        refresher_->SetWriteTests(on);
    }
}

int CDeviceManager::Unlock(const std::string& password) {
    // Created on the first unlock but not started here, so that it can be set up and the devices
    // loaded before its thread asks for a snapshot.
    if (!refresher_) {
        refresher_ = std::make_unique<CUpdateDeviceThread>([this] { return StatusSnapshot(); },
                                                           [this] { StatusPassDone(); }, pacing_);
        refresher_->SetWriteTests(status_write_tests_);
        refresher_->SetProgressCallback([this] { StatusPassProgress(); });
    }
    // A repeated unlock only swaps the password used for later encryption. The devices stay, with
    // any jobs they are running.
    if (master_) {
        master_ = password;
        return 0;
    }
    master_ = password;
    std::vector<StoredHost> rows;
    // Built aside and swapped in as a whole, so reading and decrypting the rows does not hold the
    // map lock.
    std::map<int, std::shared_ptr<CQornDevice>> loaded;
    if (store_.LoadHosts(rows) >= 0) {
        for (const StoredHost& row : rows) {
            std::string plain;
            if (DecryptSecret(row.encrypted_password, password, plain) != 1) {
                continue;  // stored under another master password: left out
            }
            // A number outside the known kinds (a foreign or damaged file) is
            // kept as it is: such a host takes the HTTP paths.
            loaded[row.id] = MakeDevice(row.id, row.name, plain, static_cast<DeviceKind>(row.kind));
        }
    }
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        devices_.swap(loaded);
    }
    // The refresher starts with the hosts already in place, and with the SNMP
    // library started on this thread rather than on the refresher's.
    StartSnmp();
    // With an empty status set the refresher stays unstarted; SetStatusHosts starts it once there
    // is something to ask.
    if (!StatusPaused()) {
        refresher_->Start();
    }
    return 1;
}

EncryptFn CDeviceManager::Encryptor(const std::string& password) const {
    // The host password is captured by value, but master_ is read when the store calls the
    // function, so a locked workspace shows up as kCryptoNoKey at that moment.
    return [this, password](std::string& out) {
        if (!master_) {
            return kCryptoNoKey;
        }
        return EncryptSecret(password, *master_, out);
    };
}

int CDeviceManager::ReadMailRelay(MailRelay& out) {
    // The qualified name is needed: inside the class the member of the same name hides the free
    // function.
    return fleetdesk::ReadMailRelay(store_, master_ ? std::string_view(*master_) : "", out);
}

int CDeviceManager::StoreMailRelay(const MailRelayChange& change, std::string* problem) {
    // While locked, only a change that carries a non-empty password is refused; one that leaves
    // the password alone goes through.
    if (!master_ && change.password && !change.password->empty()) {
        return err::kEncryptionFailed;
    }
    return fleetdesk::StoreMailRelay(store_, master_ ? std::string_view(*master_) : "", change,
                                     problem);
}

int CDeviceManager::AddHost(const std::string& name, const std::string& password, DeviceKind kind) {
    return AddHosts({{name, password, kind}}).front();
}

// Each host succeeds or fails on its own, and the results keep the order of the input. If the
// store answers 7, -34, 8 for three hosts, that is what is returned, and devices are made for 7
// and 8 only.
std::vector<int> CDeviceManager::AddHosts(const std::vector<NewHost>& hosts) {
    std::vector<WorkspaceStore::NewHostRow> rows(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        rows[i].name = hosts[i].name;
        rows[i].kind = static_cast<int>(hosts[i].kind);
        rows[i].encrypt = Encryptor(hosts[i].password);
    }
    store_.AddHosts(rows);
    std::vector<int> ids(hosts.size());
    std::map<int, std::shared_ptr<CQornDevice>> added;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ids[i] = rows[i].result;
        if (ids[i] > 0) {
            added[ids[i]] = MakeDevice(ids[i], hosts[i].name, hosts[i].password, hosts[i].kind);
        }
    }
    std::lock_guard<std::mutex> lock(map_lock_);
    for (auto& [id, device] : added) {
        devices_[id] = std::move(device);
    }
    return ids;
}

int CDeviceManager::RemoveHost(int id) {
    const int rc = RemoveHosts({id});
    // RemoveHosts returns a count, here 1, which is turned back into the id callers of the single
    // form expect.
    return rc > 0 ? id : rc;
}

int CDeviceManager::RemoveHosts(const std::vector<int>& ids) {
    // The whole list is checked before the store is touched, so one unknown id leaves all the
    // hosts in place.
    for (int id : ids) {
        if (id <= 0 || !Find(id)) {
            return err::kDeviceNotFound;
        }
    }
    const int rc = ids.size() == 1 ? store_.RemoveHost(ids.front()) : store_.RemoveHosts(ids);
    if (rc <= 0) {
        return rc < 0 ? rc : err::kDbDeleteFailed;
    }
    std::vector<std::shared_ptr<CQornDevice>> removed;
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        for (int id : ids) {
            auto it = devices_.find(id);
            // An id listed twice passes the check above, but its second lookup finds nothing.
            if (it != devices_.end()) {
                // The pointer is kept aside so that the device lives on while its job is stopped
                // and joined below, outside the map lock.
                removed.push_back(std::move(it->second));
                devices_.erase(it);
            }
        }
    }
    // A job still running on a host is stopped and ends (recording its
    // history) before the device goes; the refresher may hold the device
    // until its pass is over. Every stop is asked for before the first wait.
    for (const auto& device : removed) {
        device->RequestStop();
    }
    for (const auto& device : removed) {
        device->WaitForJob();
    }
    return static_cast<int>(ids.size());
}

int CDeviceManager::SetHostPassword(int id, const std::string& password) {
    auto device = id > 0 ? Find(id) : nullptr;
    if (!device) {
        return err::kDeviceNotFound;
    }
    // The device takes the new password only after the store has it, so a failed write leaves both
    // with the old one.
    const int rc = store_.SetHostPassword(id, Encryptor(password));
    if (rc != 1) {
        return rc;
    }
    device->SetPassword(password);
    return 1;
}

int CDeviceManager::FirstHost() {
    std::lock_guard<std::mutex> lock(map_lock_);
    if (devices_.empty()) {
        return err::kDeviceNotFound;
    }
    cursor_ = devices_.begin()->first;
    return cursor_;
}

int CDeviceManager::NextHost() {
    std::lock_guard<std::mutex> lock(map_lock_);
    // The cursor is an id, not an iterator, so hosts may come and go during a walk. With hosts 3,
    // 7 and 9 and the cursor at 7, removing 7 still makes 9 the next. At the end the cursor stays
    // where it is.
    auto it = devices_.upper_bound(cursor_);
    if (it == devices_.end()) {
        return err::kDeviceNotFound;
    }
    cursor_ = it->first;
    return cursor_;
}

std::shared_ptr<CQornDevice> CDeviceManager::Find(int id) const {
    std::lock_guard<std::mutex> lock(map_lock_);
    auto it = devices_.find(id);
    // The caller shares ownership, so a device found here stays valid even if its host is removed
    // afterwards.
    return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CQornDevice>> CDeviceManager::Snapshot() const {
    std::lock_guard<std::mutex> lock(map_lock_);
    std::vector<std::shared_ptr<CQornDevice>> out;
    out.reserve(devices_.size());
    for (const auto& [id, device] : devices_) {
        out.push_back(device);
    }
    return out;
}

std::vector<std::shared_ptr<CQornDevice>> CDeviceManager::StatusSnapshot() const {
    std::lock_guard<std::mutex> lock(map_lock_);
    std::vector<std::shared_ptr<CQornDevice>> out;
    for (const auto& [id, device] : devices_) {
        // No set means no filter, whereas an empty set matches nothing; StatusPaused relies on the
        // same difference.
        if (!status_hosts_ || status_hosts_->count(id) > 0) {
            out.push_back(device);
        }
    }
    return out;
}

bool CDeviceManager::StatusPaused() const {
    std::lock_guard<std::mutex> lock(map_lock_);
    return status_hosts_ && status_hosts_->empty();
}

void CDeviceManager::SetStatusHosts(std::optional<std::set<int>> ids) {
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        status_hosts_ = std::move(ids);
    }
    // A refresher that has not started yet starts with the first hosts to
    // ask (once the workspace is unlocked).
    if (refresher_ && master_ && !StatusPaused()) {
        refresher_->Start();
    }
}

int CDeviceManager::HostCount() const {
    std::lock_guard<std::mutex> lock(map_lock_);
    return static_cast<int>(devices_.size());
}

int CDeviceManager::RunningJobs() const {
    int running = 0;
    // Works on a snapshot, so the devices are queried without holding the map lock.
    for (const auto& device : Snapshot()) {
        running += device->HasJob() ? 1 : 0;
    }
    return running;
}

int CDeviceManager::AddHistory(int host_id, const std::string& host_name, HistoryAction action,
                               int status, std::int32_t date, const std::string& message) {
    return store_.AddHistory(host_id, host_name, static_cast<int>(action), status, date, message);
}

void CDeviceManager::HistoryAdded(int host_id) {
    CallApplication(history_callback_, host_id);
}

}  // namespace fleetdesk

namespace fleetdesk {

std::string CDeviceManager::RecordBackupVersion(int /*host_id*/, const std::string& host_name,
                                                const std::string& file, std::int32_t date) {
    std::string folder;
    {
        // A read that fails (the database busy with many records at once)
        // takes the folder last read, never another repository.
        const bool read =
            store_.GetOption(option::kConfigurationDirectory, folder) > 0 && !folder.empty();
        // Backups may finish on several worker threads at once. The lock covers only the
        // remembered folder, not the database read or the commit.
        std::lock_guard<std::mutex> lock(configuration_folder_lock_);
        if (read) {
            configuration_folder_ = folder;
        } else {
            folder = configuration_folder_;
        }
    }
    if (folder.empty()) {
        // With no folder known, the backup's own is used: "/srv/b/unit.cfg" gives "/srv/b", and a
        // bare "unit.cfg" gives ".".
        const auto slash = file.find_last_of('/');
        folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    }
    return BackupVersionNote(
        CommitBackupVersion(ConfigRepositoryPath(folder), host_name, file, date));
}

}  // namespace fleetdesk
