// The one way the tolvane fuzz targets report a broken guarantee: a trap,
// which libFuzzer records as a crash with the input that caused it.
#pragma once

namespace tolvane::fuzz {

inline void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace tolvane::fuzz
