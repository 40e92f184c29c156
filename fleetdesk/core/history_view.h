// The history log as a front end lists it: the records of a filter (hosts
// and the three action kinds) as display rows, newest first when filtered,
// with the same texts in every front end (fleetdesk/storage/history_query.h
// decides them).
//
// Thread: the thread that owns the library (its history query opens a
// connection of its own and reads the database).
#pragma once

#include <vector>

#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/history_query.h"

namespace fleetdesk::core {

// The rows of the records `filter` selects, in the order the query returns
// them: none when no action kind is selected (nothing is asked) or the query
// fails; every record, in table order, when no host is named and every
// action kind is selected.
inline std::vector<HistoryRow> HistoryRows(CDeviceLibrary& library, const HistoryFilter& filter) {
    std::vector<HistoryRow> rows;
    if (filter.NoAction()) {
        return rows;
    }
    for (const HistoryRecord& record : library.QueryHistory(HistoryQueryCondition(filter))) {
        rows.push_back(MakeHistoryRow(record));
    }
    return rows;
}

}  // namespace fleetdesk::core
