// fleetdesk-cli history: the History tab's list of a workspace, with the same
// filter rules, order and texts, as a table, CSV or JSON.
#include <iostream>
#include <limits>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/storage/history_query.h"
#include "fleetdesk/storage/workspace_access.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli history (FILE | --workspace FILE) [--host ID]...\n"
    "                             [--action get|send|firmware]... [--csv | --json]\n"
    "                             [--master-password-file F]\n"
    "\n"
    "Lists the history records of the workspace FILE like the console's History tab:\n"
    "--host limits the list to those host ids; --action to those kinds of operation\n"
    "(without --action every kind is listed, restores to defaults included; with it,\n"
    "only the named ones). A filtered list is newest first; the unfiltered list is in\n"
    "the order the records were written. Columns: date, host, action, status, message.\n"
    "--json gives each record's log_id, the host's id and address, action and\n"
    "action_text, status and status_text, date and date_text, and message.\n"
    "\n"
    "The master password (of the workspace) comes from --master-password-file FILE\n"
    "(its first line), else FLEETDESK_MASTER_PASSWORD, else a prompt on the terminal,\n"
    "else the first line of standard input. --password-file FILE is the deprecated\n"
    "older name of --master-password-file.\n";

// A CSV field, quoted when it holds a separator, quote or line break. Line
// breaks and tabs are data inside a quoted field; other control characters
// are made visible as in every plain-text output.
std::string CsvField(const std::string& raw) {
    const std::string text = Printable(raw, LineBreaks::Keep);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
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
        if (!id || *id < 1 || *id > std::numeric_limits<int>::max()) {
            PrintError("--host needs a host id from 1 to 2147483647, not '" + text + "'");
            return kExitUsage;
        }
        filter.host_ids.push_back(static_cast<int>(*id));
    }
    const auto actions = opts.GetAll("action");
    if (!actions.empty()) {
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

    const std::string path = *given;
    auto opened = OpenVerifiedStore(path, *master_file);
    if (!opened) {
        return kExitFailure;
    }
    WorkspaceStore& store = *opened->store;
    // The store reports a failed query as an empty list, as the History tab
    // does; tell it apart from an empty history here.
    if (const int count = store.CountHistory(); count < 0) {
        PrintError("cannot read the history: " + DeviceErrorText(count));
        return kExitFailure;
    }

    // A query that fails (a column of host_log lost, say) is no empty list.
    std::vector<HistoryRecord> records;
    if (!filter.NoAction()) {
        if (const int rc = store.QueryHistory(HistoryQueryCondition(filter), records); rc < 0) {
            PrintError("cannot read the history: " + DeviceErrorText(rc) +
                       " (the history table of the workspace has lost columns or is damaged)");
            return kExitFailure;
        }
    }
    if (opts.Has("json")) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& r : records) {
            const HistoryRow row = MakeHistoryRow(r);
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
                            {"message", r.message}});
        }
        PrintJson(list);
    } else if (opts.Has("csv")) {
        std::cout << "Date,Host,Action,Status,Message\r\n";
        for (const auto& r : records) {
            const HistoryRow row = MakeHistoryRow(r);
            std::cout << CsvField(row.date) << ',' << CsvField(row.host_name) << ','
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
        if (records.empty()) {
            std::cout << "(no history records)\n";
        }
    }
    return kExitOk;
}

[[maybe_unused]] const bool kRegistered =
    RegisterCommand({"history", "list a workspace's history records", kUsage, [](CommandNode& c) {
                         c.Value("workspace", "FILE", "the workspace (.fdw)")
                             .PasswordFiles(true, false, true)
                             .Value("host", "ID", "only this host (repeatable)")
                             .Value("action", "ACTION", "only get, send or firmware (repeatable)")
                             .Flag("csv", "comma-separated values")
                             .Flag("json", "one JSON document on standard output")
                             .Run(Run);
                     }});

}  // namespace
}  // namespace fleetdesk::cli
