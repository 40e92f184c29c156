/*
 * Puts one object in front of a workspace's registry, its store, and the free functions for SNMP,
 * mail, firmware checks and data directories. A call about a host looks its id up in the registry
 * and forwards to the device found, or answers with an error, an empty optional or false when
 * there is none. History and options go straight to the store behind the registry. Adding a host
 * runs in two steps, identification over the network and then storing, so that many units can be
 * identified first and stored together. The object itself holds only the data root and the
 * registry, so running jobs and the unlocked state live behind `manager_`.
 */
#include "fleetdesk/jobs/device_library.h"

#include <cstring>
#include <filesystem>
#include <iostream>

#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "fleetdesk/mail/mail_sender.h"
#include "fleetdesk/storage/data_directories.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace {
// Host and password as the one-shot SNMP helpers take them.
constexpr std::size_t kSnmpArgumentLimit = 256;

// Fills the whole buffer with zeros and copies at most capacity - 1 bytes, so the result is
// terminated even when the text is cut: "switch" into 4 bytes gives "swi" and a zero. A null
// buffer or zero capacity is a no-op, and the caller is not told about a cut.
void CopyOut(const std::string& text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return;
    }
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.data(), std::min(text.size(), capacity - 1));
}
}  // namespace

CDeviceLibrary::CDeviceLibrary(const std::string& database_path,
                               std::optional<std::string> data_root, const Pacing& pacing,
                               SqliteOpenOptions options)
    : data_root_(std::move(data_root)) {
    // Tests the member and not the parameter, which has been moved from by the time the body runs.
    if (data_root_) {
        fleetdesk::CreateDataDirectories(*data_root_);
    }
    manager_ = std::make_unique<CDeviceManager>(database_path, pacing, options);
}

CDeviceLibrary::~CDeviceLibrary() = default;

void CDeviceLibrary::SetStatusCallback(CDeviceManager::StatusCallback callback) {
    manager_->SetStatusCallback(std::move(callback));
}

void CDeviceLibrary::SetStatusProgressCallback(CDeviceManager::StatusCallback callback) {
    manager_->SetStatusProgressCallback(std::move(callback));
}
void CDeviceLibrary::SetDeviceCallback(CDeviceManager::HostCallback callback) {
    manager_->SetDeviceCallback(std::move(callback));
}
void CDeviceLibrary::SetHistoryCallback(CDeviceManager::HostCallback callback) {
    manager_->SetHistoryCallback(std::move(callback));
}

int CDeviceLibrary::Open() {
    const int rc = manager_->Open();
    // Both good results, 0 and 1, get here, so the directory options are written at each
    // successful opening and not just when the tables are new. The outcome of storing them is
    // dropped; the caller sees the result of the opening alone.
    if (rc != err::kCouldNotOpenDatabase && data_root_) {
        fleetdesk::StoreDirectoryOptions(manager_->store(), *data_root_);
    }
    return rc;
}

int CDeviceLibrary::VerifyMasterPassword(const std::string& password) {
    return manager_->VerifyMasterPassword(password);
}

int CDeviceLibrary::SetMasterPassword(const std::string& password) {
    return manager_->SetMasterPassword(password);
}

int CDeviceLibrary::AddHost(const std::string& host, const std::string& password) {
    // Answers before IdentifyHost would, to the same effect: a missing text never leads to a
    // request on the network.
    if (host.empty() || password.empty()) {
        return 0;
    }
    // front() is valid because AddIdentifiedHosts returns one result for each host passed in, and
    // exactly one is passed.
    return AddIdentifiedHosts({IdentifyHost(host, password)}).front();
}

// A kind of 0 in the result means that no detection took place or that it yielded 0;
// AddIdentifiedHosts turns both into the result 0. The texts are read only for a positive kind, so
// a unit that was not recognised costs no second round of requests.
CDeviceLibrary::IdentifiedHost CDeviceLibrary::IdentifyHost(const std::string& host,
                                                            const std::string& password) {
    IdentifiedHost out{host, password, 0, {}};
    if (host.empty() || password.empty()) {
        return out;
    }
    out.kind = DetectDeviceKind(host, password);
    if (out.kind > 0) {
        out.texts = ReadDeviceTexts(host, password);
    }
    return out;
}

// Keeps the results in the order of `hosts` although only some entries reach the registry. `index`
// remembers where each stored entry came from: with hosts A, B (no password) and C, `stored` is
// {A, C} and `index` is {0, 2}, so the ids 7 and 8 come back as {7, 0, 8}.
std::vector<int> CDeviceLibrary::AddIdentifiedHosts(const std::vector<IdentifiedHost>& hosts) {
    std::vector<int> results(hosts.size(), 0);
    std::vector<CDeviceManager::NewHost> stored;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const IdentifiedHost& h = hosts[i];
        if (h.host.empty() || h.password.empty() || h.kind == 0) {
            results[i] = 0;
        } else if (const auto kind = ToDeviceKind(h.kind); !kind) {
            // A negative kind is already an error code from the identification and is passed on; a
            // positive number that ToDeviceKind does not know becomes kUnknownDevice.
            results[i] = h.kind < 0 ? h.kind : err::kUnknownDevice;  // nothing is stored
        } else {
            // `stored` and `index` must grow together, since the loop over the ids pairs them by
            // position.
            stored.push_back({h.host, h.password, *kind});
            index.push_back(i);
        }
    }
    // With nothing left to store, the registry is not called and no transaction is begun.
    if (stored.empty()) {
        return results;
    }
    const std::vector<int> ids = manager_->AddHosts(stored);
    // Relies on AddHosts answering in the order of `stored`, with no more results than entries;
    // `index` is read without a range check.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::size_t i = index[k];
        results[i] = ids[k];
        if (ids[k] > 0) {
            // The texts were read before the host had an id, so they can be attached only now. An
            // entry that was refused keeps its error code and has no device to receive them.
            if (auto device = manager_->Find(ids[k])) {
                const DeviceTexts& texts = hosts[i].texts;
                device->SetTexts(texts.description, texts.name, texts.firmware_version);
            }
        }
    }
    return results;
}

int CDeviceLibrary::RemoveHost(int id) {
    return manager_->RemoveHost(id);
}

int CDeviceLibrary::RemoveHosts(const std::vector<int>& ids) {
    return manager_->RemoveHosts(ids);
}

int CDeviceLibrary::SetHostPassword(int id, const std::string& password) {
    return manager_->SetHostPassword(id, password);
}

int CDeviceLibrary::FirstHost() {
    return manager_->FirstHost();
}
int CDeviceLibrary::NextHost() {
    return manager_->NextHost();
}

int CDeviceLibrary::GetModel(int id) {
    auto device = manager_->Find(id);
    return device ? static_cast<int>(device->kind()) : err::kDeviceNotFound;
}

int CDeviceLibrary::GetState(int id) {
    auto device = manager_->Find(id);
    return device ? static_cast<int>(device->state()) : err::kDeviceNotFound;
}

int CDeviceLibrary::GetUpgradeStep(int id) {
    auto device = manager_->Find(id);
    return device ? device->UpgradeStep() : err::kDeviceNotFound;
}

// For an unknown id the buffer is left untouched, so callers must check the result before reading
// it. A result of 1 says the host exists, not that its name fitted.
int CDeviceLibrary::GetHostName(int id, char* buffer, std::size_t capacity) {
    auto device = manager_->Find(id);
    if (!device) {
        return err::kDeviceNotFound;
    }
    CopyOut(device->name(), buffer, capacity);
    return 1;
}

int CDeviceLibrary::GetPassword(int id, char* buffer, std::size_t capacity) {
    auto device = manager_->Find(id);
    if (!device) {
        return err::kDeviceNotFound;
    }
    CopyOut(device->password(), buffer, capacity);
    return 1;
}

// Writes "n/a" when no text is known, so the buffer can be shown either way; the result is what
// tells a missing text from a unit that really reports "n/a".
int CDeviceLibrary::CopyText(const std::optional<std::string>& text, char* buffer,
                             std::size_t capacity) {
    CopyOut(text.value_or("n/a"), buffer, capacity);
    return text ? 1 : 0;
}

int CDeviceLibrary::GetSystemName(int id, char* buffer, std::size_t capacity) {
    auto device = manager_->Find(id);
    return device ? CopyText(device->system_name(), buffer, capacity) : err::kDeviceNotFound;
}

int CDeviceLibrary::GetDescription(int id, char* buffer, std::size_t capacity) {
    auto device = manager_->Find(id);
    return device ? CopyText(device->description(), buffer, capacity) : err::kDeviceNotFound;
}

int CDeviceLibrary::GetFirmwareVersion(int id, char* buffer, std::size_t capacity) {
    auto device = manager_->Find(id);
    return device ? CopyText(device->firmware_version(), buffer, capacity) : err::kDeviceNotFound;
}

int CDeviceLibrary::GetLogText(int id, int op, char* buffer, std::size_t capacity) {
    // LogText answers nullopt for an unknown host and for an unknown op alike. Looking the host up
    // first keeps the two apart, so that the nullopt below can only be taken for a bad op.
    if (!manager_->Find(id)) {
        return err::kDeviceNotFound;
    }
    const auto text = LogText(id, op);
    if (!text) {
        return -1;
    }
    CopyOut(*text, buffer, capacity);
    return 1;
}

std::optional<std::string> CDeviceLibrary::HostName(int id) {
    auto device = manager_->Find(id);
    return device ? std::optional<std::string>(device->name()) : std::nullopt;
}
std::optional<std::string> CDeviceLibrary::SystemName(int id) {
    auto device = manager_->Find(id);
    return device ? device->system_name() : std::nullopt;
}
void CDeviceLibrary::WatchRestart(int id, bool on) {
    if (auto device = manager_->Find(id)) {
        device->WatchRestart(on);
    }
}
CQornDevice::RestartSigns CDeviceLibrary::RestartSigns(int id) {
    auto device = manager_->Find(id);
    return device ? device->restart_signs() : CQornDevice::RestartSigns{};
}
std::optional<std::string> CDeviceLibrary::Description(int id) {
    auto device = manager_->Find(id);
    return device ? device->description() : std::nullopt;
}
std::optional<std::string> CDeviceLibrary::FirmwareVersion(int id) {
    auto device = manager_->Find(id);
    return device ? device->firmware_version() : std::nullopt;
}
// Returns what is stored at this moment. A fetch started here does not change the answer of this
// call unless it has finished by the time the text is read; a later call picks it up.
std::optional<std::string> CDeviceLibrary::LogText(int id, int op) {
    auto device = manager_->Find(id);
    const auto known = ToDeviceOp(op);
    if (!device || !known) {
        return std::nullopt;
    }
    if (*known == DeviceOp::SendFirmware) {
        device->RequestUnitLog();  // when it applies; the text comes later
    }
    return device->LogText(*known);
}

std::optional<std::string> CDeviceLibrary::FetchLogText(int id, int op,
                                                        std::chrono::milliseconds limit) {
    auto device = manager_->Find(id);
    const auto known = ToDeviceOp(op);
    if (!device || !known) {
        return std::nullopt;
    }
    // Waits only when the request returned 1; with any other answer the stored text is returned at
    // once. The limit becomes a fixed deadline counted from after the request, and when it passes
    // the stored text is still returned, not an error.
    if (*known == DeviceOp::SendFirmware && device->RequestUnitLog() == 1) {
        device->WaitForUnitLog(CQornDevice::Clock::now() + limit);
    }
    return device->LogText(*known);
}

int CDeviceLibrary::TestConnection(int id) {
    auto device = manager_->Find(id);
    if (!device) {
        return err::kDeviceNotFound;
    }
    // Cuts both texts to their first 256 characters, so a longer password is tested by its
    // beginning. A shorter text passes whole, as substr from position 0 cannot throw.
    return fleetdesk::SnmpWriteTest(device->name().substr(0, kSnmpArgumentLimit),
                                    device->password().substr(0, kSnmpArgumentLimit));
}

int CDeviceLibrary::StartGetConfiguration(int id, const std::string& file) {
    auto device = manager_->Find(id);
    return device ? device->StartOperation(DeviceOp::GetConfiguration, file) : err::kDeviceNotFound;
}

int CDeviceLibrary::StartSendConfiguration(int id, const std::string& file) {
    auto device = manager_->Find(id);
    return device ? device->StartOperation(DeviceOp::SendConfiguration, file)
                  : err::kDeviceNotFound;
}

int CDeviceLibrary::StartSendFirmware(int id, const std::string& file) {
    auto device = manager_->Find(id);
    if (!device) {
        return err::kDeviceNotFound;
    }
    // The workspace keeps a copy of every firmware it sent; an existing copy
    // (or any other failure) does not stop the upgrade.
    std::string directory;
    if (manager_->store().GetOption(option::kFirmwareDirectory, directory) == 1 &&
        !directory.empty()) {
        namespace fs = std::filesystem;
        std::error_code ignored;
        // Without copy options copy_file refuses to replace an existing file, so the first copy
        // under a base name stays. The error_code overload reports that refusal instead of
        // throwing, which would keep the operation below from starting. The copy is made before
        // the device is asked, so it can remain even when the start is refused as busy.
        fs::copy_file(file, fs::path(directory) / BaseFileName(file), ignored);
    }
    // Sends from the caller's path and not from the copy, so that file has to stay in place for
    // the upgrade.
    return device->StartOperation(DeviceOp::SendFirmware, file);
}

int CDeviceLibrary::StartRestoreDefaults(int id) {
    auto device = manager_->Find(id);
    // The one start without a file, hence nullopt in place of a path.
    return device ? device->StartOperation(DeviceOp::RestoreDefaults, std::nullopt)
                  : err::kDeviceNotFound;
}

int CDeviceLibrary::PollProgress(int id) {
    auto device = manager_->Find(id);
    return device ? device->Poll() : err::kDeviceNotFound;
}

const Pacing& CDeviceLibrary::pacing() const {
    return manager_->pacing();
}

std::optional<CDeviceLibrary::OperationEnd> CDeviceLibrary::LastOperationEnd(int id) {
    auto device = manager_->Find(id);
    if (!device) {
        return std::nullopt;
    }
    // The values are matched to the fields by position. Result and record are both int, so
    // swapping them would still compile and report a record id as the job's result.
    return OperationEnd{device->OperationResult(), device->RecordResult(), device->file(),
                        device->MissingObjects()};
}

int CDeviceLibrary::ClearError(int id) {
    auto device = manager_->Find(id);
    if (!device) {
        return err::kDeviceNotFound;
    }
    device->ClearError();
    return 1;
}

int CDeviceLibrary::CancelUpgrade(int id) {
    auto device = manager_->Find(id);
    return device ? device->Cancel() : err::kDeviceNotFound;
}

bool CDeviceLibrary::HasRunningJob(int id) {
    auto device = manager_->Find(id);
    return device && device->HasJob();
}

unsigned long long CDeviceLibrary::StatusPasses() {
    // There is no refresher while the workspace is locked, so the pointer is tested at each use
    // and not kept.
    auto* refresher = manager_->refresher();
    return refresher ? refresher->Passes() : 0;
}

void CDeviceLibrary::SetStatusWriteTests(bool on) {
    manager_->SetStatusWriteTests(on);
}

void CDeviceLibrary::SetStatusHosts(std::optional<std::set<int>> ids) {
    manager_->SetStatusHosts(std::move(ids));
}

void CDeviceLibrary::RequestStatusPass() {
    if (auto* refresher = manager_->refresher()) {
        refresher->RequestPass();
    }
}

// Has three answers, so a caller must look at the value inside: an optional holding false, a
// password that failed, is itself true in a condition.
std::optional<bool> CDeviceLibrary::PasswordVerdict(int id) {
    auto device = manager_->Find(id);
    return device ? device->password_verdict() : std::nullopt;
}

int CDeviceLibrary::CheckFirmwareFile(const std::string& path, int kind, const std::string& md5) {
    // The qualifier is needed: inside the class the plain name finds this member, which would call
    // itself without end. The same holds for the other forwarders here whose free function has the
    // same name and parameters.
    return fleetdesk::CheckFirmwareFile(path, kind, md5);
}

int CDeviceLibrary::CheckConfigurationFile(const std::string& path, int kind) {
    return CSnmpConfig::CheckConfigurationFile(path, kind);
}

int CDeviceLibrary::SnmpWriteTest(const std::string& host, const std::string& password) {
    return fleetdesk::SnmpWriteTest(host, password);
}

void CDeviceLibrary::ShutdownSnmp() {
    fleetdesk::ShutdownSnmp();
}

int CDeviceLibrary::CheckWebServer(const std::string& host) {
    return fleetdesk::CheckWebServer(host);
}

int CDeviceLibrary::AddHistory(int host_id, const std::string& host_name, int action, int status,
                               std::int32_t date, const std::string& message) {
    // Any action number the application uses goes to the store as it is.
    const int rc = manager_->store().AddHistory(host_id, host_name, action, status, date, message);
    // Announces the record only once it has an id. The callback gets the host's id, not the
    // record's, and a failed insert reaches the caller through the result alone.
    if (rc > 0) {
        manager_->HistoryAdded(host_id);
    }
    return rc;
}

std::vector<HistoryRecord> CDeviceLibrary::QueryHistory(const std::string& condition) {
    return manager_->store().QueryHistory(condition);
}

int CDeviceLibrary::GetOption(int key, char* buffer, std::size_t capacity) {
    return manager_->store().GetOption(key, buffer, capacity);
}

int CDeviceLibrary::GetOption(int key, std::string& value) {
    return manager_->store().GetOption(key, value);
}

int CDeviceLibrary::SetOption(int key, const std::string& value) {
    return manager_->store().SetOption(key, value);
}

int CDeviceLibrary::SendMail(const std::string& sender, const std::string& recipient,
                             const std::string& subject, const std::string& body,
                             std::string* cause) {
    MailRelay relay;
    // The relay is read for each mail, so no copy of its settings or password is kept in this
    // object. Anything but 1 ends the call before the mail client is involved, which is why
    // `cause` is filled here and not by the client.
    if (const int rc = manager_->ReadMailRelay(relay); rc != 1) {
        if (cause != nullptr) {
            *cause = rc == err::kMailPasswordUnreadable
                         ? "the stored password of the mail relay does not decrypt; set it again"
                         : "the stored mail relay settings are not ones this program knows";
        }
        return rc;
    }
    // The client's diagnostics are for whoever debugs a mail problem; they
    // must not mix into a program's regular output.
    return smtp::SendOneMail(relay, manager_->pacing(), sender, recipient, subject, body, cause,
                             [](std::string_view line) { std::cerr << line; });
}

int CDeviceLibrary::GetMailRelay(MailRelay& out) {
    return manager_->ReadMailRelay(out);
}

int CDeviceLibrary::SetMailRelay(const MailRelayChange& change, std::string* problem) {
    return manager_->StoreMailRelay(change, problem);
}

// Reads the store directly instead of going through ReadMailRelay, so an undecryptable password
// does not stand in the way of showing the other settings.
MailRelaySummary CDeviceLibrary::GetMailRelaySummary() {
    return ReadMailRelaySummary(manager_->store());
}

int CDeviceLibrary::GetDataRoot(char* buffer, std::size_t capacity) {
    return fleetdesk::GetDataRoot(buffer, capacity);
}

void CDeviceLibrary::CreateDataDirectories(const std::string& root) {
    fleetdesk::CreateDataDirectories(root);
}

// Unlike Open, hands the result of storing to the caller. It leaves `data_root_` alone, so a later
// Open on an object built with a data root stores that root's directories again.
int CDeviceLibrary::StoreDirectoryOptions(const std::string& root) {
    return fleetdesk::StoreDirectoryOptions(manager_->store(), root);
}

}  // namespace fleetdesk
