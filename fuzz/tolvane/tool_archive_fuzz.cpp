// Any file as a firmware archive for the tool's upgrade, read by the tool's
// archive reader (libzip with the archive password).
//
// Guarantees: an archive that opens lists the same members as the console's
// package reader (unless that refuses it by its bounds); a member read never
// writes past the buffer, fails only with a reason, gives the same bytes
// every time, and a member read whole holds the bytes the console's reader
// gets for it; a read into a shorter buffer is the start of the whole
// member. Each member that the tool would send is then loaded as the upgrade
// loads it (microcode encoded, web pages and logo headerless), and a loaded
// image plans a transfer that stays inside it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codeupdate/microcode_image.h"
#include "codeupdate/transfer_plan.h"
#include "fleetdesk/device/zip_reader.h"
#include "fuzz/common/fuzz_support.h"
#include "tolvane/net/firmware_upgrade.h"

using namespace tolvane;
using fleetdesk::fuzz::Require;

namespace {

constexpr std::size_t kWhole = fleetdesk::codeupdate::kImageBufferSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fleetdesk::fuzz::ScratchPath("tool_archive_fuzz", ".zip");
    static fleetdesk::MicrocodeImage image;
    if (size == 0) {
        return 0;
    }
    // The last byte cuts the short reads; the rest is the file.
    const std::size_t cut = data[size - 1];
    if (!fleetdesk::fuzz::WriteScratch(
            path, std::string_view(reinterpret_cast<const char*>(data), size - 1))) {
        return 0;
    }
    const std::string password = FirmwareArchivePassword();
    FirmwareArchive archive(password);
    if (archive.Open(path) != FirmwareArchive::OpenResult::Opened) {
        Require(!archive.IsOpen() && archive.Names().empty());
        return 0;
    }
    const auto& names = archive.Names();
    fleetdesk::CZipReader console(password);
    const int console_count = console.Open(path);
    if (console_count < 0 && console.refusal() != fleetdesk::ZipRefusal::None) {
        // Beyond the console's bounds for a package: nothing to compare.
        return 0;
    }
    Require(console_count == static_cast<int>(names.size()));

    std::vector<std::uint8_t> whole(kWhole + 16, 0xA5);
    std::vector<std::uint8_t> again(kWhole);
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) {
        const int index = static_cast<int>(i);
        Require(console.Name(index) == names[i]);
        std::fill(whole.begin(), whole.end(), 0xA5);
        const long n = archive.Read(index, std::span(whole.data(), kWhole));
        Require(n >= -1 && n <= static_cast<long>(kWhole));
        Require(std::all_of(whole.begin() + kWhole, whole.end(), [](auto b) { return b == 0xA5; }));
        if (n < 0) {
            Require(archive.last_failure() != FirmwareArchive::ReadFailure::None);
            continue;
        }
        Require(archive.last_failure() == FirmwareArchive::ReadFailure::None);
        Require(archive.Read(index, again) == n &&
                std::equal(again.begin(), again.begin() + n, whole.begin()));
        std::vector<std::uint8_t> theirs;
        console.Data(index, theirs);
        if (n < static_cast<long>(kWhole) && !theirs.empty()) {
            Require(theirs.size() == static_cast<std::size_t>(n) &&
                    std::equal(theirs.begin(), theirs.end(), whole.begin()));
        }
        std::vector<std::uint8_t> start(cut);
        const long m = archive.Read(index, start);
        if (m >= 0) {
            Require(m == std::min<long>(n, static_cast<long>(cut)) &&
                    std::equal(start.begin(), start.begin() + m, whole.begin()));
        }

        // Loading as the upgrade does.
        const MemberRole role = ClassifyMember(names[i]);
        if (role == MemberRole::Ignored) {
            continue;
        }
        const bool encoded = role == MemberRole::Microcode;
        const int headerless = role == MemberRole::Logo ? 4 : 6;
        const fleetdesk::codeupdate::ArchiveMemberReader reader =
            [&archive](int member, std::span<std::uint8_t> out) {
                return archive.Read(member, out);
            };
        const int loaded = image.LoadTool(reader, index, path, encoded, headerless, {});
        Require(loaded >= 0 && loaded <= static_cast<int>(kWhole));
        if (loaded > 0) {
            const auto plan = fleetdesk::codeupdate::PlanTransfer(image.type(), image);
            Require(!plan || plan->fits);
        }
    }
    return 0;
}
