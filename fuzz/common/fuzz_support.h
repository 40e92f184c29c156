// What every fuzz target shares: the one way to report a broken guarantee
// (a trap, which libFuzzer records as a crash with the input that caused
// it), a reader that cuts an input into fields, and a scratch file of the
// fuzzing process for parsers that read files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace fleetdesk::fuzz {

inline void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Takes fields off the front of an input; past its end every field is empty
// or zero, so a short input is just a short case.
class FuzzBytes {
  public:
    FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return size_ - pos_; }

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t Be16() { return static_cast<std::uint16_t>((Byte() << 8) | Byte()); }
    std::uint32_t Be32() { return (static_cast<std::uint32_t>(Be16()) << 16) | Be16(); }
    // Up to n bytes.
    std::string Take(std::size_t n) {
        n = std::min(n, left());
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    // A field of at most 255 bytes, its length in front.
    std::string Short() { return Take(Byte()); }
    // Up to the next `end` byte (consumed, not returned) or the end.
    std::string Until(char end) {
        std::string out;
        while (pos_ < size_ && static_cast<char>(data_[pos_]) != end) {
            out.push_back(static_cast<char>(data_[pos_++]));
        }
        if (pos_ < size_) {
            ++pos_;
        }
        return out;
    }
    std::string Rest() { return Take(left()); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// "/tmp/NAME.PID" + suffix: one scratch file per fuzzing process (several
// may run side by side), replaced on every write.
inline std::string ScratchPath(std::string_view name, std::string_view suffix = {}) {
    return "/tmp/" + std::string(name) + "." + std::to_string(getpid()) + std::string(suffix);
}

inline bool WriteScratch(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace fleetdesk::fuzz
