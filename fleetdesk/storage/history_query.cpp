/*
 * Turns a history filter into SQL condition text, runs it against the store, and turns the records
 * found into display rows. RunHistoryQuery goes through HistoryQueryCondition, which adds the
 * order to what BuildHistoryCondition made. MakeHistoryRow is a separate step that the caller
 * applies to each record.
 */
#include "fleetdesk/storage/history_query.h"

#include <ctime>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

const char* HistoryActionText(int action) {
    switch (action) {
        case history_action::kGeneral:
            return "General";
        case history_action::kSendFirmware:
            return "Send Firmware";
        case history_action::kGetConfiguration:
            return "Get Configuration";
        case history_action::kSendConfiguration:
            return "Set Configuration";
        case history_action::kRestoreDefaults:
            return "Restore to Default";
        default:
            return "Unknown";
    }
}

std::string HistoryStatusText(int status) {
    if (status == 0) {
        return "Fail";
    }
    if (status == 1 || status == 100) {
        return "Success";
    }
    return DeviceErrorText(status);
}

std::string HistoryDateText(std::int32_t date) {
    // The step through uint32_t stops sign extension: a stored -2147483648 becomes 2147483648, a
    // moment in January 2038, where a direct cast would give a date in 1901.
    const std::time_t t = static_cast<std::time_t>(static_cast<std::uint32_t>(date));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char text[64];
    // strftime returns the length without the terminator, 19 for a four-digit year.
    const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string BuildHistoryCondition(const HistoryFilter& filter) {
    std::string hosts;
    if (!filter.host_ids.empty()) {
        // The parentheses are needed because AND binds tighter than OR in SQL; without them the
        // action test would apply to the last host only.
        hosts = "(";
        for (std::size_t i = 0; i < filter.host_ids.size(); ++i) {
            if (i > 0) {
                hosts += " OR ";
            }
            hosts += "host_id=" + std::to_string(filter.host_ids[i]);
        }
        hosts += ")";
    }
    std::string actions;
    if (!filter.AllActions()) {
        // Hosts 3 and 5 with the send configuration box cleared give "(host_id=3 OR host_id=5) AND
        // (action=3 OR action=2)".
        auto add = [&actions](int code) {
            if (!actions.empty()) {
                actions += " OR ";
            }
            actions += "action=" + std::to_string(code);
        };
        if (filter.get_configuration) {
            add(history_action::kGetConfiguration);
        }
        if (filter.send_configuration) {
            add(history_action::kSendConfiguration);
        }
        if (filter.send_firmware) {
            add(history_action::kSendFirmware);
        }
    }
    // Reached with every box checked, but also with none checked: both leave actions empty and so
    // put no limit on the action. A caller has to handle the second case itself, as
    // RunHistoryQuery does.
    if (actions.empty()) {
        return hosts;
    }
    return hosts.empty() ? "(" + actions + ")" : hosts + " AND (" + actions + ")";
}

std::string HistoryQueryCondition(const HistoryFilter& filter) {
    std::string condition = BuildHistoryCondition(filter);
    // The order travels inside the condition text, so it can only follow a condition. Records with
    // the same date are ordered by host_id.
    if (!condition.empty()) {
        condition += " ORDER BY date DESC, host_id";
    }
    return condition;
}

std::vector<HistoryRecord> RunHistoryQuery(WorkspaceStore& store, const HistoryFilter& filter) {
    // Has to come before the condition is built: with no box checked, that text would select
    // records of every action instead of none.
    if (filter.NoAction()) {
        return {};
    }
    return store.QueryHistory(HistoryQueryCondition(filter));
}

HistoryRow MakeHistoryRow(const HistoryRecord& record) {
    return HistoryRow{HistoryDateText(record.date), record.host_name,
                      HistoryActionText(record.action), HistoryStatusText(record.status),
                      record.message};
}

}  // namespace fleetdesk
