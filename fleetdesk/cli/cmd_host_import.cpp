// fleetdesk-cli host import | export: many units checked and added at once
// from a CSV file, with the checks of `host add` (core::AddNewHosts runs the
// very code `host add` runs, for many units at a time), and the inventory
// written back in the same columns, without passwords.
#include "fleetdesk/cli/cmd_host_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/csv.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// An inventory is a few lines per unit; anything far larger is no inventory.
constexpr off_t kMaxInventoryBytes = 16 * 1024 * 1024;

// The columns, in the order export writes them.
constexpr const char* kColumns[] = {"address", "name", "description", "password"};

// HostImportHelp puts the parallel limit in place of {N} before the text is shown. The marker has
// to stay in the text exactly once: only its first occurrence is replaced, and without it the
// replacement throws.
constexpr const char* kImportHelp =
    "\n"
    "usage: fleetdesk-cli host import FILE --workspace FILE [--device-password-file F]\n"
    "                              [--no-check] [--json]\n"
    "       fleetdesk-cli host export [--csv] --workspace FILE\n"
    "\n"
    "import    adds every unit of the CSV file FILE (format below) with the checks\n"
    "          of `add`, in the same order and with the same words: the address,\n"
    "          the workspace's hosts and the lines before it (an address named\n"
    "          twice is refused the second time), the write test with the unit's\n"
    "          password (--no-check skips it, as for `add`), the identification.\n"
    "          Up to {N} units are checked at the same time, so that silent units\n"
    "          cost one round of time-outs together, not one each. The units that\n"
    "          pass are stored in one transaction; every line that does not is\n"
    "          reported on standard error as \"line N: ADDRESS: REASON\". Exit\n"
    "          status 0 when every line was added, 1 when any was refused (the\n"
    "          others are added all the same), 2 when the header cannot be used.\n"
    "          With --json: {\"added\":[{\"line\",\"id\",\"address\",\"kind\",\n"
    "          \"kind_name\",\"name\",\"description\"}...],\"refused\":[{\"line\",\n"
    "          \"address\",\"reason\",\"text\",\"detail\"}...]}; reason is one of\n"
    "          malformed, invalid_address, already_added, unreachable,\n"
    "          password_refused, unknown_kind, failed.\n"
    "export    writes the workspace's hosts as CSV in the columns that import reads,\n"
    "          without passwords: address,name,description (name and description as\n"
    "          the units report them; empty for a unit that does not answer), lines\n"
    "          ended by CR LF, so that `host export` of one workspace imports into\n"
    "          another (with --device-password-file for the passwords).\n"
    "\n"
    "The CSV file of import: the first line names the columns, each line after\n"
    "it is one unit. The columns are address (required: a dotted IPv4 address as\n"
    "for `add`), name, description and password, in any order and any case, no\n"
    "others, each at most once. Fields are separated by commas; a field in double\n"
    "quotes may hold commas, line breaks and quotes (doubled: \"\"); blanks around a\n"
    "field are dropped (quote it to keep them). Lines end with LF or CR LF; a\n"
    "UTF-8 byte order mark and empty lines are skipped. Every line has as many\n"
    "fields as the header names. Name and description are what the unit reports\n"
    "itself (export writes them; the workspace keeps no texts of its own, so\n"
    "import reads them but does not store them). A unit's password is its\n"
    "password field; when the file has no password column, or the field is\n"
    "empty, it is the device password given as for `add` (--device-password-file,\n"
    "FLEETDESK_DEVICE_PASSWORD, a prompt). A file with a password column must be\n"
    "readable by its owner only (chmod 600, as ssh wants of a key): one that its\n"
    "group or others may read is refused whole, and nothing is added. E.g.:\n"
    "  address,name,password\n"
    "  10.2.0.5,Server room,\"pass, with a comma\"\n"
    "\n";

// The order must match kColumns, because ColumnOf casts an index of that array straight to this
// type. A new column goes at the same position in both.
enum class Column { Address, Name, Description, Password };

// One well-formed record, reduced to what adding a unit needs. The name and description fields are
// counted by the width check in ParseInventory but not carried further.
struct ImportLine {
    std::size_t line = 0;
    std::string address;
    std::string password;  // empty: the common device password
};

// One line that was not added, whether the parser or the unit checks turned it down. `reason` is
// the fixed word for JSON readers, `text` the sentence for people, and `detail` an optional
// addition that the plain output puts in brackets. `address` stays empty when the record gave
// none.
struct Refusal {
    std::size_t line = 0;
    std::string address;
    std::string reason;
    std::string text;
    std::string detail;
};

// What the file gave: the header's columns and the lines.
struct Inventory {
    // Maps each column to its field position in the header, so that the columns may come in any
    // order. For "name,address" it holds Name at 0 and Address at 1.
    std::map<Column, std::size_t> columns;
    // Kept in file order. Import builds its requests from this vector and matches the results back
    // by index, so nothing may be reordered or dropped in between.
    std::vector<ImportLine> lines;
    // Records that never reach the unit checks. They are stored as finished refusals, and Import
    // starts its own refusal list with them.
    std::vector<Refusal> malformed;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char matters for bytes above 127, such as UTF-8 in a header:
        // std::tolower is undefined for negative values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Compares in lower case, so "PASSWORD" matches index 3 and becomes Column::Password. An unknown
// name gives nullopt, which ParseInventory turns into a refusal of the whole file.
std::optional<Column> ColumnOf(const std::string& name) {
    const std::string lower = Lower(name);
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (lower == kColumns[i]) {
            return static_cast<Column>(i);
        }
    }
    return std::nullopt;
}

// These words are part of the JSON output and are listed in the help text, so renaming one breaks
// scripts that read them. Added does not come here, since Import handles it first; a status
// without a case of its own is reported as "failed".
const char* ReasonOf(core::NewHostStatus status) {
    switch (status) {
        case core::NewHostStatus::InvalidAddress:
            return "invalid_address";
        case core::NewHostStatus::AlreadyAdded:
            return "already_added";
        case core::NewHostStatus::Unreachable:
            return "unreachable";
        case core::NewHostStatus::PasswordRefused:
            return "password_refused";
        case core::NewHostStatus::UnknownKind:
            return "unknown_kind";
        default:
            return "failed";
    }
}

// Reads the file whole; nullopt after a message. `mode` receives its
// permission bits. The checks are made on the opened file, so that what is
// checked is what is read.
std::optional<std::string> ReadInventory(const std::string& path, mode_t& mode) {
    if (!CheckRegularFile(path, "inventory file")) {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the check
    // above; the fstat on the descriptor then turns it away. For a regular file the flag makes no
    // difference here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The condition above also holds when open itself failed, and then there is no descriptor
        // to close.
        if (fd >= 0) {
            ::close(fd);
        }
        PrintError("cannot read the inventory file " + Printable(path));
        return std::nullopt;
    }
    // Refuses an oversized file before any of it is read. A file of exactly 16 MiB still passes.
    if (st.st_size > kMaxInventoryBytes) {
        ::close(fd);
        PrintError(Printable(path) + " is larger than 16 MiB: no inventory file");
        return std::nullopt;
    }
    // Taken from the same fstat as the checks above, so the permission test in ParseInventory
    // judges the very file whose bytes are returned.
    mode = st.st_mode;
    std::string text;
    char chunk[65536];
    // Runs until read returns 0, the end of the file. A short read is no error, it only means
    // another round.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            ::close(fd);
            PrintError("cannot read the inventory file " + Printable(path));
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // The size from fstat is just a snapshot. A file that grows while it is being read is
        // stopped here, so memory use stays within the limit plus one chunk.
        if (text.size() > static_cast<std::size_t>(kMaxInventoryBytes)) {
            ::close(fd);
            PrintError(Printable(path) + " is larger than 16 MiB: no inventory file");
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The header and the lines of the file; nullopt after a message, with
// `exit_code` set.
std::optional<Inventory> ParseInventory(const std::string& path, int& exit_code) {
    // Problems of the header or of the file as a whole end the import here; problems of a single
    // record become entries in `malformed` and let the other lines go on.
    mode_t mode = 0;
    const auto text = ReadInventory(path, mode);
    if (!text) {
        exit_code = kExitFailure;
        return std::nullopt;
    }
    const std::vector<CsvRecord> records = ReadCsv(*text);
    // Set ahead of the header checks, so that each early return below gives the usage status
    // without setting it again. The permission check replaces it with kExitFailure, and the end of
    // the function with kExitOk.
    exit_code = kExitUsage;
    if (records.empty()) {
        PrintError(Printable(path) +
                   " has no header line (it names the columns: address, and "
                   "any of name, description, password)");
        return std::nullopt;
    }
    // Messages use the record's own line number rather than a fixed 1, since skipped empty lines
    // can put the header further down.
    const CsvRecord& header = records.front();
    if (!header.error.empty()) {
        PrintError("line " + std::to_string(header.line) + " of " + Printable(path) +
                   ", the header: " + header.error);
        return std::nullopt;
    }
    Inventory inventory;
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        const auto column = ColumnOf(header.fields[i]);
        if (!column) {
            PrintError("line " + std::to_string(header.line) + " of " + Printable(path) +
                       ", the header: unknown column '" + Shown(header.fields[i]) +
                       "' (the columns are address, name, description and password)");
            return std::nullopt;
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeated column
        // shows. "address,name,Address" fails at its third field, because case has already been
        // levelled.
        if (!inventory.columns.emplace(*column, i).second) {
            PrintError("line " + std::to_string(header.line) + " of " + Printable(path) +
                       ", the header: the column '" + Shown(header.fields[i]) + "' is named twice");
            return std::nullopt;
        }
    }
    if (inventory.columns.count(Column::Address) == 0) {
        PrintError("line " + std::to_string(header.line) + " of " + Printable(path) +
                   ", the header: no address column (the columns are address, name, "
                   "description and password)");
        return std::nullopt;
    }
    // As ssh refuses a private key that others can read: passwords in a
    // file that is not the owner's alone are refused before anything else.
    if (inventory.columns.count(Column::Password) != 0 && (mode & (S_IRGRP | S_IROTH)) != 0) {
        char octal[8];
        // The mask drops the file type bits and keeps the permissions: a mode of 0100644 is shown
        // as 0644.
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
        PrintError(Printable(path) +
                   " holds device passwords but its group or others may read "
                   "it (mode " +
                   octal +
                   "): nothing was imported. Make it readable by its owner only (chmod "
                   "600), or leave the passwords out and give one with "
                   "--device-password-file.");
        exit_code = kExitFailure;
        return std::nullopt;
    }
    const std::size_t width = header.fields.size();
    // at() finds an entry here, because a header without an address column has already been turned
    // away.
    const std::size_t address_at = inventory.columns.at(Column::Address);
    const auto password_at = inventory.columns.find(Column::Password);
    // Starts at 1, as record 0 is the header. A file with a header alone gives an empty inventory
    // and no error.
    for (std::size_t r = 1; r < records.size(); ++r) {
        const CsvRecord& record = records[r];
        if (!record.error.empty()) {
            // A record with a CSV error is not looked into for its address, so the report names
            // only its line.
            inventory.malformed.push_back({record.line, {}, "malformed", record.error, {}});
            continue;
        }
        if (record.fields.size() != width) {
            inventory.malformed.push_back(
                {record.line,
                 record.fields.size() > address_at ? record.fields[address_at] : std::string(),
                 "malformed",
                 std::to_string(record.fields.size()) +
                     (record.fields.size() == 1 ? " field" : " fields") + ", the header names " +
                     std::to_string(width),
                 {}});
            continue;
        }
        ImportLine line;
        line.line = record.line;
        line.address = record.fields[address_at];
        if (password_at != inventory.columns.end()) {
            // An empty field stays empty here and stands for the common password, just as when the
            // column is missing altogether.
            line.password = record.fields[password_at->second];
        }
        inventory.lines.push_back(std::move(line));
    }
    exit_code = kExitOk;
    return inventory;
}

std::string Text(const std::optional<std::string>& text, const char* none) {
    return text.value_or(none);
}

// Everything that can fail without contacting a unit comes first: arguments, file, workspace, then
// the password. The user is thus not asked for a password on behalf of a file that would be
// refused. Once AddNewHosts has run, the rest only reports, in JSON or plain text.
int Import(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("host import needs exactly one FILE");
        return kExitUsage;
    }
    const std::string path = opts.Positionals()[0];
    // Only settles where the password would come from. The secret itself is read further down, and
    // only if some line needs it.
    const auto password_file = PasswordFile(opts, SecretKind::Device, std::nullopt);
    if (!password_file) {
        return kExitUsage;
    }
    int exit_code = kExitOk;
    auto inventory = ParseInventory(path, exit_code);
    if (!inventory) {
        return exit_code;
    }
    // The workspace's own way out of a file that will not open.
    auto lib = OpenWorkspaceOf(opts, exit_code);
    if (!lib) {
        return exit_code;
    }
    // A file whose lines all carry their own password causes no prompt, and neither does one
    // without any lines. --no-check does not change this, since requests are built with a password
    // either way.
    const bool common_needed =
        std::any_of(inventory->lines.begin(), inventory->lines.end(),
                    [](const ImportLine& line) { return line.password.empty(); });
    std::string common;
    if (common_needed) {
        auto password = ReadSecret(SecretKind::Device, *password_file, "Device password: ");
        if (!password) {
            return kExitFailure;
        }
        common = std::move(*password);
    }
    std::vector<core::NewHostRequest> requests;
    requests.reserve(inventory->lines.size());
    for (const ImportLine& line : inventory->lines) {
        // The line's own password wins over the common one. In a file with passwords "a" and ""
        // and the common one "c", the two requests carry "a" and "c".
        requests.push_back({line.address, line.password.empty() ? common : line.password});
    }
    // A copy taken before anything is added. Afterwards the workspace also holds the new units,
    // and an address repeated in the file could no longer be told from one that was there before.
    const std::vector<std::string> workspace_hosts = core::HostAddresses(*lib);

    core::NewHostOptions checks;
    checks.test_unit = !opts.Has("no-check");
    ProgressBar bar("Checking units");
    const std::vector<core::NewHostResult> results =
        core::AddNewHosts(*lib, requests, checks, 0, [&bar](std::size_t done, std::size_t total) {
            // The lower bound of 1 avoids a division by zero for an empty total. With 3 of 8 done
            // the bar shows 37, as the integer division rounds down.
            bar.Update(static_cast<int>(done * 100 / std::max<std::size_t>(total, 1)),
                       std::to_string(done) + " of " + std::to_string(total));
        });
    bar.Finish();

    // Where each address first appears in the file, to say which line an
    // address named twice repeats.
    std::map<std::uint32_t, std::size_t> first_line;
    // Starts with the parser's refusals, so that the report, the counts and the exit status cover
    // both kinds.
    std::vector<Refusal> refused = inventory->malformed;
    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    const bool json = opts.Has("json");
    int added_count = 0;
    // results[i] belongs to lines[i], because the requests were built one per line in the same
    // order.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ImportLine& line = inventory->lines[i];
        const core::NewHostResult& result = results[i];
        // The parsed number is the key, not the text of the field. A line whose address does not
        // parse is left out of the map and so cannot be named as the earlier one.
        const auto parsed = core::ParseIpv4Address(line.address);
        std::optional<std::size_t> earlier;
        if (parsed) {
            const auto [at, fresh] = first_line.emplace(*parsed, line.line);
            if (!fresh) {
                earlier = at->second;
            }
        }
        if (result.status == core::NewHostStatus::Added) {
            ++added_count;
            // For an added unit `code` carries the new host's id, which the lookups below use.
            const int id = result.code;
            const int kind = lib->GetModel(id);
            if (json) {
                added.push_back({{"line", line.line},
                                 {"id", id},
                                 {"address", line.address},
                                 {"kind", kind},
                                 {"kind_name", DeviceKindName(kind)},
                                 {"name", Text(lib->SystemName(id), "n/a")},
                                 {"description", Text(lib->Description(id), "n/a")}});
            } else {
                std::cout << "Added host " << id << ": " << line.address << " ("
                          << DeviceKindName(kind) << ")\n";
            }
            continue;
        }
        std::string detail = result.detail;
        // AlreadyAdded can mean the workspace or an earlier line. Only if the address passes
        // against the hosts from before the import is the earlier line the cause; otherwise the
        // detail from the check is kept.
        if (result.status == core::NewHostStatus::AlreadyAdded && earlier &&
            core::CheckHostAddress(line.address, workspace_hosts).ok()) {
            detail = "line " + std::to_string(*earlier) + " names it already";
        }
        refused.push_back(
            {line.line, line.address, ReasonOf(result.status), result.message, detail});
    }
    std::sort(refused.begin(), refused.end(),
              [](const Refusal& a, const Refusal& b) { return a.line < b.line; });

    // With --json the refusals go into the one document on standard output instead of to standard
    // error; the exit status follows the same rule in both forms.
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Refusal& r : refused) {
            list.push_back({{"line", r.line},
                            {"address", r.address},
                            {"reason", r.reason},
                            {"text", r.text},
                            {"detail", r.detail}});
        }
        PrintJson({{"added", added}, {"refused", list}});
    } else {
        for (const Refusal& r : refused) {
            PrintError("line " + std::to_string(r.line) + ": " +
                       (r.address.empty() ? std::string() : Shown(r.address) + ": ") + r.text +
                       (r.detail.empty() ? std::string() : " (" + r.detail + ")"));
        }
        // Counts the unit lines, malformed ones included, but not the header.
        const std::size_t lines = inventory->lines.size() + inventory->malformed.size();
        std::cout << added_count << " of " << lines << (lines == 1 ? " line" : " lines")
                  << " added, " << refused.size() << " refused\n";
    }
    // A single refusal makes the status a failure even though the other units have been stored, so
    // a script must not take it to mean that nothing was added.
    return refused.empty() ? kExitOk : kExitFailure;
}

// Collects the whole CSV text before writing any of it, so the early error returns leave standard
// output empty. Hosts whose texts did not arrive are still listed, with empty fields.
int Export(const Options& opts) {
    if (!opts.Positionals().empty()) {
        PrintError("host export takes no arguments (it writes to standard output)");
        return kExitUsage;
    }
    if (opts.Has("json")) {
        PrintError("host export writes CSV (--csv); host list --json gives the hosts as JSON");
        return kExitUsage;
    }
    int exit_code = kExitOk;
    auto lib = OpenWorkspaceOf(opts, exit_code);
    if (!lib) {
        return exit_code;
    }
    // A table the library reads only in part is no inventory to hand on.
    const std::optional<int> unreadable = CheckHostTable(opts.Get("workspace"));
    // No value means the table could not be examined, which ends the export. A count above zero
    // lets it go on and is reported after the rows.
    if (!unreadable) {
        return kExitFailure;
    }
    // The texts come from one status pass over every host.
    const auto passes = lib->StatusPasses();
    // The counter is read before this call, so a pass that finishes straight afterwards still
    // counts towards passes + 1. Read later, the wait could expect one pass too many.
    lib->SetStatusHosts(std::nullopt);
    // The deadline bounds the wait to five minutes, and on a steady clock, so that setting the
    // system time does not move it. The export goes on either way with the texts that have
    // arrived.
    core::WaitForStatusPasses(*lib, passes + 1,
                              std::chrono::steady_clock::now() + std::chrono::minutes(5));
    std::string out = "address,name,description\r\n";
    // NextHost takes no id, so the position of the walk is kept in the library. Another walk
    // started inside this loop would disturb it. An id of 0 or below ends it.
    for (int id = lib->FirstHost(); id > 0; id = lib->NextHost()) {
        out += CsvField(Text(lib->HostName(id), "")) + ',' +
               CsvField(Text(lib->SystemName(id), "")) + ',' +
               CsvField(Text(lib->Description(id), "")) + "\r\n";
    }
    std::cout << out << std::flush;
    // Comes after the CSV on purpose: the readable hosts are delivered, while the message and the
    // exit status tell that the list is incomplete.
    if (*unreadable > 0) {
        PrintError(UnreadableHostRowsText(*unreadable));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

// The flag name must stay the one Import asks for with opts.Has("no-check").
void DeclareHostImport(CommandNode& host) {
    host.Sub("import", "check and add the units of a CSV file, many at a time")
        .PasswordFiles(false, true, false)
        .Flag("no-check", "store the units without the write test")
        .Run(Import);
}

void DeclareHostExport(CommandNode& host) {
    host.Sub("export", "the hosts of a workspace as CSV, as import reads them")
        .Flag("csv", "comma-separated values (the only format)")
        .Run(Export);
}

// Takes the limit from core when the help is built, so the text follows a change of that value by
// itself.
std::string HostImportHelp() {
    std::string text = kImportHelp;
    const auto at = text.find("{N}");
    return text.replace(at, 3, std::to_string(core::NewHostParallelLimit()));
}

}  // namespace fleetdesk::cli
