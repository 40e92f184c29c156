#include "firmware_upgrade.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "build_constants.h"
#include "codeupdate/transfer_plan.h"
#include "common/pkware_cipher.h"
#include "common/udp_socket.h"

namespace tolvane {

using fleetdesk::CCodeUpdate;
using fleetdesk::kPkwareHeaderSize;
using fleetdesk::Millis;
using fleetdesk::PkwareCipher;
using fleetdesk::codeupdate::TransferKind;

std::string FirmwareArchivePassword() {
    if (const char* value = std::getenv(kArchivePasswordVariable); value != nullptr) {
        return value;
    }
    return std::string(fleetdesk::build::kFirmwareArchivePassword);
}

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

unzFile Zip(void* zip) {
    return static_cast<unzFile>(zip);
}

}  // namespace

struct FirmwareArchive::Position {
    unz64_file_pos pos{};
};

FirmwareArchive::FirmwareArchive(std::string password) : password_(std::move(password)) {}

FirmwareArchive::~FirmwareArchive() {
    Close();
}

void FirmwareArchive::Close() {
    if (zip_ != nullptr) {
        unzClose(Zip(zip_));
        zip_ = nullptr;
    }
    names_.clear();
    positions_.clear();
}

FirmwareArchive::OpenResult FirmwareArchive::Open(const std::string& path) {
    Close();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return OpenResult::Failed;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        return OpenResult::Failed;
    }
    std::fclose(probe);
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        return OpenResult::NotAnArchive;
    }
    zip_ = zip;
    int err = unzGoToFirstFile(zip);
    while (err == UNZ_OK) {
        unz_file_info64 info{};
        std::array<char, 1024> name{};
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            Close();
            return OpenResult::Failed;
        }
        Position position;
        if (unzGetFilePos64(zip, &position.pos) != UNZ_OK) {
            Close();
            return OpenResult::Failed;
        }
        names_.emplace_back(name.data());
        positions_.push_back(position);
        err = unzGoToNextFile(zip);
    }
    if (err != UNZ_END_OF_LIST_OF_FILE) {
        Close();
        return OpenResult::Failed;
    }
    return OpenResult::Opened;
}

long FirmwareArchive::Read(int index, std::span<std::uint8_t> out) {
    last_failure_ = ReadFailure::None;
    if (zip_ == nullptr || index < 0 || static_cast<std::size_t>(index) >= positions_.size()) {
        last_failure_ = ReadFailure::CannotOpen;
        return -1;
    }
    unzFile zip = Zip(zip_);
    unz_file_info64 info{};
    if (unzGoToFilePos64(zip, &positions_[static_cast<std::size_t>(index)].pos) != UNZ_OK ||
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        last_failure_ = ReadFailure::CannotOpen;
        return -1;
    }
    if ((info.flag & 1u) != 0) {
        int method = 0;
        int level = 0;
        if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
            last_failure_ = ReadFailure::CannotOpen;
            return -1;
        }
        const long n = ReadEncrypted(
            out, static_cast<std::uint32_t>(info.crc), static_cast<std::uint32_t>(info.dosDate),
            (info.flag & 8u) != 0, method, info.compressed_size, info.uncompressed_size);
        unzCloseCurrentFile(zip);
        return n;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        last_failure_ = ReadFailure::CannotOpen;
        return -1;
    }
    std::size_t total = 0;
    while (total < out.size()) {
        const auto want = static_cast<unsigned>(std::min(out.size() - total, kChunk));
        const int n = unzReadCurrentFile(zip, out.data() + total, want);
        if (n < 0) {
            unzCloseCurrentFile(zip);
            last_failure_ = ReadFailure::Corrupt;
            return -1;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    // Closing checks the CRC when the whole member was read; a member cut at
    // the buffer's size is not checked.
    if (unzCloseCurrentFile(zip) == UNZ_CRCERROR) {
        last_failure_ = ReadFailure::Corrupt;
        return -1;
    }
    return static_cast<long>(total);
}

long FirmwareArchive::ReadEncrypted(std::span<std::uint8_t> out, std::uint32_t crc,
                                    std::uint32_t dos_date, bool data_descriptor, int method,
                                    std::uint64_t compressed_size,
                                    std::uint64_t uncompressed_size) {
    unzFile zip = Zip(zip_);
    auto fail = [this](ReadFailure why) {
        last_failure_ = why;
        return -1L;
    };
    PkwareCipher keys(password_);
    std::array<std::uint8_t, kPkwareHeaderSize> header{};
    if (compressed_size < kPkwareHeaderSize ||
        unzReadCurrentFile(zip, header.data(), header.size()) !=
            static_cast<int>(kPkwareHeaderSize)) {
        return fail(ReadFailure::Corrupt);
    }
    keys.Decrypt(header.data(), header.size());
    // The last header byte repeats the high byte of the CRC (of the file
    // time when the sizes follow the data): the wrong-password check.
    const auto expected =
        static_cast<std::uint8_t>(data_descriptor ? (dos_date >> 8) & 0xFF : (crc >> 24) & 0xFF);
    if (header.back() != expected) {
        return fail(ReadFailure::WrongPassword);
    }

    std::vector<std::uint8_t> in(kChunk);
    std::size_t produced = 0;
    bool complete = false;
    if (method == 0) {
        while (produced < out.size()) {
            const auto want = static_cast<unsigned>(std::min(out.size() - produced, kChunk));
            const int n = unzReadCurrentFile(zip, out.data() + produced, want);
            if (n < 0) {
                return fail(ReadFailure::Corrupt);
            }
            if (n == 0) {
                break;
            }
            keys.Decrypt(out.data() + produced, static_cast<std::size_t>(n));
            produced += static_cast<std::size_t>(n);
        }
        complete = produced == compressed_size - kPkwareHeaderSize;
    } else if (method == Z_DEFLATED) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            return fail(ReadFailure::Corrupt);
        }
        bool corrupt = false;
        while (!complete && produced < out.size()) {
            if (zs.avail_in == 0) {
                const int n = unzReadCurrentFile(zip, in.data(), static_cast<unsigned>(in.size()));
                if (n <= 0) {
                    corrupt = true;  // the data ended before the stream did
                    break;
                }
                keys.Decrypt(in.data(), static_cast<std::size_t>(n));
                zs.next_in = in.data();
                zs.avail_in = static_cast<uInt>(n);
            }
            zs.next_out = out.data() + produced;
            zs.avail_out = static_cast<uInt>(out.size() - produced);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            produced = out.size() - zs.avail_out;
            if (rc == Z_STREAM_END) {
                complete = true;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) {
                corrupt = true;
                break;
            }
        }
        inflateEnd(&zs);
        if (corrupt) {
            return fail(ReadFailure::Corrupt);
        }
    } else {
        return fail(ReadFailure::Corrupt);
    }
    if (complete) {
        if (produced != uncompressed_size ||
            crc32(0L, out.data(), static_cast<uInt>(produced)) != crc) {
            return fail(ReadFailure::Corrupt);
        }
    }
    return static_cast<long>(produced);
}

// ---- upgrade ----

namespace {

// The upgrade's socket: receive periods are waited in short slices so that a
// stop request ends a period at once (it then counts as empty).
class StoppableSocket final : public fleetdesk::DatagramTransport {
  public:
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
            const auto slice = std::clamp(left, Millis(0), Millis(50));
            const fleetdesk::RecvResult r = socket_.ReceiveFrom(buffer, slice);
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
    profile.any_model_for_query = true;
    return profile;
}

}  // namespace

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

bool FirmwareUpgrade::Ping(int attempts) const {
    return services_.ping &&
           services_.ping(code_update_.DeviceAddress(), attempts, kPingDataSize, &stop_);
}

void FirmwareUpgrade::RequestStop() {
    stop_.store(true);
    code_update_.RequestStop();
    logo_query_.RequestStop();
}

FirmwareUpgrade::~FirmwareUpgrade() {
    Stop();
}

void FirmwareUpgrade::Start(std::function<void(bool done)> finished) {
    if (thread_.joinable()) {
        thread_.join();
    }
    stop_.store(false);
    code_update_.ClearStop();
    logo_query_.ClearStop();
    done_.store(false);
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
        WorkerCount::Scope counted(count_);
        Upgrade();
    }
    return Finish();
}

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

bool FirmwareUpgrade::QueryModelForLogo(fleetdesk::DatagramTransport& socket,
                                        const std::string& address) {
    logo_query_.SetPassword(code_update_.Password());
    logo_query_.SetVersionFallback(code_update_.VersionFallback());
    const int rc =
        logo_query_.TransferFile(socket, address, static_cast<int>(TransferKind::ModelQuery));
    code_update_.SetVersionFallback(logo_query_.VersionFallback());
    return rc > 0;
}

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

    const fleetdesk::codeupdate::ArchiveMemberReader reader =
        [&archive](int index, std::span<std::uint8_t> out) { return archive.Read(index, out); };
    // Loads one member; a wrong archive password is told in a message box.
    const auto load = [&](int index, bool encoded, int type) {
        cu.SetEncoded(encoded);
        if (cu.LoadTool(reader, index, archive_path_, type) > 0) {
            return true;
        }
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
            const int type = cu.image().type();
            if (type == kMicrocode && !transfer(kIdata)) {
                return false;
            }
            if (!transfer(type)) {
                return false;
            }
            Log("> Waiting to complete upgrade, Do Not Unplug.\n");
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
    done_.store(true);
    Log("> Upgrade Complete\n");
    return true;
}

}  // namespace tolvane
