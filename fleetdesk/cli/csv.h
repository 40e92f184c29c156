// Comma-separated values as fleetdesk-cli reads and writes them (RFC 4180,
// and what spreadsheets and editors make of it): the host inventory of
// `host import` and `host export`, the history of `history --csv`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fleetdesk::cli {

// One record of a CSV text.
struct CsvRecord {
    // The line of the text where the record starts (1 the first line); a
    // quoted field may carry the record over further lines.
    std::size_t line = 0;
    std::vector<std::string> fields;
    // Why the record could not be read (a quote inside an unquoted field,
    // text after a closing quote, a quoted field that is never closed);
    // empty when it was. The fields of such a record are not to be used.
    std::string error;
};

// Splits `text` into records:
// - a UTF-8 byte order mark at the start is dropped;
// - a record ends with LF, CR LF or a lone CR outside quotes;
// - a field is quoted ("...", a quote inside doubled: "") or not; a quoted
//   field keeps commas, quotes and line breaks as they are;
// - blanks (space, tab) around a field are dropped; quote a field to keep
//   them;
// - a line that is empty or holds only blanks is no record.
// A record that cannot be read is returned with its error, and reading goes
// on at the next line.
std::vector<CsvRecord> ReadCsv(std::string_view text);

// A field for a CSV line: quoted when it holds a comma, quote or line
// break, or starts or ends with a blank. Line breaks and tabs are data inside a quoted field; other
// control characters are made visible as in every plain-text output (Printable).
std::string CsvField(const std::string& raw);

}  // namespace fleetdesk::cli
