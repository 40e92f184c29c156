#include "fleetdesk/console/fleetdesk_model.h"

#include <sys/stat.h>

#include <wx/event.h>
#include <wx/evtloop.h>
#include <wx/weakref.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <future>
#include <string_view>
#include <utility>

#include "fleetdesk/console/fleetdesk_events.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/core/config_history.h"
#include "fleetdesk/core/history_view.h"
#include "fleetdesk/core/mail_delivery.h"
#include "fleetdesk/core/mail_settings.h"
#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/workspace_file.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"
#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk {

namespace {

// The identity and last change of a file (device, inode, size, modification
// time), for telling that it has not changed since an earlier look. A file
// changed in the last two seconds gets none: a write in the same clock tick
// as the look would leave the same time behind it, and go unseen.
std::optional<std::array<long long, 4>> SettledFileStamp(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec < 2) {
        return std::nullopt;
    }
    return std::array<long long, 4>{
        static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Runs `work` on a worker and returns its result. Meanwhile this (GUI)
// thread keeps drawing its windows: only window events (paint, size, the
// window manager's) are handled, no keyboard or mouse input and no posted
// model events, so nothing can start while the caller waits.
template <typename Work>
auto WaitWhileDrawing(Work work) -> decltype(work()) {
    auto task = std::async(std::launch::async, std::move(work));
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (task.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (loop != nullptr) {
            loop->YieldFor(wxEVT_CATEGORY_UI);
        }
    }
    return task.get();
}

// What the library knows of one host, read without any lock of the table.
// Nothing here asks the unit: the status passes did.
struct DeviceReading {
    wxString ipAddress;
    wxString name;
    wxString description;
    wxString firmwareVersion;
    wxString password;
    int kind = 0;
    int state = 1;
    bool connected = false;
    bool passwordAccepted = false;  // meaningful only when tested
    bool passwordTested = false;
};

std::string ReadPassword(CDeviceLibrary& library, int id) {
    // The facade copies into a caller's buffer; grow it until the text fits
    // so that no password is ever cut.
    std::string buffer(256, '\0');
    for (;;) {
        if (library.GetPassword(id, buffer.data(), buffer.size()) < 0) {
            return {};
        }
        const std::size_t length = std::string_view(buffer.c_str()).size();
        if (length + 1 < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
}

wxString TextOrEmpty(const std::optional<std::string>& text) {
    return text ? FromUtf8(*text) : wxString();
}

DeviceReading ReadDevice(CDeviceLibrary& library, int id) {
    DeviceReading r;
    const auto name = library.SystemName(id);
    const int state = library.GetState(id);
    if (name) {
        r.connected = true;
        // The refresher's write test, which it runs only on a unit without
        // a job (one that switches modes, installs or restarts may refuse or
        // drop it although its password is right).
        if (const auto verdict = library.PasswordVerdict(id);
            verdict && CanStartOperation(static_cast<DeviceState>(state))) {
            r.passwordAccepted = *verdict;
            r.passwordTested = true;
        }
    }
    r.name = TextOrEmpty(name);
    r.ipAddress = TextOrEmpty(library.HostName(id));
    r.kind = library.GetModel(id);
    r.description = TextOrEmpty(library.Description(id));
    r.firmwareVersion = TextOrEmpty(library.FirmwareVersion(id));
    r.password = FromUtf8(ReadPassword(library, id));
    r.state = library.GetState(id);
    return r;
}

void Store(DeviceFields& f, const DeviceReading& r) {
    f.connected = r.connected;
    if (r.connected && r.passwordTested) {
        f.passwordAccepted = r.passwordAccepted;
    }  // a silent or busy unit keeps the last verdict on its password
    f.name = r.name;
    f.ipAddress = r.ipAddress;
    f.kind = r.kind;
    f.description = r.description;
    f.firmwareVersion = r.firmwareVersion;
    f.password = r.password;
    f.state = r.state;
}

}  // namespace

struct FleetDeskModel::Delivery {
    bool owned = false;
    wxWeakRef<wxEvtHandler> owner;
    std::function<void(const WorkAnswer&)> done;
};

FleetDeskModel::FleetDeskModel(ModelOptions options)
    : pacing_(options.pacing != nullptr ? *options.pacing : Pacing::Production()),
      options_(options),
      relay_(std::make_unique<wxEvtHandler>()) {}

FleetDeskModel::~FleetDeskModel() {
    // The workers hold no part of the workspace, but they post to relay_ and
    // use the pacing: both must outlive them.
    JoinWorkers();
    deliveries_.clear();
    CloseWorkspace();
}

void FleetDeskModel::SetEventSink(wxEvtHandler* sink) {
    std::lock_guard lock(sinkLock_);
    sink_ = sink;
}

void FleetDeskModel::Post(wxEvent* event) {
    std::unique_ptr<wxEvent> owned(event);
    std::lock_guard lock(sinkLock_);
    if (sink_ != nullptr) {
        wxQueueEvent(sink_, owned.release());
    }
}

std::shared_ptr<DeviceDataTable> FleetDeskModel::Table() const {
    std::lock_guard lock(tableLock_);
    return table_;
}

// --- Workspace -------------------------------------------------------------

int FleetDeskModel::ConnectLibrary() {
    CDeviceLibrary* library = library_.get();
    workspaceFile_ = ToUtf8(settings_->workspaceFilePath);
    fileSeenReadable_.reset();
    {
        std::lock_guard lock(hostsSeenLock_);
        hostsSeenComplete_.reset();
    }
    const unsigned generation = ++generation_;
    library->SetStatusCallback([this, library, generation] {
        OnStatusRefreshed(*library);
        // Hosts removed by another program: the answer goes to the GUI
        // thread, which alone may let records go.
        if (const auto table = Table()) {
            std::vector<int> gone = HostsGoneFromFile(*table);
            if (!gone.empty()) {
                relay_->CallAfter([this, generation, gone] { DeliverHostsGone(generation, gone); });
            }
        }
    });
    // Answers already in while a pass still waits for silent units are shown
    // at once (the same update, named apart from a whole pass's).
    library->SetStatusProgressCallback(
        [this, library] { OnStatusRefreshed(*library, /*wholePass=*/false); });
    library->SetDeviceCallback([this](int id) { OnDeviceProgress(id); });
    library->SetHistoryCallback([this](int id) { OnHistoryAdded(id); });
    // The host list shows refused passwords: the status passes test them,
    // side by side with the reads, never this thread.
    library->SetStatusWriteTests(true);
    return library->Open();
}

void FleetDeskModel::ReadSettingsOptions() {
    std::string text;
    if (library_->GetOption(option::kConfigurationDirectory, text) == 1) {
        settings_->configurationDirectory = FromUtf8(text);
    }
    text.clear();
    if (library_->GetOption(option::kFirmwareDirectory, text) == 1) {
        settings_->firmwareDirectory = FromUtf8(text);
    }
}

int FleetDeskModel::CreateWorkspace(WorkspaceSettings settings) {
    CloseWorkspace();
    {
        std::lock_guard lock(tableLock_);
        table_ = std::make_shared<DeviceDataTable>();
    }
    settings_ = std::make_unique<WorkspaceSettings>(std::move(settings));
    const std::string password = ToUtf8(settings_->masterPassword);
    settings_->masterPassword.clear();
    library_ = std::make_unique<CDeviceLibrary>(
        ToUtf8(settings_->workspaceFilePath), ToUtf8(settings_->workspaceDirectory), pacing_,
        core::DatabaseOptions(options_.database, /*create=*/true));
    int rc = ConnectLibrary();
    if (rc < 0) {
        return rc;
    }
    rc = library_->SetMasterPassword(password);
    if (rc < 0) {
        return rc;
    }
    unlocked_ = true;
    rc = library_->SetOption(option::kWorkspaceName, ToUtf8(settings_->workspaceName));
    if (rc <= 0) {
        // Without its name the file would not open as a workspace later.
        return rc < 0 ? rc : err::kDbInsertFailed;
    }
    ReadSettingsOptions();
    return 1;
}

int FleetDeskModel::OpenWorkspace(const wxString& path) {
    CloseWorkspace();
    settings_ = std::make_unique<WorkspaceSettings>();
    settings_->workspaceFilePath = path;
    const std::string file = ToUtf8(path);

    // Look before the library touches the file: opening would add the
    // workspace tables to any SQLite database, another program's included.
    {
        // A file locked by another process is waited for (up to openWait)
        // on a worker: the window keeps drawing, and a close request waits
        // for the answer (see IsOpeningWorkspace).
        const auto wait = options_.openWait;
        opening_ = true;
        // Cleared however the wait ends (a throw included): a flag left set
        // would defer every close request for good.
        const std::unique_ptr<bool, void (*)(bool*)> opened(&opening_, [](bool* f) { *f = false; });
        const WorkspaceFileState state =
            WaitWhileDrawing([file, wait] { return core::InspectWorkspaceFile(file, wait); });
        switch (state) {
            case WorkspaceFileState::Workspace:
                break;
            case WorkspaceFileState::Missing:
            case WorkspaceFileState::CannotOpen:
                return err::kCouldNotOpenDatabase;
            case WorkspaceFileState::ReadOnly:
                return kWorkspaceReadOnly;
            case WorkspaceFileState::NotDatabase:
            case WorkspaceFileState::NotWorkspace:
                throw FleetDeskException("Cound not read program options form the database.");
        }
    }

    library_ = std::make_unique<CDeviceLibrary>(
        file, std::nullopt, pacing_, core::DatabaseOptions(options_.database, /*create=*/false));
    const int rc = ConnectLibrary();
    if (rc < 0) {
        return rc;
    }
    std::string name;
    const int found = library_->GetOption(option::kWorkspaceName, name);
    if (found < 0) {
        return found;
    }
    if (found == 0) {
        throw FleetDeskException("Cound not read program options form the database.");
    }
    settings_->workspaceName = FromUtf8(name);
    ReadSettingsOptions();
    return 1;
}

bool FleetDeskModel::CheckPassword(const wxString& password) {
    if (!library_) {
        return false;
    }
    if (library_->VerifyMasterPassword(ToUtf8(password)) < 0) {
        return false;
    }
    unlocked_ = true;
    return true;
}

void FleetDeskModel::LoadDevices() {
    // Thousands of hosts, each with a password to decrypt, take a while:
    // they are read on a worker while the window keeps drawing, and a close
    // request waits for them as it does for the file's lock.
    opening_ = true;
    const std::unique_ptr<bool, void (*)(bool*)> loaded(&opening_, [](bool* f) { *f = false; });
    auto table = WaitWhileDrawing([this] {
        auto read = std::make_shared<DeviceDataTable>();
        if (library_) {
            for (int id = library_->FirstHost(); id != err::kDeviceNotFound && id > 0;
                 id = library_->NextHost()) {
                auto record = std::make_unique<DeviceData>(id);
                RefreshDevice(*record);
                read->Add(std::move(record));
            }
        }
        return read;
    });
    std::lock_guard lock(tableLock_);
    table_ = std::move(table);
}

void FleetDeskModel::CloseWorkspace() {
    // The runs and the adder refer to the library: they go before it.
    DropRuns();
    StopAddingHosts();
    // The library first: its destruction stops the status refresher (and
    // waits for running jobs), so no callback can reach the table after it.
    library_.reset();
    workspaceFile_.clear();
    unlocked_ = false;
    settings_.reset();
    std::shared_ptr<DeviceDataTable> table;
    {
        std::lock_guard lock(tableLock_);
        table = std::move(table_);
    }
}

// --- Hosts -------------------------------------------------------------------

struct FleetDeskModel::AddedHosts {
    std::vector<HostCredentials> hosts;
    std::vector<std::pair<std::string, std::string>> texts;  // address, password
    std::vector<int> ids;  // per host: its new id, 0 when it was not added
    AddHostsDone done;
};

bool FleetDeskModel::StartAddHosts(std::vector<HostCredentials> hosts, AddHostsDone done) {
    if (!library_ || !table_ || adder_.joinable()) {
        return false;
    }
    auto added = std::make_shared<AddedHosts>();
    for (const HostCredentials& host : hosts) {
        added->texts.emplace_back(ToUtf8(host.address), ToUtf8(host.password));
    }
    added->hosts = std::move(hosts);
    added->ids.assign(added->hosts.size(), 0);
    added->done = std::move(done);
    adding_ = added;
    stopAdding_ = false;
    CDeviceLibrary* library = library_.get();
    const Pacing* pacing = &pacing_;
    // The library outlives the adder: closing the workspace joins it first.
    adder_ = std::thread([this, library, pacing, added] {
        for (std::size_t i = 0; i < added->texts.size() && !stopAdding_.load(); ++i) {
            // The unit passed CheckNewHost already: the address check and
            // the store of the shared flow, without asking the unit a second
            // time.
            core::NewHostOptions checks;
            checks.test_unit = false;
            checks.pacing = pacing;
            const core::NewHostResult result =
                core::AddNewHost(*library, added->texts[i].first, added->texts[i].second, checks);
            if (result.status == core::NewHostStatus::Added) {
                added->ids[i] = result.code;
            }
        }
        relay_->CallAfter([this, added] { FinishAddHosts(added); });
    });
    return true;
}

void FleetDeskModel::FinishAddHosts(const std::shared_ptr<AddedHosts>& added) {
    if (added != adding_) {
        return;  // the workspace it was for is closed
    }
    adding_.reset();
    if (adder_.joinable()) {
        adder_.join();  // past its last step: immediate
    }
    std::vector<HostCredentials> failed;
    DeviceDataTable* table = table_.get();
    for (std::size_t i = 0; i < added->hosts.size(); ++i) {
        if (added->ids[i] <= 0 || table == nullptr) {
            failed.push_back(added->hosts[i]);
            continue;
        }
        auto record = std::make_unique<DeviceData>(added->ids[i]);
        RefreshDevice(*record);
        table->Add(std::move(record));
    }
    if (library_ && failed.size() < added->hosts.size()) {
        library_->RequestStatusPass();  // the new rows' states, now
    }
    if (added->done) {
        added->done(failed);
    }
}

void FleetDeskModel::StopAddingHosts() {
    stopAdding_ = true;
    if (adder_.joinable()) {
        adder_.join();
    }
    adding_.reset();
}

int FleetDeskModel::RemoveHost(int hostId) {
    if (!library_) {
        return err::kDeviceNotFound;
    }
    const int rc = library_->RemoveHost(hostId);
    if (rc > 0 && table_) {
        table_->Remove(hostId);
    }
    return rc;
}

int FleetDeskModel::RemoveHosts(const std::vector<int>& hostIds) {
    if (!library_) {
        return err::kDeviceNotFound;
    }
    const int rc = library_->RemoveHosts(hostIds);
    if (rc > 0 && table_) {
        for (int id : hostIds) {
            table_->Remove(id);
        }
    }
    return rc;
}

void FleetDeskModel::DropRemovedHost(int hostId) {
    if (!library_) {
        return;
    }
    library_->RemoveHost(hostId);
    if (table_) {
        table_->Remove(hostId);
    }
}

int FleetDeskModel::ChangeHostPassword(int hostId, const wxString& password) {
    if (!library_) {
        return err::kDeviceNotFound;
    }
    const int rc = library_->SetHostPassword(hostId, ToUtf8(password));
    if (rc > 0) {
        library_->RequestStatusPass();  // the new password's verdict
        if (DeviceData* record = table_ ? table_->Find(hostId) : nullptr) {
            RefreshDevice(*record);
        }
        auto* event = new FleetDeskEvent(EVT_UPDATE_DEVICE, kUpdateDeviceId);
        event->SetString("UpdateDevice");
        Post(event);
    }
    return rc;
}

void FleetDeskModel::CheckNewHost(const wxString& address, const wxString& password) {
    const std::string host = ToUtf8(address);
    const std::string community = ToUtf8(password);
    const Pacing* pacing = &pacing_;
    RunOnWorker(
        nullptr,
        [host, community, pacing] {
            WorkAnswer answer;
            switch (core::TestNewHost(host, community, *pacing).status) {
                case core::NewHostStatus::Passed:
                    answer.code = 0;
                    break;
                case core::NewHostStatus::PasswordRefused:
                    answer.code = 2;
                    break;
                default:
                    answer.code = 1;  // nothing answers at the address
                    break;
            }
            return answer;
        },
        [this, address](const WorkAnswer& answer) {
            const ConnectionTestResult result{address, answer.code};
            // A listener may unregister itself while it is told.
            const auto listeners = listeners_;
            for (FleetDeskModelEventHandler* listener : listeners) {
                listener->OnModelEvent(ModelEvent{&result, 0});
            }
        });
}

int FleetDeskModel::TestHostLogin(const wxString& address, const wxString& password) {
    return CDeviceLibrary::SnmpWriteTest(ToUtf8(address), ToUtf8(password));
}

bool FleetDeskModel::HasHost(const wxString& address) const {
    return table_ && table_->ContainsHost(address);
}

void FleetDeskModel::ResetError(DeviceData& record) {
    if (!library_) {
        return;
    }
    library_->ClearError(record.GetHostId());
    record.SetState(library_->GetState(record.GetHostId()));
}

void FleetDeskModel::RefreshDevice(DeviceData& record) {
    if (!library_) {
        return;
    }
    const DeviceReading reading = ReadDevice(*library_, record.GetHostId());
    record.Modify([&](DeviceFields& f) { Store(f, reading); });
}

void FleetDeskModel::RefreshAllDevices() {
    if (!table_) {
        return;
    }
    for (DeviceData* record : table_->Records()) {
        RefreshDevice(*record);
    }
}

void FleetDeskModel::OnStatusRefreshed(CDeviceLibrary& library, bool wholePass) {
    // Refresher thread. The table may be replaced or lose records on the
    // GUI thread meanwhile: work from ids and store each reading only into
    // a record that still exists, found and written under one lock.
    if (const auto table = Table()) {
        for (const int id : table->HostIds()) {
            DeviceReading reading;
            try {
                reading = ReadDevice(library, id);
            } catch (const std::exception&) {
                continue;  // a text that does not convert: keep the last values
            }
            table->Update(id, [&](DeviceFields& f) { Store(f, reading); });
        }
    }
    auto* event = new FleetDeskEvent(EVT_UPDATE_DEVICE, kUpdateDeviceId);
    event->SetString(wholePass ? "UpdateDevice" : "UpdateDeviceProgress");
    Post(event);
}

std::vector<int> FleetDeskModel::HostsGoneFromFile(const DeviceDataTable& table) const {
    std::vector<int> gone;
    const std::optional<std::array<long long, 4>> stamp = SettledFileStamp(workspaceFile_);
    {
        std::lock_guard lock(hostsSeenLock_);
        if (stamp && stamp == hostsSeenComplete_) {
            return gone;  // unchanged since every host was found in it
        }
    }
    WorkspaceStore store(workspaceFile_,
                         core::DatabaseOptions(options_.database, /*create=*/false));
    std::vector<StoredHost> stored;
    if (store.LoadHosts(stored) < 0) {
        return gone;
    }
    std::set<int> held;
    for (const StoredHost& host : stored) {
        held.insert(host.id);
    }
    // Every record's host was in the file when it was made (the host is
    // stored before its record exists), so a missing id was removed since.
    for (const int id : table.HostIds()) {
        if (held.count(id) == 0) {
            gone.push_back(id);
        }
    }
    // A host gone but still worked on is told at a later pass: the file is
    // read again until nothing is missing.
    std::lock_guard lock(hostsSeenLock_);
    hostsSeenComplete_ = gone.empty() ? stamp : std::nullopt;
    return gone;
}

bool FleetDeskModel::IsWorkedOn(int hostId) {
    if (library_->HasRunningJob(hostId)) {
        return true;
    }
    for (const auto& run : runs_) {
        if (const core::HostRun* host = run ? run->Host(hostId) : nullptr) {
            if (host->Started() && !host->done) {
                return true;
            }
        }
    }
    return false;
}

void FleetDeskModel::DeliverHostsGone(unsigned generation, const std::vector<int>& gone) {
    if (generation != generation_ || !library_ || !table_) {
        return;  // an answer about a workspace closed meanwhile
    }
    std::vector<DeviceData*> removed;
    for (const int id : gone) {
        DeviceData* record = table_->Find(id);
        // Removed here meanwhile, or still worked on: a job's record is
        // written, and its row shows the end, before the host goes.
        if (record != nullptr && !IsWorkedOn(id)) {
            removed.push_back(record);
        }
    }
    if (removed.empty()) {
        return;
    }
    ModelEvent event;
    event.type = kHostsRemovedElsewhere;
    event.removedHosts = &removed;
    const auto listeners = listeners_;
    for (FleetDeskModelEventHandler* listener : listeners) {
        listener->OnModelEvent(event);
    }
}

void FleetDeskModel::OnDeviceProgress(int hostId) {
    // Job thread. A job reports hundreds of times; the window rewrites a row
    // from the host's latest values, so one announcement waiting per host is
    // enough. Without this, 200 backups queued some 100,000 events and the
    // event loop spent seconds on them without drawing.
    {
        std::lock_guard lock(progressLock_);
        if (!progressWaiting_.insert(hostId).second) {
            return;  // the waiting one will read this report's values too
        }
    }
    relay_->CallAfter([this, hostId] {
        {
            std::lock_guard lock(progressLock_);
            progressWaiting_.erase(hostId);
        }
        auto* event = new FleetDeskEvent(EVT_UPDATE_PROGRESS, kUpdateProgressId);
        event->SetString("UpdateProgress");
        event->SetInt(hostId);
        Post(event);
    });
}

void FleetDeskModel::OnHistoryAdded(int hostId) {
    auto* event = new HistoryEvent(EVT_HISTORY_CHANGED, kHistoryChangedId);
    event->SetInt(hostId);
    Post(event);
}

wxString FleetDeskModel::GetDeviceLog(const DeviceData& record, int op) {
    if (!library_) {
        return {};
    }
    return TextOrEmpty(library_->LogText(record.GetHostId(), op));
}

void FleetDeskModel::AddListener(FleetDeskModelEventHandler* handler) {
    listeners_.push_back(handler);
}

void FleetDeskModel::RemoveListener(FleetDeskModelEventHandler* handler) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), handler), listeners_.end());
}

// --- Operations ----------------------------------------------------------------

int FleetDeskModel::ValidateFirmwareFile(const wxString& file, int kind, const wxString& md5) {
    return CDeviceLibrary::CheckFirmwareFile(ToUtf8(file), kind, ToUtf8(md5));
}

// --- Host lists ----------------------------------------------------------------

void FleetDeskModel::SaveList(int option, const HostList& records) {
    if (!library_) {
        return;
    }
    std::string text;
    for (const DeviceData* record : records) {
        text += std::to_string(record->GetHostId());
        text += ';';
    }
    library_->SetOption(option, text);
}

HostList FleetDeskModel::LoadList(int option) {
    HostList out;
    if (!library_) {
        return out;
    }
    // Read whole: a list of many hosts is longer than any fixed buffer.
    std::string text;
    if (library_->GetOption(option, text) != 1) {
        return out;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string piece(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (piece.empty()) {
            continue;
        }
        char* stop = nullptr;
        const long id = std::strtol(piece.c_str(), &stop, 10);
        DeviceData* record = nullptr;
        if (*stop == '\0' && id > 0 && id <= 0x7fffffff && table_) {
            record = table_->Find(static_cast<int>(id));
        }
        if (record == nullptr) {
            throw FleetDeskException("Action list device not found in the DeviceDataTable!");
        }
        out.push_back(record);
    }
    return out;
}

void FleetDeskModel::SaveConfigurationList(const HostList& records) {
    SaveList(option::kConfigurationPageHosts, records);
}
void FleetDeskModel::SaveFirmwareList(const HostList& records) {
    SaveList(option::kFirmwarePageHosts, records);
}
HostList FleetDeskModel::LoadConfigurationList() {
    return LoadList(option::kConfigurationPageHosts);
}
HostList FleetDeskModel::LoadFirmwareList() {
    return LoadList(option::kFirmwarePageHosts);
}

// --- What the windows read and write ------------------------------------------------

FleetDeskModel::NewHostAddress FleetDeskModel::CheckNewHostAddress(
    const wxString& address, const std::vector<wxString>& listed) const {
    std::vector<std::string> known;
    if (const auto table = Table()) {
        for (const DeviceData* record : table->Records()) {
            known.push_back(ToUtf8(record->GetIpAddress()));
        }
    }
    for (const wxString& text : listed) {
        known.push_back(ToUtf8(text));
    }
    switch (core::CheckHostAddress(ToUtf8(address), known).status) {
        case core::NewHostStatus::InvalidAddress:
            return NewHostAddress::Invalid;
        case core::NewHostStatus::AlreadyAdded:
            return NewHostAddress::AlreadyAdded;
        default:
            return NewHostAddress::Acceptable;
    }
}

std::vector<FleetDeskModel::HistoryEntry> FleetDeskModel::QueryHistory(const HistoryQuery& query,
                                                                       wxString* failure) {
    std::vector<HistoryEntry> entries;
    if (failure != nullptr) {
        failure->clear();
    }
    if (!library_) {
        return entries;
    }
    HistoryFilter filter;
    filter.host_ids = query.hostIds;
    filter.get_configuration = query.getConfiguration;
    filter.send_configuration = query.sendConfiguration;
    filter.send_firmware = query.sendFirmware;
    if (!filter.NoAction()) {
        for (const HistoryRecord& record : library_->QueryHistory(HistoryQueryCondition(filter))) {
            const HistoryRow row = MakeHistoryRow(record);
            HistoryEntry entry;
            entry.date = FromUtf8(row.date);
            entry.hostName = FromUtf8(row.host_name);
            entry.action = FromUtf8(row.action);
            entry.status = FromUtf8(row.status);
            entry.message = FromUtf8(row.message);
            entry.hostId = record.host_id;
            entry.actionCode = record.action;
            entry.statusCode = record.status;
            entry.dateValue = record.date;
            entry.hostUtf8 = record.host_name;
            entry.messageUtf8 = record.message;
            entries.push_back(std::move(entry));
        }
    }
    if (!entries.empty() || failure == nullptr || filter.NoAction()) {
        return entries;
    }
    // The query answers a failure and "no such record" alike: the file
    // tells them apart (read on a worker, the window keeps drawing; a file
    // locked by another process is waited for as when it is opened).
    const std::string file = workspaceFile_;
    const std::optional<std::array<long long, 4>> seen = SettledFileStamp(file);
    if (seen && seen == fileSeenReadable_) {
        return entries;  // the file found readable, unchanged since
    }
    const auto wait = options_.openWait;
    const WorkspaceFileState state =
        WaitWhileDrawing([file, wait] { return core::InspectWorkspaceFile(file, wait); });
    const char* why = nullptr;
    switch (state) {
        case WorkspaceFileState::Workspace:
        case WorkspaceFileState::ReadOnly:
            fileSeenReadable_ = seen;
            break;
        case WorkspaceFileState::Missing:
            why = "The file no longer exists.";
            break;
        case WorkspaceFileState::CannotOpen:
            why = "The file cannot be opened.";
            break;
        case WorkspaceFileState::NotDatabase:
            why = "The file is no longer a workspace database: another program has overwritten it.";
            break;
        case WorkspaceFileState::NotWorkspace:
            why = "The file no longer holds a workspace: another program has changed it.";
            break;
    }
    if (why != nullptr) {
        *failure = "The workspace can no longer be read: " + FromUtf8(file) + "\n" + why +
                   "\nThe history cannot be shown.";
    }
    return entries;
}

FleetDeskModel::MailSettings FleetDeskModel::GetMailSettings() {
    MailSettings settings;
    settings.relay = MailRelaySettings{};
    if (!library_) {
        return settings;
    }
    std::string text;
    if (library_->GetOption(option::kSenderAddress, text) == 1) {
        settings.sender = FromUtf8(text);
    }
    text.clear();
    if (library_->GetOption(option::kMailServer, text) == 1) {
        settings.server = FromUtf8(text);
    }
    const MailRelaySummary stored = library_->GetMailRelaySummary();
    MailRelaySettings& relay = *settings.relay;
    relay.port = stored.port == 0 ? wxString() : wxString::Format("%u", unsigned{stored.port});
    relay.security = stored.security;
    relay.user = FromUtf8(stored.user);
    relay.passwordStored = stored.password_stored;
    return settings;
}

namespace {

// The change of the relay rows that `relay` asks for; nullopt with the
// refusal in `problem` when it cannot be stored.
std::optional<MailRelayChange> RelayChange(const FleetDeskModel::MailRelaySettings& relay,
                                           bool passwordStored, std::string& problem) {
    const auto port = ParseMailPort(ToUtf8(relay.port));
    if (!port) {
        problem =
            "Invalid port: give a number from 1 to 65535, or leave it empty for the "
            "default port.";
        return std::nullopt;
    }
    MailRelayChange change;
    change.port = *port;
    change.security = relay.security;
    change.user = ToUtf8(relay.user);
    if (relay.password) {
        change.password = ToUtf8(*relay.password);
    }
    // The check of the relay as it will be: a kept password counts.
    MailRelay next;
    next.security = relay.security;
    next.user = *change.user;
    next.password = change.password.value_or(passwordStored && !next.user.empty() ? "kept" : "");
    problem = fleetdesk::MailRelayProblem(next);
    if (!problem.empty()) {
        return std::nullopt;
    }
    return change;
}

}  // namespace

wxString FleetDeskModel::MailRelayProblem(const MailSettings& settings) {
    if (!settings.relay) {
        return {};
    }
    std::string problem;
    RelayChange(*settings.relay, settings.relay->passwordStored, problem);
    return FromUtf8(problem);
}

int FleetDeskModel::SaveMailSettings(const MailSettings& settings) {
    if (!library_) {
        return err::kDeviceNotFound;
    }
    // Everything converted and checked first: a text that does not convert,
    // or a relay that cannot be stored, stores nothing.
    const std::string sender = ToUtf8(settings.sender);
    const std::string server = ToUtf8(settings.server);
    std::optional<MailRelayChange> change;
    if (settings.relay) {
        std::string problem;
        change =
            RelayChange(*settings.relay, library_->GetMailRelaySummary().password_stored, problem);
        if (!change) {
            return err::kMailRelaySettingsInvalid;
        }
    }
    int rc = library_->SetOption(option::kSenderAddress, sender);
    if (rc != 1) {
        return rc;
    }
    rc = library_->SetOption(option::kMailServer, server);
    if (rc != 1 || !change) {
        return rc;
    }
    return library_->SetMailRelay(*change);
}

bool FleetDeskModel::IsEmailAddress(const wxString& text) {
    // The dialogs' pattern, and one address as a whole (no blanks, angle
    // brackets, commas or control characters that would reach the SMTP
    // commands).
    const std::string address = ToUtf8(text);
    return core::MatchesEmailAddressPattern(address) && IsMailAddress(address);
}

wxString FleetDeskModel::InvalidEmailAddressText() {
    return FromUtf8(core::kInvalidEmailAddressText);
}

int FleetDeskModel::SendMail(const wxString& sender, const wxString& recipient,
                             const wxString& subject, const wxString& body, wxString* causeLine) {
    if (!library_) {
        if (causeLine != nullptr) {
            *causeLine = "\nCause: no workspace is open";
        }
        return err::kDeviceNotFound;
    }
    const core::MailDelivery delivery = core::SendWorkspaceMail(
        *library_, ToUtf8(sender), ToUtf8(recipient), ToUtf8(subject), ToUtf8(body));
    if (causeLine != nullptr) {
        *causeLine = FromUtf8(delivery.cause_line);
    }
    return delivery.code;
}

wxString FleetDeskModel::DefaultDataRoot() {
    char buffer[4096] = {};
    if (CDeviceLibrary::GetDataRoot(buffer, sizeof buffer) < 0) {
        return {};
    }
    return FromUtf8(buffer);
}

// --- Work on a worker ----------------------------------------------------------

void FleetDeskModel::RunOnWorker(wxEvtHandler* owner, std::function<WorkAnswer()> work,
                                 std::function<void(const WorkAnswer&)> done) {
    ReapWorkers();
    const int ticket = ++nextTicket_;
    auto delivery = std::make_unique<Delivery>();
    delivery->owned = owner != nullptr;
    delivery->owner = owner;
    delivery->done = std::move(done);
    deliveries_.emplace(ticket, std::move(delivery));

    std::lock_guard lock(workerLock_);
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, ticket, &worker, work = std::move(work)] {
        WorkAnswer answer;
        try {
            answer = work();
        } catch (const std::exception&) {
            answer.code = err::kDeviceNotFound;
        }
        std::lock_guard done(workerLock_);
        worker.finished = true;
        relay_->CallAfter([this, ticket, answer] { Deliver(ticket, answer); });
    });
}

void FleetDeskModel::Deliver(int ticket, const WorkAnswer& answer) {
    const auto found = deliveries_.find(ticket);
    if (found == deliveries_.end()) {
        return;
    }
    const std::unique_ptr<Delivery> delivery = std::move(found->second);
    deliveries_.erase(found);
    ReapWorkers();
    if (delivery->owned && !delivery->owner) {
        return;  // the window that asked is gone
    }
    delivery->done(answer);
}

void FleetDeskModel::ReapWorkers() {
    std::lock_guard lock(workerLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            // Past its last use of the lock: the join is immediate.
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void FleetDeskModel::JoinWorkers() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(workerLock_);
        workers.splice(workers.end(), workers_);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

void FleetDeskModel::StartHostLoginTest(const wxString& address, const wxString& password,
                                        wxEvtHandler* owner, std::function<void(int)> done) {
    const std::string host = ToUtf8(address);
    const std::string community = ToUtf8(password);
    RunOnWorker(
        owner,
        [host, community] {
            return WorkAnswer{CDeviceLibrary::SnmpWriteTest(host, community), {}};
        },
        [done = std::move(done)](const WorkAnswer& answer) { done(answer.code); });
}

void FleetDeskModel::StartSendMail(const wxString& sender, const wxString& recipient,
                                   const wxString& subject, const wxString& body,
                                   wxEvtHandler* owner,
                                   std::function<void(int, const wxString&)> done) {
    const auto deliver = [done = std::move(done)](const WorkAnswer& answer) {
        done(answer.code, answer.text);
    };
    if (!library_) {
        RunOnWorker(
            owner,
            [] {
                return WorkAnswer{err::kDeviceNotFound, "\nCause: no workspace is open"};
            },
            deliver);
        return;
    }
    // Everything the mail needs is read here, on the library's thread; the
    // worker only talks to the mail server.
    MailRelay relay;
    if (const int rc = library_->GetMailRelay(relay); rc != 1) {
        const wxString cause =
            rc == err::kMailPasswordUnreadable
                ? "\nCause: the stored password of the mail relay does not decrypt; set it again"
                : "\nCause: the stored mail relay settings are not ones this program knows";
        RunOnWorker(
            owner,
            [rc, cause] {
                return WorkAnswer{rc, cause};
            },
            deliver);
        return;
    }
    const std::string from = ToUtf8(sender);
    const std::string to = ToUtf8(recipient);
    const std::string title = ToUtf8(subject);
    const std::string text = ToUtf8(body);
    const Pacing* pacing = &pacing_;
    RunOnWorker(
        owner,
        [relay, from, to, title, text, pacing] {
            const core::MailDelivery delivery =
                core::SendMailThrough(relay, *pacing, from, to, title, text);
            return WorkAnswer{delivery.code, FromUtf8(delivery.cause_line)};
        },
        deliver);
}

// --- Bulk runs -------------------------------------------------------------------

namespace {

constexpr int kErrorState = static_cast<int>(DeviceState::Error);

constexpr std::size_t Index(FleetDeskModel::RunSlot slot) {
    return static_cast<std::size_t>(slot);
}

}  // namespace

void FleetDeskModel::DropRuns() {
    for (auto& run : runs_) {
        run.reset();
    }
}

core::BulkOperation* FleetDeskModel::MutableRun(RunSlot slot) {
    return Index(slot) < runs_.size() ? runs_[Index(slot)].get() : nullptr;
}

const core::BulkOperation* FleetDeskModel::Run(RunSlot slot) const {
    return Index(slot) < runs_.size() ? runs_[Index(slot)].get() : nullptr;
}

core::BulkOperation* FleetDeskModel::MakeRun(RunSlot slot, core::BulkRequest request,
                                             const HostList& hosts) {
    if (Index(slot) >= runs_.size()) {
        return nullptr;
    }
    runs_[Index(slot)].reset();
    if (!library_) {
        return nullptr;
    }
    std::vector<int> ids;
    for (const DeviceData* record : hosts) {
        ids.push_back(record->GetHostId());
    }
    auto run = std::make_unique<core::BulkOperation>(*library_, std::move(request));
    if (!run->Prepare(ids).ready()) {
        return nullptr;
    }
    runs_[Index(slot)] = std::move(run);
    return runs_[Index(slot)].get();
}

void FleetDeskModel::StartRun(RunSlot slot) {
    core::BulkOperation* run = MutableRun(slot);
    if (run == nullptr || !library_) {
        return;
    }
    run->Start();
    const bool rereadOnFailure = run->request().op == DeviceOp::GetConfiguration;
    for (const core::HostRun& host : run->hosts()) {
        DeviceData* record = table_ ? table_->Find(host.id) : nullptr;
        if (record == nullptr) {
            continue;
        }
        if (host.Started() || rereadOnFailure) {
            record->SetState(library_->GetState(host.id));
        } else {
            record->SetState(kErrorState);
        }
    }
}

void FleetDeskModel::PollRuns() {
    if (!library_) {
        return;
    }
    for (auto& run : runs_) {
        if (!run) {
            continue;
        }
        std::vector<int> running;
        for (const core::HostRun& host : run->hosts()) {
            if (host.Started() && !host.done) {
                running.push_back(host.id);
            }
        }
        if (running.empty()) {
            continue;
        }
        run->Poll();
        const bool firmware = run->request().op == DeviceOp::SendFirmware;
        for (const int id : running) {
            const core::HostRun* host = run->Host(id);
            DeviceData* record = table_ ? table_->Find(id) : nullptr;
            if (host == nullptr || record == nullptr) {
                continue;
            }
            if (host->phase == core::HostPhase::RebootWait) {
                record->SetState(static_cast<int>(DeviceState::Rebooting));
            } else if (host->done && !host->failure.empty()) {
                record->SetState(kErrorState);
            } else {
                record->SetState(library_->GetState(id));
            }
            if (firmware) {
                record->SetUpgradeStep(static_cast<int>(host->step));
            }
        }
    }
}

std::optional<FleetDeskModel::RunSlot> FleetDeskModel::SlotRunning(int hostId,
                                                                   RunSlot except) const {
    for (std::size_t slot = 0; slot < runs_.size(); ++slot) {
        if (slot == Index(except) || !runs_[slot]) {
            continue;
        }
        const core::HostRun* host = runs_[slot]->Host(hostId);
        if (host != nullptr && host->Started() && !host->done) {
            return static_cast<RunSlot>(slot);
        }
    }
    return std::nullopt;
}

core::CancelReport FleetDeskModel::CancelRun(RunSlot slot, const HostList& hosts) {
    core::BulkOperation* run = MutableRun(slot);
    if (run == nullptr) {
        return {};
    }
    std::vector<int> ids;
    for (const DeviceData* record : hosts) {
        ids.push_back(record->GetHostId());
    }
    return run->Cancel(ids);
}

void FleetDeskModel::ShutdownSnmp() {
    CDeviceLibrary::ShutdownSnmp();
}

}  // namespace fleetdesk

namespace fleetdesk {

namespace {

// The record's unit, its versions and the one the record stands for.
struct RecordVersions {
    std::string configurationDir;
    std::vector<ConfigVersion> versions;
    const ConfigVersion* version = nullptr;
};

bool FindRecordVersion(CDeviceLibrary* library, const FleetDeskModel::HistoryEntry& entry,
                       RecordVersions& out, wxString* error) {
    if (library == nullptr) {
        *error = "No workspace is open.";
        return false;
    }
    if (!FleetDeskModel::IsBackupRecord(entry)) {
        *error = "This record is no configuration backup.";
        return false;
    }
    if (library->GetOption(option::kConfigurationDirectory, out.configurationDir) <= 0 ||
        out.configurationDir.empty()) {
        *error = "The workspace names no configuration folder.";
        return false;
    }
    std::string why;
    if (!core::ListConfigVersions(out.configurationDir, entry.hostUtf8, out.versions, &why)) {
        *error = FromUtf8(why);
        return false;
    }
    out.version = core::VersionOfBackupRecord(out.versions, entry.messageUtf8, entry.dateValue);
    if (out.version == nullptr) {
        *error = "The configuration history holds no version of this backup.";
        return false;
    }
    return true;
}

wxString VersionText(const ConfigVersion& v) {
    return wxString::Format("version %d (%s)", v.number, FromUtf8(v.file));
}

}  // namespace

bool FleetDeskModel::IsBackupRecord(const HistoryEntry& entry) {
    return entry.actionCode == static_cast<int>(HistoryAction::GetConfiguration) &&
           entry.statusCode >= 100;
}

FleetDeskModel::VersionComparison FleetDeskModel::CompareWithPrevious(const HistoryEntry& entry) {
    VersionComparison result;
    RecordVersions found;
    if (!FindRecordVersion(library_.get(), entry, found, &result.error)) {
        return result;
    }
    const ConfigVersion& version = *found.version;
    const ConfigVersion* previous =
        version.number > 1 ? &found.versions[static_cast<std::size_t>(version.number - 2)]
                           : nullptr;
    const bool unchanged = core::BackupRecordFile(entry.messageUtf8) != version.file;
    std::string diff;
    std::string why;
    if (unchanged) {
        // The backup found the unit as its version left it: nothing changed.
        result.title = FromUtf8(entry.hostUtf8) + ": unchanged since " + VersionText(version);
    } else {
        if (!core::DiffConfigVersions(found.configurationDir, entry.hostUtf8, previous, version,
                                      &diff, &why)) {
            result.error = FromUtf8(why);
            return result;
        }
        result.title = FromUtf8(entry.hostUtf8) + ": " + VersionText(version) +
                       (previous != nullptr ? " against " + VersionText(*previous)
                                            : wxString(" (the first version)"));
        result.added = version.added;
        result.removed = version.removed;
    }
    result.diff = FromUtf8(diff);
    result.ok = true;
    return result;
}

wxString FleetDeskModel::WriteVersionFile(const HistoryEntry& entry, wxString* error) {
    RecordVersions found;
    if (!FindRecordVersion(library_.get(), entry, found, error)) {
        return {};
    }
    std::string folder = workspaceFile_;
    const auto slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    const std::string path = folder + "/" + ConfigEntryName(entry.hostUtf8) + "_v" +
                             std::to_string(found.version->number) + "_" +
                             found.version->id.substr(0, 8) + ".cnf";
    std::string why;
    if (core::WriteConfigVersionFile(found.configurationDir, entry.hostUtf8, *found.version, path,
                                     &why) != 1) {
        *error = FromUtf8(why);
        return {};
    }
    return FromUtf8(path);
}

}  // namespace fleetdesk
