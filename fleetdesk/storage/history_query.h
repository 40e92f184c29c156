// The history log as the operator sees it: display texts of actions and
// statuses, the date text, the filter condition and the query with its order.
// Shared by the console's History tab and fleetdesk-cli, so both list the same
// records in the same order with the same texts.
//
// Pure functions except RunHistoryQuery, which reads the database; all are
// callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

// History action codes of `host_log.action`.
namespace history_action {
inline constexpr int kGeneral = 1;
inline constexpr int kSendFirmware = 2;
inline constexpr int kGetConfiguration = 3;
inline constexpr int kSendConfiguration = 4;
inline constexpr int kRestoreDefaults = 5;
}  // namespace history_action

// "General", "Send Firmware", "Get Configuration", "Set Configuration",
// "Restore to Default", otherwise "Unknown".
const char* HistoryActionText(int action);

// "Fail" for 0, "Success" for 1 and 100, otherwise the result code's message.
std::string HistoryStatusText(int status);

// The stored date in local time, "%Y/%m/%d %H:%M:%S". The stored value is the
// low 32 bits of the time; it is read as unsigned so that dates after January
// 2038 (stored negative) still show correctly.
std::string HistoryDateText(std::int32_t date);

// The filter of the History tab: the hosts to show (empty: every host) and the
// three action boxes. There is no filter on the status.
struct HistoryFilter {
    std::vector<int> host_ids;
    bool get_configuration = true;
    bool send_configuration = true;
    bool send_firmware = true;

    bool AllActions() const { return get_configuration && send_configuration && send_firmware; }
    bool NoAction() const { return !get_configuration && !send_configuration && !send_firmware; }
};

// The WHERE condition: "(host_id=3 OR host_id=5)", " AND " and the checked
// actions in parentheses "(action=3 OR action=4 OR action=2)". Empty when no
// host is listed and every box is checked. Integer comparisons only.
std::string BuildHistoryCondition(const HistoryFilter& filter);

// The condition as handed to the query: a non-empty condition gets
// " ORDER BY date DESC, host_id" (newest first); an empty one stays empty, so
// every record comes in table order (oldest first).
std::string HistoryQueryCondition(const HistoryFilter& filter);

// Runs the filtered query. No action box checked: no query, empty list.
std::vector<HistoryRecord> RunHistoryQuery(WorkspaceStore& store, const HistoryFilter& filter);

// One row of the history list: date, host name, action, status, message.
struct HistoryRow {
    std::string date;
    std::string host_name;
    std::string action;
    std::string status;
    std::string message;
};

HistoryRow MakeHistoryRow(const HistoryRecord& record);

}  // namespace fleetdesk
