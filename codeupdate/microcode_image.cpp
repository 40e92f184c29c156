#include "codeupdate/microcode_image.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "codeupdate/code_update_wire.h"
#include "codeupdate/transfer_plan.h"

namespace fleetdesk {

using namespace codeupdate;

namespace {

using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

// tables[0][v]: eight steps of the bit loop below on the register value v
// (the low byte of crc XOR the next byte); the loop is linear, so eight
// steps fold into one lookup. tables[k][v]: the same followed by k zero
// bytes, which lets eight bytes be folded at once (each byte of a block is
// looked up in the table of the bytes that still follow it).
constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x1021U : crc >> 1;
        }
        tables[0][i] = static_cast<std::uint16_t>(crc);
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFU]);
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

}  // namespace

// For each byte, its bits from the least significant upward: when (crc XOR
// bit) has bit 0 set, crc = (crc >> 1) XOR 0x1021, else crc >> 1. Done eight
// bytes at a time through the tables, the rest a byte at a time; the result
// is complemented and byte-swapped.
void CodeUpdateCrc16Stream::Add(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    added_ = true;
    const auto& t = kCrcTables;
    std::uint32_t crc = crc_;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The 16-bit register meets only the first two bytes of the block.
        const std::uint32_t x =
            crc ^ (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8));
        crc = static_cast<std::uint32_t>(t[7][x & 0xFFU] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                         t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFU];
    }
    crc_ = crc;
}

std::uint16_t CodeUpdateCrc16Stream::Value() const {
    if (!added_) {
        return 0;
    }
    const std::uint32_t crc = ~crc_ & 0xFFFF;
    return static_cast<std::uint16_t>(((crc & 0xFF) << 8) | (crc >> 8));
}

std::uint16_t CodeUpdateCrc16(std::span<const std::uint8_t> data) {
    CodeUpdateCrc16Stream crc;
    crc.Add(data);
    return crc.Value();
}

namespace codeupdate {

std::optional<MicrocodeHeader> MicrocodeHeader::Parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kEncodedHeaderSize) {
        return std::nullopt;
    }
    MicrocodeHeader h;
    h.magic = bytes[0];
    h.file_type = bytes[1];
    h.min_hex_address = GetLe32(&bytes[2]);
    h.max_hex_address = GetLe32(&bytes[6]);
    h.crc = GetLe16(&bytes[10]);
    return h;
}

}  // namespace codeupdate

namespace {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

void Log(const LogSink& log, const std::string& text) {
    if (log) {
        log(text);
    }
}

bool KnownModel(std::uint8_t model) {
    return model >= 1 && model <= 3;
}

}  // namespace

// Internal results of the shared loading steps.
enum class SharedResult { Ok, ShortMicrocode, TooLong, BadCrc, PastEnd };

MicrocodeImage::MicrocodeImage() : buffer_(kImageBufferSize), idata_(kIdataSize) {}

// The buffer is not cleared here: a successful load writes every byte of it
// (the image, then zeros up to its end), and after a failed load its content
// is undefined and never sent.
void MicrocodeImage::Reset() {
    min_hex_address_ = 0;
    computed_crc_.reset();
    length_ = 0;
}

// Shared steps 3 to 7, plus the bounds that keep every later page and
// checksum read inside the buffers. Returns a SharedResult as int.
int MicrocodeImage::LoadShared(std::span<const std::uint8_t> data, std::uint8_t type, bool encoded,
                               const std::optional<MicrocodeHeader>& header) {
    type_ = type;
    encoded_ = encoded;
    if (encoded && header) {
        min_hex_address_ = header->min_hex_address;
        max_hex_address_ = header->max_hex_address;
        stored_crc_ = header->crc;
    } else {
        stored_crc_ = 0;
    }
    if (data.size() > kImageBufferSize) {
        return static_cast<int>(SharedResult::TooLong);
    }
    // A type-2 image hands its last 28,672 bytes to the idata block; fewer
    // would make the split reach before the start of the data.
    if (type == kTypeMicrocode && data.size() < kIdataSize) {
        return static_cast<int>(SharedResult::ShortMicrocode);
    }
    const bool length_prefix = !encoded && type != kTypeWebPages;
    if (length_prefix && data.size() + 2 > kImageBufferSize) {
        return static_cast<int>(SharedResult::TooLong);
    }
    // Each byte is written once: the part that stays in the image buffer, a
    // type-2 image's tail straight into the idata block, then zeros up to the
    // end of the buffer (where the moved tail and any earlier image were).
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    std::size_t offset = 0;
    if (type == kTypeMicrocode) {
        length -= static_cast<std::uint32_t>(kIdataSize);
        std::copy(data.begin() + length, data.end(), idata_.begin());
        data = data.first(length);
    } else if (length_prefix) {
        PutLe16(buffer_.data(), static_cast<std::uint16_t>(length));
        offset = 2;
        length += 2;
    }
    std::copy(data.begin(), data.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(offset + data.size()), buffer_.end(),
              std::uint8_t{0});
    length_ = length;
    if (encoded) {
        computed_crc_ = CodeUpdateCrc16(std::span(buffer_).first(length));
        if (*computed_crc_ != stored_crc_) {
            return static_cast<int>(SharedResult::BadCrc);
        }
    }
    max_hex_address_ = length;
    // Every later page and checksum read must stay inside the buffers: check
    // the transfer of this type, and for microcode also its idata pages.
    for (const int kind : {static_cast<int>(type), type == kTypeMicrocode ? 9 : -1}) {
        if (const auto plan = PlanTransfer(kind, *this); plan && !plan->fits) {
            return static_cast<int>(SharedResult::PastEnd);
        }
    }
    return static_cast<int>(SharedResult::Ok);
}

int MicrocodeImage::LoadConsole(std::span<const std::uint8_t> bytes, int expected_type,
                                bool encoded, const LogSink& log) {
    static constexpr const char* kWrongSize =
        "Wrong File size, This is not an QORN microcode update file.";
    const long long count = static_cast<long long>(bytes.size()) -
                            (encoded ? static_cast<long long>(kEncodedHeaderSize) : 0);
    if (count <= 0 || count > static_cast<long long>(kImageBufferSize)) {
        Log(log, kWrongSize);
        return kErrLoadFileSize;
    }
    Reset();
    std::optional<MicrocodeHeader> header;
    std::uint8_t type = static_cast<std::uint8_t>(expected_type);
    std::span<const std::uint8_t> data = bytes;
    if (encoded) {
        header = MicrocodeHeader::Parse(bytes);
        if (header->magic != kMagicNumber) {
            Log(log, "Wrong Magic Number, This is not an QORN microcode update file.");
            return kErrLoadMagic;
        }
        if (header->type() != expected_type) {
            Log(log, Format("Wrong File Type, Expect:0x%02x Actual:0x%02x", expected_type,
                            header->type()));
            return kErrLoadFileType;
        }
        if (header->type() == kTypeMicrocode && !KnownModel(header->model())) {
            Log(log, Format("Wrong vardaBox model: %d\n", header->model()));
            return kErrLoadWrongModel;
        }
        type = header->type();
        model_ = header->model();
        data = bytes.subspan(kEncodedHeaderSize);
    }
    switch (static_cast<SharedResult>(LoadShared(data, type, encoded, header))) {
        case SharedResult::Ok:
            return static_cast<int>(length_);
        case SharedResult::BadCrc:
            Log(log, "Bad crc, this file appears corrupted");
            return kErrLoadBadCrc;
        case SharedResult::PastEnd:
            Log(log, Format("Wrong File size, the pages to send would run past the image "
                            "(start 0x%x, length %u)\n",
                            min_hex_address_, length_));
            return kErrLoadFileSize;
        case SharedResult::ShortMicrocode:
        case SharedResult::TooLong:
            break;
    }
    Log(log, kWrongSize);
    return kErrLoadFileSize;
}

int MicrocodeImage::LoadTool(const ArchiveMemberReader& reader, int member_index,
                             const std::string& archive_path, bool encoded, int headerless_type,
                             const LogSink& log) {
    Reset();
    std::vector<std::uint8_t> member(kImageBufferSize);
    const long count = reader ? reader(member_index, member) : -1;
    if (count < 0) {
        Log(log, Format("> Could not open zip file : %d\n", member_index));
        return 0;
    }
    member.resize(std::min<std::size_t>(static_cast<std::size_t>(count), kImageBufferSize));
    const std::string wrong_size = Format(
        "> Wrong File size, This is not an QORN microcode update file: %s\n", archive_path.c_str());
    std::optional<MicrocodeHeader> header;
    std::uint8_t type = static_cast<std::uint8_t>(headerless_type);
    std::span<const std::uint8_t> data = member;
    if (encoded) {
        header = MicrocodeHeader::Parse(member);
        if (!header) {
            Log(log, wrong_size);
            return 0;
        }
        if (header->magic != kMagicNumber) {
            Log(log, Format("> Wrong Magic Number, This is not an QORN microcode update file: %s\n",
                            archive_path.c_str()));
            return 0;
        }
        if (header->type() < 1 || header->type() > 9) {
            Log(log, Format("> Bad File Type, This is not an QORN microcode update file: %s\n",
                            archive_path.c_str()));
            return 0;
        }
        if (header->type() == kTypeMicrocode && !KnownModel(header->model())) {
            Log(log, Format("> Wrong vardaBox model: %d\n", header->model()));
            return 0;
        }
        type = header->type();
        model_ = header->model();
        data = std::span<const std::uint8_t>(member).subspan(kEncodedHeaderSize);
    }
    switch (static_cast<SharedResult>(LoadShared(data, type, encoded, header))) {
        case SharedResult::Ok:
            // A loaded image of zero bytes is still a success for the caller.
            return length_ > 0 ? static_cast<int>(length_) : 1;
        case SharedResult::BadCrc:
            Log(log,
                Format("> Bad crc from: %s, this file appears corrupted\n", archive_path.c_str()));
            return 0;
        case SharedResult::PastEnd:
            Log(log, Format("> Wrong File size, the pages to send would run past the image "
                            "(start 0x%x, length %u)\n",
                            min_hex_address_, length_));
            return 0;
        case SharedResult::ShortMicrocode:
        case SharedResult::TooLong:
            break;
    }
    Log(log, wrong_size);
    return 0;
}

}  // namespace fleetdesk
