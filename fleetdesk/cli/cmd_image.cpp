// fleetdesk-cli image info FILE: a microcode update file as the console's
// loader sees it: header fields, the computed checksum, the pages a transfer
// would send and the loader's verdict.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "codeupdate/microcode_image.h"
#include "codeupdate/transfer_plan.h"
#include "fleetdesk/cli/cli_common.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli image info FILE [--image-type 2|4|6] [--encoded | --raw] [--json]\n"
    "\n"
    "Loads FILE with the console's microcode loader and shows its header fields,\n"
    "the checksum computed over the loaded image, the pages a Code Update transfer\n"
    "would send, and the verdict. Exits 0 only when the loader accepts the file.\n"
    "\n"
    "  --image-type N  the image type the console would ask for: 2 microcode\n"
    "                  (.enc), 4 logo (.gif), 6 web pages (.bin); default: the\n"
    "                  header's type. --kind N is its deprecated older name\n"
    "                  (elsewhere --kind is the unit kind).\n"
    "  --encoded       FILE carries the 12-byte header (default when it starts with 'A')\n"
    "  --raw           FILE is a headerless image (needs --image-type)\n"
    "Needs no password.\n";

// `width` is the least number of digits, padded with zeros: Hex(0x1A2B, 8) gives "0x00001A2B". A
// larger value is not cut, and a 32-bit one needs 11 bytes with prefix and terminator.
std::string Hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

// Settles the options first, then the format and the image type, and leaves the judgement of the
// image to LoadConsole. A refused file is still described as far as it could be read, so its
// header can be compared with the verdict. Wrong usage and a refused file give different exit
// statuses.
int RunInfo(const Options& opts) {
    // Yields the name of the option that was given, which is then used to fetch its value and to
    // word the error. An empty name means that neither --image-type nor --kind was used.
    const auto type_option = ImageTypeOption(opts);
    if (!type_option) {
        return kExitUsage;
    }
    if (opts.Positionals().size() != 1) {
        PrintError("image info needs exactly one FILE (see fleetdesk-cli image --help)");
        return kExitUsage;
    }
    if (opts.Has("encoded") && opts.Has("raw")) {
        PrintError("--encoded and --raw exclude each other");
        return kExitUsage;
    }
    const std::string path = opts.Positionals().front();
    if (!CheckRegularFile(path)) {
        return kExitFailure;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PrintError("cannot open " + path);
        return kExitFailure;
    }
    // The extra parentheses round the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // An explicit flag decides; without one the first byte does. The test for an empty file has to
    // stand before bytes[0].
    const bool encoded = opts.Has("encoded") || (!opts.Has("raw") && !bytes.empty() &&
                                                 bytes[0] == codeupdate::kMagicNumber);
    // Plain values rather than optionals: GCC's flow analysis flags the
    // optionals' members as possibly uninitialised.
    codeupdate::MicrocodeHeader fields{};
    // A file can count as encoded and yet be too short for a header, for example 5 bytes with
    // --encoded. No header fields are shown then, and the loader still gives the verdict.
    const bool has_header = encoded && bytes.size() >= codeupdate::kEncodedHeaderSize;
    if (has_header) {
        // Parse is dereferenced without a test, which relies on the size check in has_header.
        fields = *codeupdate::MicrocodeHeader::Parse(bytes);
    }
    const codeupdate::MicrocodeHeader* header = has_header ? &fields : nullptr;
    // The option goes before the header's type, so a file can be tried as another type than it
    // claims. The value stays 0 for an encoded file too short for a header when no option is
    // given.
    int kind = 0;
    if (!type_option->empty()) {
        const auto k = ParseInt(opts.Get(*type_option));
        if (!k || (*k != 2 && *k != 4 && *k != 6)) {
            PrintError("--" + *type_option + " must be 2, 4 or 6 (2 microcode, 4 logo, 6 web " +
                       "pages), not '" + opts.Get(*type_option) + "'");
            return kExitUsage;
        }
        kind = static_cast<int>(*k);
    } else if (header) {
        kind = header->type();
    } else if (!encoded) {
        PrintError("a headerless image needs --image-type 4 or 6");
        return kExitUsage;
    }

    MicrocodeImage image;
    std::string message;
    // The loader's texts are appended, not assigned, so that a verdict delivered in several calls
    // arrives whole. A positive result means acceptance.
    const int rc =
        image.LoadConsole(bytes, kind, encoded, [&](const std::string& text) { message += text; });
    // Trailing line breaks would end up in the JSON strings and leave blank lines after the
    // verdict; breaks inside the message stay.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    const bool ok = rc > 0;
    codeupdate::TransferPlan pages{};
    bool has_pages = false;
    if (ok) {
        // An accepted image may still have no plan. The output then leaves the pages out, and the
        // verdict stays OK.
        if (const auto p = codeupdate::PlanTransfer(kind, image)) {
            pages = *p;
            has_pages = true;
        }
    }
    const codeupdate::TransferPlan* plan = has_pages ? &pages : nullptr;

    if (opts.Has("json")) {
        nlohmann::ordered_json j = {
            {"file", path}, {"size", bytes.size()}, {"encoded", encoded}, {"image_type", kind}};
        if (header) {
            j["header"] = {{"magic", int(header->magic)},
                           {"file_type", int(header->file_type)},
                           {"type", int(header->type())},
                           {"model", int(header->model())},
                           {"min_hex_address", header->min_hex_address},
                           {"max_hex_address", header->max_hex_address},
                           {"crc", header->crc}};
        }
        // Outside the test of `ok`, so a refused file shows its computed checksum too, if there is
        // one, for comparison with the stored one.
        if (image.computed_crc()) {
            j["computed_crc"] = *image.computed_crc();
        }
        if (ok) {
            j["length"] = image.length();
            if (plan) {
                j["start_page"] = plan->start_page;
                j["end_page"] = plan->end_page;
            }
        }
        // "code" and "message" are the older names of "result" and "text".
        j["ok"] = ok;
        j["code"] = rc;
        // For an accepted file this is the fixed word "OK", and whatever text the loader gave is
        // dropped.
        j["message"] = ok ? std::string("OK") : message;
        j["result"] = rc;
        j["text"] = ok ? std::string("OK") : message;
        PrintJson(j);
    } else {
        std::cout << "File: " << Printable(path) << "\n"
                  << "Size: " << bytes.size() << " bytes\n"
                  << "Format: " << (encoded ? "encoded (12-byte header)" : "headerless") << "\n"
                  << "Image type: " << kind << "\n";
        if (header) {
            std::cout << "Magic Number: " << Hex(header->magic, 2) << "\n"
                      << "File Type: " << Hex(header->file_type, 2) << " (type "
                      << int(header->type()) << ", model " << int(header->model()) << ")\n"
                      << "nMinHexAddress: " << Hex(header->min_hex_address, 8) << "\n"
                      << "nMaxHexAddress: " << Hex(header->max_hex_address, 8) << "\n"
                      << "Stored crc: " << Hex(header->crc, 4) << "\n";
        }
        if (image.computed_crc()) {
            std::cout << "Computed crc: " << Hex(*image.computed_crc(), 4) << "\n";
        }
        if (ok) {
            std::cout << "Image length: " << image.length() << " bytes\n";
            // The end page is not part of the transfer: "2 to 10" means pages 2 to 9, eight in
            // all.
            if (plan) {
                std::cout << "Pages: " << plan->start_page << " to " << plan->end_page
                          << " (end exclusive)\n";
            }
        }
        std::cout << "Verdict: " << (ok ? "OK" : Printable(message, LineBreaks::Keep)) << "\n";
    }
    return ok ? kExitOk : kExitFailure;
}

// The initializer runs during static initialization and makes the command known without a call
// from elsewhere. The constant exists only for that effect, hence maybe_unused. All names here are
// local to the file, so nothing outside refers to it; it has to be linked in directly, as a linker
// may pass over such an object in a static library.
[[maybe_unused]] const bool kRegistered = RegisterCommand(
    {"image", "show a microcode update file as the console's loader sees it", kUsage,
     [](CommandNode& image) {
         image.Sub("info", "show a microcode update file as the console's loader sees it")
             .Value("image-type", "N", "the image type: 2 microcode, 4 logo, 6 web pages")
             .Value("kind", "N", "deprecated older name of --image-type")
             .Flag("encoded", "FILE carries the 12-byte header")
             .Flag("raw", "FILE is a headerless image")
             .Flag("json", "one JSON document on standard output")
             .Run(RunInfo);
     }});

}  // namespace
}  // namespace fleetdesk::cli
