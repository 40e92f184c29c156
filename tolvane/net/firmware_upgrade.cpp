/*
 * Updates a unit over UDP from the members of a ZIP archive. Start runs Upgrade on its own thread
 * and RunThread runs it on the caller's; both then call Finish, which reports the outcome and
 * gives the buttons back. Upgrade pings the unit, opens and sorts the archive, and then loads and
 * sends each member through a CCodeUpdate. FirmwareArchive supplies the member data and remembers
 * why a read failed. The atomic stop_ is shared by the pings, the pauses and the socket, so
 * RequestStop can cut a run short from another thread.
 */
#include "firmware_upgrade.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "build_constants.h"
#include "codeupdate/transfer_plan.h"
#include "common/udp_socket.h"
#include "common/zip_handle.h"

namespace tolvane {

using fleetdesk::CCodeUpdate;
using fleetdesk::Millis;
using fleetdesk::codeupdate::TransferKind;

// The environment variable takes precedence whenever it is set; the built-in value serves only
// when it is absent.
std::string FirmwareArchivePassword() {
    if (const char* value = std::getenv(kArchivePasswordVariable); value != nullptr) {
        return value;
    }
    return std::string(fleetdesk::build::kFirmwareArchivePassword);
}

// Compares just the last three characters, case included, and asks for no dot: "unit.enc" and
// "unitenc" are both microcode, while "unit.ENC" is ignored.
MemberRole ClassifyMember(std::string_view name) {
    if (name.size() < 3) {
        return MemberRole::Ignored;
    }
    const std::string_view last = name.substr(name.size() - 3);
    if (last == "enc") {
        return MemberRole::Microcode;
    }
    if (last == "bin") {
        return MemberRole::WebPages;
    }
    if (last == "gif") {
        return MemberRole::Logo;
    }
    return MemberRole::Ignored;
}

// ---- archive ----

namespace {

constexpr std::size_t kChunk = 8192;

// The check made when an encrypted member opens can let a wrong password through by chance. The
// data then decrypts to garbage and shows up as a CRC or inflate error, so for an encrypted member
// these errors count as a wrong password; for a plain one they mean damage.
FirmwareArchive::ReadFailure DataFailure(int zip_error, bool encrypted) {
    using ReadFailure = FirmwareArchive::ReadFailure;
    switch (zip_error) {
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_NOPASSWD:
            return ReadFailure::WrongPassword;
        case ZIP_ER_CRC:
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
        case ZIP_ER_INCONS:
            return encrypted ? ReadFailure::WrongPassword : ReadFailure::Corrupt;
        default:
            return ReadFailure::Corrupt;
    }
}

}  // namespace

FirmwareArchive::FirmwareArchive(std::string password) : password_(std::move(password)) {}

FirmwareArchive::~FirmwareArchive() {
    Close();
}

// Discards the handle without writing anything to the file. The lists go with it, since their
// indexes mean nothing without the archive. Calling it again does no harm, which Open and the
// destructor rely on.
void FirmwareArchive::Close() {
    if (zip_ != nullptr) {
        zip_discard(zip_);
        zip_ = nullptr;
    }
    names_.clear();
    encrypted_.clear();
}

FirmwareArchive::OpenResult FirmwareArchive::Open(const std::string& path) {
    Close();
    std::error_code ec;
    // The error_code overload reports a missing path as false instead of throwing. Directories are
    // turned away here as well, because fopen can succeed on them for reading.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return OpenResult::Failed;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        return OpenResult::Failed;
    }
    std::fclose(probe);
    int error = ZIP_ER_OK;
    fleetdesk::ZipArchivePtr archive = fleetdesk::OpenZipArchive(path, password_, &error);
    if (!archive) {
        // No end of central directory: the file is no ZIP archive. A
        // directory that is there but does not hold together cannot be
        // walked.
        return error == ZIP_ER_NOZIP ? OpenResult::NotAnArchive : OpenResult::Failed;
    }
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0) {
        return OpenResult::Failed;
    }
    // names_ and encrypted_ grow together, so position i in both describes archive entry i. Read
    // passes that same index to libzip, so entries must not be skipped or sorted here.
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        // Names as the archive stores them, without conversion.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &info) !=
                0 ||
            (info.valid & ZIP_STAT_NAME) == 0) {
            names_.clear();
            encrypted_.clear();
            return OpenResult::Failed;
        }
        names_.emplace_back(info.name);
        encrypted_.push_back((info.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                             info.encryption_method != ZIP_EM_NONE);
    }
    // Ownership moves to zip_ only once every entry has been listed. On the earlier returns the
    // smart pointer still holds the archive and closes it.
    zip_ = archive.release();
    return OpenResult::Opened;
}

// Returns the number of bytes read, or -1 with the reason in last_failure_. A result below the
// buffer size means the whole member was read; a result equal to it may also be a member that was
// cut.
long FirmwareArchive::Read(int index, std::span<std::uint8_t> out) {
    last_failure_ = ReadFailure::None;
    if (zip_ == nullptr || index < 0 || static_cast<std::size_t>(index) >= names_.size()) {
        last_failure_ = ReadFailure::CannotOpen;
        return -1;
    }
    const bool encrypted = encrypted_[static_cast<std::size_t>(index)];
    fleetdesk::ZipMemberPtr member(zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0));
    if (!member) {
        // The password is checked as the member opens.
        const int error = zip_error_code_zip(zip_get_error(zip_));
        // The error is kept in the archive handle, so it is cleared after being read and cannot be
        // taken for that of a later call.
        zip_error_clear(zip_);
        last_failure_ = error == ZIP_ER_WRONGPASSWD || error == ZIP_ER_NOPASSWD
                            ? ReadFailure::WrongPassword
                            : ReadFailure::CannotOpen;
        return -1;
    }
    const auto fail = [&] {
        last_failure_ =
            DataFailure(zip_error_code_zip(zip_file_get_error(member.get())), encrypted);
        return -1L;
    };
    std::size_t total = 0;
    while (total < out.size()) {
        // Reads in pieces of at most 8192 bytes: a full 20000-byte buffer takes requests of 8192,
        // 8192 and 3616.
        const std::size_t want = std::min(out.size() - total, kChunk);
        const zip_int64_t n = zip_fread(member.get(), out.data() + total, want);
        if (n < 0) {
            return fail();
        }
        if (n == 0) {
            return static_cast<long>(total);
        }
        total += static_cast<std::size_t>(n);
    }
    // The buffer is full: a member of exactly its size is read to its end,
    // where its CRC is checked; a longer one is cut here, unchecked.
    std::uint8_t more = 0;
    if (zip_fread(member.get(), &more, 1) < 0) {
        return fail();
    }
    return static_cast<long>(total);
}

// ---- upgrade ----

namespace {

// The upgrade's socket: receive periods are waited in short slices so that a
// stop request ends a period at once (it then counts as empty).
class StoppableSocket final : public fleetdesk::DatagramTransport {
  public:
    // Keeps references only, so the socket and the flag must outlive this object.
    StoppableSocket(fleetdesk::UdpSocket& socket, const std::atomic<bool>& stop)
        : socket_(socket), stop_(stop) {}

    int SendTo(const fleetdesk::Endpoint& to, std::span<const std::uint8_t> data) override {
        return socket_.SendTo(to, data);
    }

    fleetdesk::RecvResult ReceiveFrom(std::span<std::uint8_t> buffer,
                                      std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (stop_.load()) {
                return {};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A time-out of 120 ms is waited as about 50, 50 and 20 ms. If the deadline has
            // already passed, the slice is 0, and the socket is still asked once before the
            // time-out is returned.
            const auto slice = std::clamp(left, Millis(0), Millis(50));
            const fleetdesk::RecvResult r = socket_.ReceiveFrom(buffer, slice);
            // Data and errors go back at once; a time-out goes back only when this slice covered
            // all the time left.
            if (r.status != fleetdesk::RecvStatus::TimedOut || left <= slice) {
                return r;
            }
        }
    }

  private:
    fleetdesk::UdpSocket& socket_;
    const std::atomic<bool>& stop_;
};

constexpr int kFirstPingAttempts = 2;
constexpr int kRestartPingAttempts = 30;
constexpr int kPingDataSize = 96;
constexpr int kRestartRounds = 20;
constexpr Millis kRestartPause{10000};

// The tool's Code Update profile, at the unit's port of the services.
fleetdesk::codeupdate::Profile ToolProfileAt(std::uint16_t port) {
    fleetdesk::codeupdate::Profile profile = fleetdesk::codeupdate::ToolProfile();
    profile.device_port = port;
    return profile;
}

// The same profile for the model query of a logo alone: the model that the
// unit reports is taken as it is.
fleetdesk::codeupdate::Profile LogoQueryProfileAt(std::uint16_t port) {
    fleetdesk::codeupdate::Profile profile = ToolProfileAt(port);
    // Set on this copy alone, so the normal transfers keep the model rule of the tool's profile.
    profile.any_model_for_query = true;
    return profile;
}

}  // namespace

// The pacing service is dereferenced here and must be set, whereas the log, ping, button and
// message box callbacks are tested before use. The handlers installed below capture this, so the
// object must stay at its address while they can be called.
FirmwareUpgrade::FirmwareUpgrade(FirmwareUpgradeServices services)
    : services_(std::move(services)),
      code_update_(ToolProfileAt(services_.device_port), *services_.pacing),
      logo_query_(LogoQueryProfileAt(services_.device_port), *services_.pacing) {
    for (CCodeUpdate* cu : {&code_update_, &logo_query_}) {
        cu->SetLogSink([this](const std::string& text) { Log(text); });
        cu->SetQueryHooks(
            [this] {
                if (services_.mode_buttons) {
                    services_.mode_buttons(true);
                }
            },
            [this] {
                if (services_.mode_buttons) {
                    services_.mode_buttons(false);
                }
            });
    }
}

void FirmwareUpgrade::Log(const std::string& text) const {
    if (services_.log) {
        services_.log(text);
    }
}

// Without a ping service the unit counts as not answering, which ends Upgrade at its first check.
bool FirmwareUpgrade::Ping(int attempts) const {
    return services_.ping &&
           services_.ping(code_update_.DeviceAddress(), attempts, kPingDataSize, &stop_);
}

// Each CCodeUpdate has a stop request of its own beside stop_, so all three are set; Start and
// RunThread clear all three again.
void FirmwareUpgrade::RequestStop() {
    stop_.store(true);
    code_update_.RequestStop();
    logo_query_.RequestStop();
}

// The worker uses this object's members, so it must have ended before they are destroyed.
FirmwareUpgrade::~FirmwareUpgrade() {
    Stop();
}

void FirmwareUpgrade::Start(std::function<void(bool done)> finished) {
    // Assigning to a std::thread that is still joinable terminates the program. The join also
    // waits for a former run that has not ended yet.
    if (thread_.joinable()) {
        thread_.join();
    }
    // Cleared before the thread exists, so a stop requested after Start returns is not wiped out
    // by the new run.
    stop_.store(false);
    code_update_.ClearStop();
    logo_query_.ClearStop();
    done_.store(false);
    // Taken before the thread is created, so the run is counted even before its first instruction.
    // The lambda owns the scope and releases it after Upgrade, ahead of Finish and the callback.
    auto counted = std::make_unique<WorkerCount::Scope>(count_);
    thread_ =
        std::thread([this, counted = std::move(counted), finished = std::move(finished)]() mutable {
            Upgrade();
            counted.reset();
            const bool done = Finish();
            if (finished) {
                finished(done);
            }
        });
}

// The request comes first so that the waits below are short. The join covers Finish and the
// finished callback too, so Stop must not be called from that callback: the thread would wait for
// itself.
void FirmwareUpgrade::Stop() {
    RequestStop();
    WaitUntilEnded();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool FirmwareUpgrade::RunThread() {
    stop_.store(false);
    code_update_.ClearStop();
    logo_query_.ClearStop();
    done_.store(false);
    {
        // The inner block ends the count before Finish, in the same order as on the worker thread.
        WorkerCount::Scope counted(count_);
        Upgrade();
    }
    return Finish();
}

// Runs after every outcome, so the buttons disabled by Upgrade come back on failure and stop as
// well.
bool FirmwareUpgrade::Finish() {
    const bool done = done_.load();
    if (!done) {
        Log("> System update has not completed.\n");
        Log("> ready...\n");
    }
    if (services_.mode_buttons) {
        services_.mode_buttons(true);
    }
    if (services_.file_buttons) {
        services_.file_buttons(true);
    }
    return done;
}

// Pings the restarting unit: up to 20 rounds of 30 echo requests, with a
// pause of 10 seconds after each round that went unanswered.
bool FirmwareUpgrade::WaitForRestart() {
    // The pause follows the last round too, so a silent unit costs 20 x 10 = 200 seconds of pauses
    // on top of the pings.
    for (int round = 0; round < kRestartRounds; ++round) {
        if (Ping(kRestartPingAttempts)) {
            return true;
        }
        if (!services_.pacing->SleepUnless(stop_, kRestartPause)) {
            return false;
        }
    }
    return false;
}

// Runs the query on logo_query_, which accepts any model, with the password and fallback setting
// of code_update_. The fallback setting is copied back even when the query fails, so that the logo
// transfer continues with what the query left.
bool FirmwareUpgrade::QueryModelForLogo(fleetdesk::DatagramTransport& socket,
                                        const std::string& address) {
    logo_query_.SetPassword(code_update_.Password());
    logo_query_.SetVersionFallback(code_update_.VersionFallback());
    const int rc =
        logo_query_.TransferFile(socket, address, static_cast<int>(TransferKind::ModelQuery));
    code_update_.SetVersionFallback(logo_query_.VersionFallback());
    return rc > 0;
}

// The callers ignore the return value and read done_ through Finish. Any early return therefore
// counts as not completed without further work.
bool FirmwareUpgrade::Upgrade() {
    CCodeUpdate& cu = code_update_;
    cu.SetEncoded(true);
    if (services_.mode_buttons) {
        services_.mode_buttons(false);
    }
    if (services_.file_buttons) {
        services_.file_buttons(false);
    }
    const std::string address = cu.DeviceAddress();
    if (!Ping(kFirstPingAttempts)) {
        Log("> System on IP address  " + address + " is not responding.\n");
        return false;
    }

    FirmwareArchive archive(services_.archive_password);
    switch (archive.Open(archive_path_)) {
        case FirmwareArchive::OpenResult::Opened:
            break;
        case FirmwareArchive::OpenResult::NotAnArchive:
            Log("> File format is not correct.");
            return false;
        case FirmwareArchive::OpenResult::Failed:
            Log("> Error! Unrecognized firmware file: You may selected a wrong zip file.\n");
            return false;
    }

    // -1 means not found; 0 is a valid index, so the tests below use >= 0.
    int enc = -1;
    int bin = -1;
    int gif = -1;
    const auto& names = archive.Names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int index = static_cast<int>(i);
        switch (ClassifyMember(names[i])) {
            case MemberRole::Microcode:
                if (enc >= 0) {
                    Log("> Zip file has more than one enc file\n");
                    return false;
                }
                enc = index;
                break;
            case MemberRole::WebPages:
                if (bin >= 0) {
                    Log("> Zip file has more than one bin file\n");
                    return false;
                }
                bin = index;
                break;
            case MemberRole::Logo:
                if (gif >= 0) {
                    Log("> Zif file has more than one gif file");
                    return false;
                }
                gif = index;
                break;
            case MemberRole::Ignored:
                break;
        }
    }
    // A logo alone takes its own path: an archive with just a gif is sent after a model query,
    // while one with none of the three kinds is refused.
    const bool logo_only = enc < 0 && bin < 0;
    if (logo_only && gif < 0) {
        Log("> Zip file does not have enc or bin file");
        return false;
    }

    fleetdesk::UdpSocket udp;
    if (const int rc = udp.Open(fleetdesk::Endpoint{}); rc < 0) {
        Log(std::string("> Error: cannot open a socket: ") + std::strerror(-rc) + "\n");
        return false;
    }
    StoppableSocket socket(udp, stop_);
    cu.SetVersionFallback(false);

    // Refers to the local archive, so it can be used only while that archive lives and is open.
    const fleetdesk::codeupdate::ArchiveMemberReader reader =
        [&archive](int index, std::span<std::uint8_t> out) { return archive.Read(index, out); };
    // Loads one member; a wrong archive password is told in a message box.
    const auto load = [&](int index, bool encoded, int type) {
        cu.SetEncoded(encoded);
        if (cu.LoadTool(reader, index, archive_path_, type) > 0) {
            return true;
        }
        // last_failure() tells about the latest Read, so it is asked right after the load that
        // failed.
        if (archive.last_failure() == FirmwareArchive::ReadFailure::WrongPassword &&
            services_.message_box) {
            services_.message_box("bad password");
        }
        return false;
    };
    const auto transfer = [&](int kind) { return cu.TransferFile(socket, address, kind) > 0; };
    constexpr int kMicrocode = static_cast<int>(TransferKind::Microcode);
    constexpr int kLogo = static_cast<int>(TransferKind::Logo);
    constexpr int kWebPages = static_cast<int>(TransferKind::WebPages);
    constexpr int kIdata = static_cast<int>(TransferKind::Idata);
    constexpr int kModelQuery = static_cast<int>(TransferKind::ModelQuery);

    if (logo_only) {
        cu.SetVersionFallback(false);
        // The query must succeed before the logo is loaded; the || stops at the first failure.
        if (!QueryModelForLogo(socket, address) || !load(gif, false, kLogo)) {
            return false;
        }
        Log("> Sending the new gif logo to the remote system\n");
        if (!transfer(kLogo)) {
            return false;
        }
    } else {
        if (enc >= 0) {
            if (!load(enc, true, 0)) {
                return false;
            }
            Log("> Sending the new microcode to the remote system\n");
            // The load was given type 0, so the kind to send is taken from the loaded image. Only
            // the Microcode kind is preceded by an Idata transfer; other kinds are sent directly.
            const int type = cu.image().type();
            if (type == kMicrocode && !transfer(kIdata)) {
                return false;
            }
            if (!transfer(type)) {
                return false;
            }
            Log("> Waiting to complete upgrade, Do Not Unplug.\n");
            // The web pages and the logo go to the same unit, so nothing more is sent until it
            // answers again after the microcode.
            if (!WaitForRestart()) {
                // After a stop the operator has left the mode: nobody waits
                // for the box any more.
                if (!stop_.load() && services_.message_box) {
                    services_.message_box("Cannot ping the device");
                }
                return false;
            }
            Log("> System reboot completed.\n");
        }
        if (bin >= 0) {
            // A transfer can change this setting, so it is reset before the query for the web
            // pages.
            cu.SetVersionFallback(false);
            if (!transfer(kModelQuery)) {
                return false;
            }
            if (!load(bin, false, kWebPages)) {
                return false;
            }
            Log("> Sending the new microcode to the remote system\n");
            if (!transfer(kWebPages)) {
                return false;
            }
        }
        // Comes last and makes no model query of its own, unlike the path for a logo alone.
        if (gif >= 0) {
            if (!load(gif, false, kLogo)) {
                return false;
            }
            Log("> Sending the new gif logo to the remote system\n");
            if (!transfer(kLogo)) {
                return false;
            }
        }
    }
    archive.Close();
    // The only place that sets done_, reached once every member present has been sent; Finish then
    // leaves out its message about an incomplete update.
    done_.store(true);
    Log("> Upgrade Complete\n");
    return true;
}

}  // namespace tolvane
