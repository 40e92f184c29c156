// Any text as the answer of each upgrade step of a Linux unit: the upload's
// digest line, the install script's output, the "ls /tmp/installing" check,
// the upgrade log page and an older unit's upgrade.cgi page; and, for the
// same text, the status pages. Each reader keeps its documented results,
// reads only what the answer holds, and the digest comparison ignores letter
// case and nothing else.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fleetdesk/device/http_session.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);

    // Upload: the answer against itself, against its own case-swapped first
    // 32 characters, and against one that differs in one letter-case-proof
    // position.
    const bool long_enough = answer.size() >= 32;
    Require(UploadAnswerMatches(answer, answer) == long_enough);
    if (long_enough) {
        std::string swapped(answer.substr(0, 32));
        for (char& c : swapped) {
            const auto u = static_cast<unsigned char>(c);
            c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
        }
        Require(UploadAnswerMatches(answer, swapped));
        Require(UploadAnswerMatches(swapped, answer.substr(0, 32)));
        const std::size_t at = static_cast<unsigned char>(answer[0]) % 32;
        std::string other = swapped;
        other[at] = std::toupper(static_cast<unsigned char>(answer[at])) == 'Q' ? '#' : 'Q';
        Require(!UploadAnswerMatches(answer, other));
        Require(!UploadAnswerMatches(answer, answer.substr(0, 31)));
    }

    // Install: started only on the status page, and a running installation
    // is reported only from a non-empty answer.
    Require(InstallStartedAnswer(answer) == Contains(answer, ">Upgrade status<"));
    const int installing = InstallingAnswer(answer);
    Require(installing == (answer.empty()                                  ? -1
                           : Contains(answer, "No such file or directory") ? 0
                                                                           : 1));

    // Upgrade log: the page itself, or the fixed text for a redirection.
    const std::string log = UpgradeLogAnswerText(answer);
    Require(Contains(answer, "Redirection") ? log == kNoSupportText : log == answer);

    // An older unit's upload page: an error wins over a status page.
    const int legacy = ReadLegacyUploadAnswer(answer);
    Require(legacy == (Contains(answer, "ERROR") ? 2 : Contains(answer, "Upgrade status") ? 1 : 0));

    // The status pages of the same step, read from the same text.
    const int percent = ParsePercentAnswer(answer);
    if (!Contains(answer, kPercentMarker)) {
        Require(percent == 0);
    }
    std::string error_text;
    const int complete = ParseCompleteAnswer(answer, error_text);
    Require(complete == (Contains(answer, "COMPLETE") ? 1 : Contains(answer, "ERROR") ? 2 : 0));
    Require(error_text.empty() || Contains(answer, error_text));
    if (const auto line = ParseLegacyStatusLine(answer)) {
        Require(Contains(answer, kLegacyStatusMarker) && !line->empty() && line->back() == '\n');
        Require(Contains(answer, std::string(kLegacyStatusMarker) + *line));
    }
    return 0;
}
