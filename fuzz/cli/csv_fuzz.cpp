// The CSV reader of fleetdesk-cli (host import) on any text: it never reads
// outside the text, its records come in the order of their lines, a record
// that was read holds no empty line, and what it read comes back the same
// when written again with every field quoted and read a second time.
#include <cstdint>
#include <string>
#include <vector>

#include "fleetdesk/cli/csv.h"
#include "fuzz/common/fuzz_support.h"

using fleetdesk::fuzz::Require;

namespace {

std::string Quoted(const std::string& field) {
    std::string out = "\"";
    for (char c : field) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto records = fleetdesk::cli::ReadCsv(text);
    std::size_t line_ends = 1;
    for (char c : text) {
        line_ends += c == '\n' || c == '\r' ? 1 : 0;
    }
    std::size_t last_line = 0;
    std::string again;
    std::vector<std::vector<std::string>> good;
    for (const auto& record : records) {
        Require(record.line > last_line && record.line <= line_ends);
        last_line = record.line;
        if (!record.error.empty()) {
            continue;
        }
        Require(!record.fields.empty());
        Require(!(record.fields.size() == 1 && record.fields[0].empty()));
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            again += (i == 0 ? "" : ",") + Quoted(record.fields[i]);
        }
        again += "\r\n";
        good.push_back(record.fields);
    }
    const auto reread = fleetdesk::cli::ReadCsv(again);
    Require(reread.size() == good.size());
    for (std::size_t i = 0; i < good.size(); ++i) {
        Require(reread[i].error.empty());
        Require(reread[i].fields == good[i]);
    }
    return 0;
}
