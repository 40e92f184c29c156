// Which pages a Code Update transfer of a given kind sends, from which source
// and how far into it it reads. Shared by the loaders (which refuse images
// that would be read past their buffer) and by CCodeUpdate (which checks again
// before sending).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fleetdesk {

class MicrocodeImage;

namespace codeupdate {

// The kind argument of a transfer; 2, 4 and 6 equal the image types.
enum class TransferKind : int {
    Microcode = 2,
    Logo = 4,
    WebPages = 6,
    Idata = 9,
    ModelQuery = 10,
};

struct TransferPlan {
    bool model_query = false;  // kinds 9 and 10 ask for the model first
    bool pages = false;        // kinds 2, 4, 6 and 9 send pages
    std::uint16_t start_page = 0;
    std::uint16_t end_page = 0;   // exclusive
    bool from_idata = false;      // kind 9 reads the idata block
    std::size_t extra = 0;        // 8 extra bytes in the first packet of an encoded image
    std::uint8_t end_code = 0;    // 11, 13 (kind 6); 0 for kind 10
    std::size_t read_extent = 0;  // bytes of the source touched, from its start
    std::size_t source_size = 0;  // size of the image buffer or the idata block
    bool fits = false;            // read_extent <= source_size and the page count is sound
};

// Nullopt for a kind that cannot be transferred (1, 3, 5, 7, 8 and others).
std::optional<TransferPlan> PlanTransfer(int kind, const MicrocodeImage& image);

}  // namespace codeupdate
}  // namespace fleetdesk
