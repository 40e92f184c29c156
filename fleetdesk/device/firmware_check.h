// Validation of firmware files before anything is sent to a unit.
//
// Linux kinds (3, 4) take a single image with a 4096-byte header; the
// VardaBox kinds (1, 2) take a ZIP package of a main code image (".enc"),
// a web pages image (".bin"), an optional logo (".gif") and an optional
// checksum list (".md5"). The checks only read files. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleetdesk {

// 1 valid; 0 no check exists for the kind (outside 1..4); otherwise a
// negative device error code:
//   image:   -21 missing, -22 unreadable, too short for its header or without
//            image data after its 4096-byte header, -23 wrong magic, -24
//            wrong architecture or a VardaBox package (the file is for the
//            other family), -25 digest mismatch;
//   package: -22 a member unreadable or at most 12 bytes (or a main image too
//            short for its checksum range), or an archive beyond the bounds
//            of CZipReader (too many members, members that expand too far),
//            -23 main image header wrong, or a member of no known role
//            (FirmwarePackageRole), -24 model number not for the kind, or a
//            Linux image (the file is for the other family), -25 CRC or
//            digest mismatch, an archive that cannot be opened, or an
//            incomplete or ambiguous member set, -80 no checksum list and no
//            expected digest.
// Refusals of a package beyond its bounds, of a member without a role and of
// an image without data name the reason on the diagnostic output. Package
// members are streamed: only the main code image and the checksum list are
// held in memory (each within CZipReader's bounds), every other member is
// hashed as it is inflated.
// A file of the other family is told apart from a damaged one by its format
// (FirmwareFileFormat): a Linux image is never read as a broken package, nor
// a package as an image with a wrong magic.
// expected_md5: the MD5 of the whole package file as 32 hex digits (either
// case), or empty when the operator supplied none.
int CheckFirmwareFile(const std::string& path, int kind, std::string_view expected_md5 = {},
                      const std::string& archive_password = {});

// The role of a package member by its name, tried in this order: a name
// holding ".md5" is the checksum list, ".enc" the main code image, ".bin"
// the web pages image, ".gif" the logo; any other name has no role.
enum class PackageRole { ChecksumList, MainImage, WebImage, Logo, Unknown };
PackageRole FirmwarePackageRole(std::string_view name);

// What a firmware file is by its own content, whatever kind it is meant for.
enum class FirmwareFormat {
    Unknown,          // neither of the two below (damaged, empty, missing, ...)
    LinuxImage,       // starts with kLinuxImageMagic
    VardaBoxPackage,  // a ZIP archive that holds a main code image (".enc") member
};

// Reads the start of the file, and the archive's member names (no member
// data, so no password is needed) when it starts like a ZIP archive. Only
// `path` itself is read: unlike CZipReader there is no ".zip" fallback.
FirmwareFormat FirmwareFileFormat(const std::string& path);

// Upper-case hex MD5 of bytes / of a whole file (empty when unreadable).
std::string Md5Hex(const std::uint8_t* data, std::size_t size);
std::string FileMd5Hex(const std::string& path);

// Magic text at the start of a Linux firmware image.
inline constexpr std::string_view kLinuxImageMagic = "PCKA0002QORN000";
inline constexpr std::size_t kLinuxImageHeaderSize = 4096;
// Size of the idata block at the end of a main code image, outside its CRC.
inline constexpr std::size_t kMainImageIdataSize = 0x7000;

}  // namespace fleetdesk
