/*
 * Works out which pages a transfer sends and how many bytes of its source that would read, without
 * sending anything. The switch fills in the page range for the kind, and the code after it derives
 * the read extent and fits from that range. A model query returns before that step, and an unknown
 * kind gives nullopt.
 */
#include "codeupdate/transfer_plan.h"

#include "codeupdate/code_update_wire.h"
#include "codeupdate/microcode_image.h"

namespace fleetdesk::codeupdate {

std::optional<TransferPlan> PlanTransfer(int kind, const MicrocodeImage& image) {
    TransferPlan plan;
    plan.source_size = kImageBufferSize;
    plan.end_code = kEndImage;
    const bool encoded_pages = image.encoded() && kind != static_cast<int>(TransferKind::Idata);
    plan.extra = encoded_pages ? kEncodedExtra : 0;
    const std::uint64_t min = image.min_hex_address();
    bool sound = true;
    switch (kind) {
        case static_cast<int>(TransferKind::Microcode): {
            plan.pages = true;
            // The page count of the device's protocol is unsigned 32-bit; an
            // image whose start address lies past its end would wrap around,
            // so it is reported as not fitting instead.
            const std::uint64_t length = image.length();
            const std::uint64_t skip = min + plan.extra;
            // Must come before the subtraction below, which is unsigned and would wrap.
            if (skip > length) {
                // The break leaves end_page at 0, so the extent alone could still pass; sound is
                // what keeps fits false.
                sound = false;
                break;
            }
            // Rounds up, so one byte more than a full page gives 2 pages, and skip equal to length
            // gives 0.
            const std::uint64_t pages = (length - skip + kPageSize - 1) / kPageSize;
            // end_page has 16 bits; the cast would turn 0x10000 pages into 0.
            if (pages > 0xFFFF) {
                sound = false;
                break;
            }
            plan.end_page = static_cast<std::uint16_t>(pages);
            break;
        }
        case static_cast<int>(TransferKind::Logo):
            plan.pages = true;
            plan.start_page = kLogoFirstPage;
            plan.end_page = kLogoEndPage;
            break;
        case static_cast<int>(TransferKind::WebPages):
            plan.pages = true;
            plan.end_page = kWebPagesEndPage;
            plan.end_code = kEndWebPages;
            break;
        case static_cast<int>(TransferKind::Idata):
            plan.model_query = true;
            plan.pages = true;
            plan.start_page = kIdataFirstPage;
            plan.end_page = kIdataEndPage;
            plan.from_idata = true;
            plan.source_size = kIdataSize;
            break;
        case static_cast<int>(TransferKind::ModelQuery):
            plan.model_query = true;
            plan.end_code = 0;
            plan.extra = 0;
            plan.fits = true;
            return plan;
        default:
            return std::nullopt;
    }
    const std::uint64_t page_bytes =
        static_cast<std::uint64_t>(plan.end_page - plan.start_page) * kPageSize;
    // The extra bytes belong to the first packet, so they count once, and not at all when no page
    // is sent.
    const std::uint64_t extent = min + page_bytes + (page_bytes > 0 ? plan.extra : 0);
    plan.read_extent = static_cast<std::size_t>(std::min<std::uint64_t>(extent, SIZE_MAX));
    plan.fits = sound && extent <= plan.source_size;
    return plan;
}

}  // namespace fleetdesk::codeupdate
