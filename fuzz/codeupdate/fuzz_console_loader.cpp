// The console's loader on arbitrary bytes: first byte picks the expected
// type and the encoded flag, the rest is the file.
#include <cstddef>
#include <cstdint>

#include "codeupdate/microcode_image.h"
#include "codeupdate/transfer_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fleetdesk::MicrocodeImage image;
    if (size == 0) {
        return 0;
    }
    const int kinds[] = {2, 4, 6, 9};
    const int kind = kinds[data[0] & 3];
    const bool encoded = (data[0] & 4) != 0;
    const int rc = image.LoadConsole({data + 1, size - 1}, kind, encoded, {});
    if (rc > 0) {
        // An accepted image must plan a transfer that stays inside its source.
        const auto plan = fleetdesk::codeupdate::PlanTransfer(kind, image);
        if (plan && !plan->fits) {
            __builtin_trap();
        }
    }
    return 0;
}
