// fleetdesk-cli history: the History tab's list of a workspace, with the same
// filter rules and texts, limited to a span of dates when asked, newest
// first, as a table, CSV (dates in ISO 8601) or JSON.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/csv.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/storage/history_query.h"
#include "fleetdesk/storage/workspace_access.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// Checks every option before the workspace is opened, then queries the history, trims it to the
// dates asked for, sorts it and prints it in one of three forms. Dates travel as DateSpan values:
// --since uses the first second of its span and --until the last, so a coarse date covers the
// whole period it names. Host and action filters go into the store query, while date limits and
// order are applied in memory to the records that come back. Stored dates are compared through
// RecordSeconds, so filter and sort agree on them.
constexpr const char* kUsage =
    "usage: fleetdesk-cli history (FILE | --workspace FILE) [--host ID]...\n"
    "                             [--action get|send|firmware]... [--since DATE]\n"
    "                             [--until DATE] [--csv | --json]\n"
    "                             [--master-password-file F]\n"
    "\n"
    "Lists the history records of the workspace FILE like the console's History tab:\n"
    "--host limits the list to those host ids; --action to those kinds of operation\n"
    "(without --action every kind is listed, restores to defaults included; with it,\n"
    "only the named ones). --since and --until limit it to the records from DATE on\n"
    "and up to DATE, both included. DATE is an ISO 8601 date or date and time:\n"
    "YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (a blank for the T will\n"
    "do), in local time unless a zone follows (Z, +HH:MM, -HH:MM, +HHMM or +HH). A\n"
    "DATE stands for all of its day, minute or second: --until 2026-12-20 takes in\n"
    "the whole of that day. A DATE that is none, or --since after --until, is a\n"
    "usage error (exit status 2).\n"
    "The list is newest first in every form (date, then host id, then the newer\n"
    "record first). Columns: date, host, action, status, message; the table shows\n"
    "the date as the History tab does (YYYY/MM/DD HH:MM:SS, local time), --csv as\n"
    "ISO 8601 with the zone's offset (YYYY-MM-DDTHH:MM:SS+HH:MM).\n"
    "--json gives each record's log_id, the host's id and address, action and\n"
    "action_text, status and status_text, date (seconds since 1970) and date_text\n"
    "(as the table), date_iso (as the CSV), and message.\n"
    "\n"
    "The master password (of the workspace) comes from --master-password-file FILE\n"
    "(its first line), else FLEETDESK_MASTER_PASSWORD, else a prompt on the terminal,\n"
    "else the first line of standard input. --password-file FILE is the deprecated\n"
    "older name of --master-password-file.\n";

// The span of time an ISO 8601 date or date-time names, in seconds since
// 1970, both ends included.
struct DateSpan {
    std::int64_t first = 0;
    // Belongs to the span itself: 10:30 gives last = first + 59, and a date with seconds gives
    // last equal to first.
    std::int64_t last = 0;
};

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table unchecked, so m must be 1 to 12; ParseIsoDate tests the month before
// it calls this.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day is the last day of its year.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 to round down: year -1
    // (January of 0000) gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    // The year within its 400-year era, 0 to 399 even for negative years: -1 - (-1 * 400) = 399.
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The 153/5 term yields the uneven month lengths: March gives 2 / 5 = 0,
    // April 155 / 5 = 31, May 308 / 5 = 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself, era 4 gives 584388 and doe is 135080, which add up to 719468 and so
    // return 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The local time of the civil date and time as seconds since 1970 (mktime
// carries a day past the month's end into the next month).
std::optional<std::int64_t> LocalSeconds(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether daylight-saving time holds on that date; a fixed 0 would shift
    // summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    // -1 is also the valid second before 1970, so only errno tells a failure from it. It has to be
    // cleared first, or a value left by an earlier call would count as a failure.
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

// Reads `count` digits at `pos`.
std::optional<int> Digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        // Signs and blanks are refused too, so "+5" is no two-digit number.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // The cursor moves only once all the digits are accepted; on failure it stays where it was.
    pos += count;
    return value;
}

// YYYY-MM-DD, then optionally [T ]HH:MM[:SS[.fraction]] and a zone.
std::optional<DateSpan> ParseIsoDate(std::string_view text) {
    std::size_t pos = 0;
    const auto y = Digits(text, pos, 4);
    // The bounds test must stand before text[pos++], which both reads the separator and steps over
    // it.
    if (!y || pos >= text.size() || text[pos++] != '-') {
        return std::nullopt;
    }
    const auto mo = Digits(text, pos, 2);
    if (!mo || *mo < 1 || *mo > 12 || pos >= text.size() || text[pos++] != '-') {
        return std::nullopt;
    }
    const auto d = Digits(text, pos, 2);
    // The day is checked against its month here because mktime would accept 2023-02-29 and quietly
    // turn it into 1 March.
    if (!d || *d < 1 || *d > DaysInMonth(*y, *mo)) {
        return std::nullopt;
    }
    if (pos == text.size()) {
        // All of the day: up to the start of the next one, found by mktime
        // across month ends and daylight-saving changes.
        const auto first = LocalSeconds(*y, *mo, *d, 0, 0, 0);
        // The day may be one past the month's end: 31 December asks for day 32, which mktime
        // carries to 1 January.
        const auto next = LocalSeconds(*y, *mo, *d + 1, 0, 0, 0);
        if (!first || !next) {
            return std::nullopt;
        }
        // A day with a clock change keeps its true length, for example 23 or 25 hours, since both
        // ends come from mktime instead of adding 86400.
        return DateSpan{*first, *next - 1};
    }
    // A zone cannot follow a bare date: the Z of 2026-12-20Z is refused here.
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') {
        return std::nullopt;
    }
    ++pos;
    const auto h = Digits(text, pos, 2);
    if (!h || *h > 23 || pos >= text.size() || text[pos++] != ':') {
        return std::nullopt;
    }
    const auto mi = Digits(text, pos, 2);
    if (!mi || *mi > 59) {
        return std::nullopt;
    }
    int sec = 0;
    // Without seconds the value names a whole minute; reading a seconds part below cuts this to 1.
    std::int64_t length = 60;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        const auto s = Digits(text, pos, 2);
        // A leap second written as 60 is refused.
        if (!s || *s > 59) {
            return std::nullopt;
        }
        sec = *s;
        length = 1;
        // A fraction of the second names that second.
        if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
            ++pos;
            const std::size_t start = pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                ++pos;
            }
            // A point or comma needs at least one digit after it. The digits themselves are
            // dropped, so 10:00:05.999 names second 05.
            if (pos == start) {
                return std::nullopt;
            }
        }
    }
    std::optional<std::int64_t> first;
    // Nothing after the time means local time, which needs mktime; with a zone the result is plain
    // arithmetic and does not depend on the machine's own zone.
    if (pos == text.size()) {
        first = LocalSeconds(*y, *mo, *d, *h, *mi, sec);
    } else {
        int offset = 0;
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            const auto oh = Digits(text, pos, 2);
            if (!oh || *oh > 23) {
                return std::nullopt;
            }
            int om = 0;
            // Minutes of the offset are optional and so is their colon: +05, +0530 and +05:30 all
            // pass, while +05: fails for want of digits.
            if (pos < text.size()) {
                if (text[pos] == ':') {
                    ++pos;
                }
                const auto m = Digits(text, pos, 2);
                if (!m || *m > 59) {
                    return std::nullopt;
                }
                om = *m;
            }
            offset = sign * (*oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
        // Trailing text after the zone makes the whole date invalid.
        if (pos != text.size()) {
            return std::nullopt;
        }
        // The offset is subtracted to reach UTC: 10:00+02:00 is 08:00 UTC.
        first = DaysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                *h * 3600 + *mi * 60 + sec - offset;
    }
    if (!first) {
        return std::nullopt;
    }
    return DateSpan{*first, *first + length - 1};
}

// The stored date (low 32 bits of the seconds, read unsigned as the
// History tab reads it) as seconds since 1970.
std::int64_t RecordSeconds(const HistoryRecord& r) {
    // Going through uint32 first keeps dates past January 2038 positive: the bit pattern
    // 0x80000000 reads as 2147483648, not as a date before 1970.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(r.date));
}

// The stored date in local time as ISO 8601 with the zone's offset, as
// `date -Iseconds` writes it: "2024-01-31T11:20:00+00:00".
std::string IsoDateText(const HistoryRecord& r) {
    const auto t = static_cast<std::time_t>(RecordSeconds(r));
    std::tm local{};
    // A date that cannot be converted gives an empty text, and the record is still listed.
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // Sign and size are split so that the minutes never carry a sign of their own, and a zone less
    // than an hour west keeps its minus: -1800 gives 30 minutes and prints -00:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(text, n) + zone;
}

// --since or --until: the span its DATE names (nullopt when the option is
// not given); false after a message naming the text when it is no date.
bool ReadDateOption(const Options& opts, const char* name, std::optional<DateSpan>& out) {
    // An option that is not given is a success with `out` left empty; Run reads that as no limit
    // on that side.
    if (!opts.Has(name)) {
        return true;
    }
    const std::string text = opts.Get(name);
    out = ParseIsoDate(text);
    if (!out) {
        PrintError(std::string("--") + name + " '" + Shown(text) +
                   "' is not an ISO 8601 date: give YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
                   "YYYY-MM-DDTHH:MM:SS, optionally with a zone (Z or +HH:MM)");
        return false;
    }
    return true;
}

int Run(const Options& opts) {
    const auto given = WorkspacePath(opts, 0);
    if (!given) {
        return kExitUsage;
    }
    if (opts.Positionals().size() > 1 || given->empty()) {
        PrintError("history needs exactly one workspace FILE (or --workspace FILE)");
        return kExitUsage;
    }
    const auto master_file = MasterPasswordFile(opts);
    if (!master_file) {
        return kExitUsage;
    }
    if (opts.Has("csv") && opts.Has("json")) {
        PrintError("--csv and --json exclude each other");
        return kExitUsage;
    }
    HistoryFilter filter;
    for (const auto& text : opts.GetAll("host")) {
        const auto id = ParseInt(text);
        // The range is tested before the cast to int below, which would otherwise change a larger
        // number into some other host id.
        if (!id || *id < 1 || *id > std::numeric_limits<int>::max()) {
            PrintError("--host needs a host id from 1 to 2147483647, not '" + text + "'");
            return kExitUsage;
        }
        filter.host_ids.push_back(static_cast<int>(*id));
    }
    const auto actions = opts.GetAll("action");
    if (!actions.empty()) {
        // Naming an action turns the three kinds off first, so that only those named are set
        // again. Without --action the filter keeps its defaults. Repeating a name changes nothing.
        filter.get_configuration = filter.send_configuration = filter.send_firmware = false;
        for (const auto& a : actions) {
            if (a == "get") {
                filter.get_configuration = true;
            } else if (a == "send") {
                filter.send_configuration = true;
            } else if (a == "firmware") {
                filter.send_firmware = true;
            } else {
                PrintError("--action takes get, send or firmware, not '" + a + "'");
                return kExitUsage;
            }
        }
    }

    std::optional<DateSpan> since;
    std::optional<DateSpan> until;
    // The || stops at the first bad date, so one message is printed even when both are wrong.
    if (!ReadDateOption(opts, "since", since) || !ReadDateOption(opts, "until", until)) {
        return kExitUsage;
    }
    // Compares the outer ends, so spans that overlap are accepted: --since 2026-12-20 with --until
    // 2026-12-20T08:00 lists the first hours of that day.
    if (since && until && since->first > until->last) {
        PrintError("--since '" + Shown(opts.Get("since")) + "' is after --until '" +
                   Shown(opts.Get("until")) + "'");
        return kExitUsage;
    }

    const std::string path = *given;
    auto opened = OpenVerifiedStore(path, *master_file);
    if (!opened) {
        return WorkspaceOpenFailed() ? kExitWorkspace : kExitFailure;
    }
    // Refers into `opened`, which has to stay alive as long as the store is used.
    WorkspaceStore& store = *opened->store;
    // The store reports a failed query as an empty list, as the History tab
    // does; tell it apart from an empty history here.
    if (const int count = store.CountHistory(); count < 0) {
        PrintError("cannot read the history: " + DeviceErrorText(count));
        return kExitFailure;
    }

    // A query that fails (a column of host_log lost, say) is no empty list.
    std::vector<HistoryRecord> records;
    // When the filter admits no action the query is skipped, and the empty list is an ordinary
    // result, not an error.
    if (!filter.NoAction()) {
        if (const int rc = store.QueryHistory(HistoryQueryCondition(filter), records); rc < 0) {
            PrintError("cannot read the history: " + DeviceErrorText(rc) +
                       " (the history table of the workspace has lost columns or is damaged)");
            return kExitFailure;
        }
    }
    // Newest first in every form, whatever order the query gave.
    std::erase_if(records, [&](const HistoryRecord& r) {
        // Both ends are inclusive: a record dated exactly at since->first or until->last stays.
        const std::int64_t at = RecordSeconds(r);
        return (since && at < since->first) || (until && at > until->last);
    });
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryRecord& a, const HistoryRecord& b) {
                         // Uses the unsigned reading of the date, the same as the filter above;
                         // comparing the raw field could put records after 2038 at the wrong end.
                         if (RecordSeconds(a) != RecordSeconds(b)) {
                             return RecordSeconds(a) > RecordSeconds(b);
                         }
                         if (a.host_id != b.host_id) {
                             return a.host_id < b.host_id;
                         }
                         // The last tie-break: of two records of one host in the same second, the
                         // higher log_id comes first.
                         return a.log_id > b.log_id;
                     });
    if (opts.Has("json")) {
        // Created as an array so that an empty history prints as [] and not as null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& r : records) {
            const HistoryRow row = MakeHistoryRow(r);
            // The host's id and address are each given under two keys with the same value. Numeric
            // codes stand beside their texts, so a script need not parse wording.
            list.push_back({{"log_id", r.log_id},
                            {"id", r.host_id},
                            {"host_id", r.host_id},
                            {"address", r.host_name},
                            {"host_name", r.host_name},
                            {"action", r.action},
                            {"action_text", row.action},
                            {"status", r.status},
                            {"status_text", row.status},
                            {"date", static_cast<std::uint32_t>(r.date)},
                            {"date_text", row.date},
                            {"date_iso", IsoDateText(r)},
                            {"message", r.message}});
        }
        PrintJson(list);
    } else if (opts.Has("csv")) {
        // Rows end in CRLF, the usual CSV line ending, while the table ends its lines with a plain
        // line feed.
        std::cout << "Date,Host,Action,Status,Message\r\n";
        for (const auto& r : records) {
            const HistoryRow row = MakeHistoryRow(r);
            std::cout << CsvField(IsoDateText(r)) << ',' << CsvField(row.host_name) << ','
                      << CsvField(row.action) << ',' << CsvField(row.status) << ','
                      << CsvField(row.message) << "\r\n";
        }
    } else {
        std::cout << "Date\tHost\tAction\tStatus\tMessage\n";
        for (const auto& r : records) {
            const HistoryRow row = MakeHistoryRow(r);
            std::cout << Printable(row.date) << '\t' << Printable(row.host_name) << '\t'
                      << Printable(row.action) << '\t' << Printable(row.status) << '\t'
                      << Printable(row.message) << '\n';
        }
        // Said only in the table; the CSV keeps just its header and the JSON its empty array, so
        // programs reading them meet no stray line.
        if (records.empty()) {
            std::cout << "(no history records)\n";
        }
    }
    return kExitOk;
}

// Initializing this constant is what registers the command, during the program's static
// initialization. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kRegistered =
    RegisterCommand({"history", "list a workspace's history records", kUsage, [](CommandNode& c) {
                         c.Value("workspace", "FILE", "the workspace (.fdw)")
                             .PasswordFiles(true, false, true)
                             .Value("host", "ID", "only this host (repeatable)")
                             .Value("action", "ACTION", "only get, send or firmware (repeatable)")
                             .Value("since", "DATE", "only records from DATE on (ISO 8601)")
                             .Value("until", "DATE", "only records up to DATE (ISO 8601)")
                             .Flag("csv", "comma-separated values")
                             .Flag("json", "one JSON document on standard output")
                             .Run(Run);
                     }});

}  // namespace
}  // namespace fleetdesk::cli
