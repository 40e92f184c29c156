// The microcode update file format: encoded images with a 12-byte header,
// headerless web-pages and logo images, the in-memory MicrocodeImage that a
// Code Update transfer sends from, the checksum CodeUpdateCrc16 and the two
// loaders (the console's, fed with bytes, and the tool's, reading an archive
// member itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fleetdesk {

// The right-shifting loop with the constant 0x1021, complemented, bytes
// swapped: "abc" gives 0x4CF1, "123456789" gives 0x45E2, no bytes give 0.
// Not the reflected CCITT (0x8408) nor a left-shifting CCITT loop.
std::uint16_t CodeUpdateCrc16(std::span<const std::uint8_t> data);

// The same checksum taken piece by piece: after Add() of consecutive pieces,
// Value() equals CodeUpdateCrc16 of all of them joined (0 before any byte).
class CodeUpdateCrc16Stream {
  public:
    void Add(std::span<const std::uint8_t> data);
    std::uint16_t Value() const;

  private:
    std::uint32_t crc_ = 0xFFFF;
    bool added_ = false;
};

namespace codeupdate {

inline constexpr std::size_t kImageBufferSize = 262144;  // 256 KiB
inline constexpr std::size_t kIdataSize = 28672;         // 0x7000
inline constexpr std::size_t kEncodedHeaderSize = 12;
inline constexpr std::uint8_t kMagicNumber = 0x41;  // "A"

// Image types; they are also the transfer kinds.
inline constexpr std::uint8_t kTypeMicrocode = 2;
inline constexpr std::uint8_t kTypeLogo = 4;
inline constexpr std::uint8_t kTypeWebPages = 6;
inline constexpr std::uint8_t kTypeIdata = 9;

// Console loader results (beyond the message table of the device library;
// the console's upload turns each into -85).
inline constexpr int kErrLoadFileSize = -86;
inline constexpr int kErrLoadMagic = -87;
inline constexpr int kErrLoadFileType = -88;
inline constexpr int kErrLoadWrongModel = -89;
inline constexpr int kErrLoadBadCrc = -90;

// The 12-byte header of an encoded image, as stored (little-endian).
struct MicrocodeHeader {
    std::uint8_t magic = 0;
    std::uint8_t file_type = 0;  // low nibble type, high nibble model
    std::uint32_t min_hex_address = 0;
    std::uint32_t max_hex_address = 0;
    std::uint16_t crc = 0;

    std::uint8_t type() const { return file_type & 0x0F; }
    std::uint8_t model() const { return file_type >> 4; }
    // Nullopt when fewer than 12 bytes are given.
    static std::optional<MicrocodeHeader> Parse(std::span<const std::uint8_t> bytes);
};

// Reads one member of an open firmware archive for the tool's loader.
// Returns the number of bytes copied into `out` (a longer member is cut at
// out.size()), or a negative value when the member cannot be opened or read.
using ArchiveMemberReader = std::function<long(int member_index, std::span<std::uint8_t> out)>;

using LogSink = std::function<void(const std::string& text)>;

}  // namespace codeupdate

// One image ready to be sent. Owns a 256 KiB image buffer and the 28,672-byte
// idata block for its whole life; each load overwrites both. Not thread-safe:
// used by the one worker thread that runs the transfer.
class MicrocodeImage {
  public:
    MicrocodeImage();

    // The console's loader. `bytes` is the whole file (header included when
    // `encoded`). Returns the loaded length, or -86 (size), -87 (magic),
    // -88 (type), -89 (model), -90 (checksum); each failure logs its message.
    int LoadConsole(std::span<const std::uint8_t> bytes, int expected_type, bool encoded,
                    const codeupdate::LogSink& log);

    // The tool's loader: reads at most 256 KiB of the member (a longer member
    // is cut there). `encoded` takes type and model from the header; a
    // headerless member takes `headerless_type`. Returns the loaded length,
    // or 0 on failure with the reason logged ("> " lines).
    int LoadTool(const codeupdate::ArchiveMemberReader& reader, int member_index,
                 const std::string& archive_path, bool encoded, int headerless_type,
                 const codeupdate::LogSink& log);

    // The source of the transfer: the image buffer and the idata block.
    std::span<const std::uint8_t> buffer() const { return buffer_; }
    std::span<const std::uint8_t> idata() const { return idata_; }

    std::uint32_t length() const { return length_; }
    std::uint32_t min_hex_address() const { return min_hex_address_; }
    // The nMaxHexAddress slot: after a successful load it holds the length.
    std::uint32_t max_hex_address() const { return max_hex_address_; }
    std::uint8_t type() const { return type_; }
    // The model of the encoded image last loaded (0 before any); headerless
    // loads leave it alone, since the model query of a web-pages or logo
    // transfer compares against the microcode's model.
    std::uint8_t model() const { return model_; }
    bool encoded() const { return encoded_; }
    std::uint16_t stored_crc() const { return stored_crc_; }
    // The checksum computed by the last load that got that far, if any.
    std::optional<std::uint16_t> computed_crc() const { return computed_crc_; }

  private:
    // The shared loading steps; returns a value of the SharedResult enum of
    // the source file.
    int LoadShared(std::span<const std::uint8_t> data, std::uint8_t type, bool encoded,
                   const std::optional<codeupdate::MicrocodeHeader>& header);
    void Reset();

    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> idata_;
    std::uint32_t length_ = 0;
    std::uint32_t min_hex_address_ = 0;
    std::uint32_t max_hex_address_ = 0;
    std::uint8_t type_ = 0;
    std::uint8_t model_ = 0;
    bool encoded_ = false;
    std::uint16_t stored_crc_ = 0;
    std::optional<std::uint16_t> computed_crc_;
};

}  // namespace fleetdesk
