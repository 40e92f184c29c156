// Any bytes as the options area of a boot request, with the first byte as the
// wanted code. A found option lies wholly inside the area, right after its
// code and length bytes, and is the first of its code on the chain of
// options; an option is missed only when the chain ends (code 255, or an
// option that runs past the area) before it.
#include <cstdint>
#include <span>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/dhcp_packet.h"

using namespace tolvane;
using tolvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t code = data[0];
    const std::span<const std::uint8_t> area(data + 1, size - 1);
    const auto found = FindDhcpOption(area, code);

    // The chain walked here on its own: where the first option of `code`
    // starts, if it is whole.
    std::size_t at = 0;
    bool whole = false;
    while (at < area.size()) {
        if (area[at] == 0) {
            ++at;
            continue;
        }
        if (area[at] == 255 || at + 1 >= area.size() || at + 2 + area[at + 1] > area.size()) {
            break;
        }
        if (area[at] == code) {
            whole = true;
            break;
        }
        at += 2 + area[at + 1];
    }

    Require(found.has_value() == whole);
    if (found) {
        Require(code != 0 && code != 255);
        Require(found->data() >= area.data() + 2);
        Require(found->data() + found->size() <= area.data() + area.size());
        Require(found->data() == area.data() + at + 2);
        Require(found->data()[-2] == code && found->data()[-1] == found->size());
    }
    return 0;
}
