#include "fleetdesk/cli/csv.h"

#include "fleetdesk/cli/cli_common.h"

namespace fleetdesk::cli {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// Reads records from a text, keeping the position and the line number.
class CsvScanner {
  public:
    explicit CsvScanner(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
    }

    bool AtEnd() const { return pos_ >= text_.size(); }

    // The next record (possibly an empty line: one empty field, no error).
    CsvRecord Next() {
        CsvRecord record;
        record.line = line_;
        for (;;) {
            std::string field;
            if (!ReadField(field, record.error)) {
                SkipRestOfLine();
                record.fields.clear();
                return record;
            }
            record.fields.push_back(std::move(field));
            if (AtEnd()) {
                return record;
            }
            const char c = text_[pos_];
            if (c == ',') {
                ++pos_;
                continue;
            }
            EndLine();  // the field stopped at a line end
            return record;
        }
    }

  private:
    // One field, up to (not past) the comma or line end that follows it.
    bool ReadField(std::string& out, std::string& error) {
        while (!AtEnd() && IsBlank(text_[pos_])) {
            ++pos_;
        }
        if (!AtEnd() && text_[pos_] == '"') {
            return ReadQuoted(out, error);
        }
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != ',' && !IsLineEnd(text_[end])) {
            if (text_[end] == '"') {
                error =
                    "a quote inside a field that does not start with one (quote the "
                    "whole field and double the quotes in it)";
                pos_ = end;
                return false;
            }
            ++end;
        }
        std::size_t last = end;
        while (last > pos_ && IsBlank(text_[last - 1])) {
            --last;
        }
        out.assign(text_.substr(pos_, last - pos_));
        pos_ = end;
        return true;
    }

    bool ReadQuoted(std::string& out, std::string& error) {
        const std::size_t start_line = line_;
        ++pos_;  // the opening quote
        for (;;) {
            if (AtEnd()) {
                error = "the quoted field that starts on line " + std::to_string(start_line) +
                        " is never closed";
                return false;
            }
            const char c = text_[pos_];
            if (c == '"') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                    out += '"';
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                break;
            }
            if (c == '\r' || c == '\n') {
                // A line break inside quotes is data; CR LF stays one break.
                out += c;
                if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
                    out += '\n';
                    ++pos_;
                }
                ++pos_;
                ++line_;
                continue;
            }
            out += c;
            ++pos_;
        }
        while (!AtEnd() && IsBlank(text_[pos_])) {
            ++pos_;
        }
        if (!AtEnd() && text_[pos_] != ',' && !IsLineEnd(text_[pos_])) {
            error = "text after the closing quote of a field";
            return false;
        }
        return true;
    }

    // Past the line end at the position (LF, CR LF or CR).
    void EndLine() {
        if (AtEnd()) {
            return;
        }
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
            ++pos_;
        }
        ++pos_;
        ++line_;
    }

    void SkipRestOfLine() {
        while (!AtEnd() && !IsLineEnd(text_[pos_])) {
            ++pos_;
        }
        EndLine();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

std::vector<CsvRecord> ReadCsv(std::string_view text) {
    std::vector<CsvRecord> records;
    CsvScanner scanner(text);
    while (!scanner.AtEnd()) {
        CsvRecord record = scanner.Next();
        if (record.error.empty() && record.fields.size() == 1 && record.fields[0].empty()) {
            continue;  // an empty line, or blanks only: nothing to read
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string CsvField(const std::string& raw) {
    const std::string text = Printable(raw, LineBreaks::Keep);
    // Blanks at either end are kept by the quotes (a reader drops them
    // around an unquoted field).
    const bool blank_edge = !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
    if (text.find_first_of(",\"\r\n") == std::string::npos && !blank_edge) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace fleetdesk::cli
