// The tool's loader reading an arbitrary archive member.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codeupdate/microcode_image.h"
#include "codeupdate/transfer_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fleetdesk::MicrocodeImage image;
    if (size == 0) {
        return 0;
    }
    // Bit 0 sets the encoded flag and bit 1 the headerless type: a first byte of 0x03 gives
    // encoded and type 4.
    const bool encoded = (data[0] & 1) != 0;
    const int headerless_type = (data[0] & 2) != 0 ? 4 : 6;
    // Ignores its int argument and copies from the start of the input after the flag byte, cut to
    // the buffer, on each call.
    const auto reader = [&](int, std::span<std::uint8_t> out) -> long {
        const std::size_t n = std::min(out.size(), size - 1);
        std::copy_n(data + 1, n, out.begin());
        return static_cast<long>(n);
    };
    if (image.LoadTool(reader, 0, "fuzz.zip", encoded, headerless_type, {}) > 0) {
        const auto plan = fleetdesk::codeupdate::PlanTransfer(image.type(), image);
        if (plan && !plan->fits) {
            __builtin_trap();
        }
    }
    return 0;
}
