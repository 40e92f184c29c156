// Names of configuration backup files: DIR/ADDRESS_YYMMDD.cnf (local date of
// the backup), and when that name is taken DIR/ADDRESS_YYMMDD(2).cnf, (3),
// ... so that a second backup of a host on one day keeps the first.
//
// A name is only free at the moment it is looked at. The name a host's
// backup ends up under is therefore a result of that host's run (see
// HostRun::file in bulk_operation.h), never recomputed elsewhere.
//
// Pure functions apart from looking at the directory; any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace fleetdesk::core {

// The `number`-th name in the order above: 1 is the name without a counter,
// n >= 2 the name with "(n)". The date is the local date of `when`.
std::string BackupFileCandidate(const std::string& dir, std::string_view address, std::time_t when,
                                int number);

// Whether `address` can stand in a file name that stays in its folder: not
// empty, no separator ('/' or '\\'), no "..", no NUL. Host texts reach here
// from stored workspaces, so whatever checked them before, a name built from
// one is only made after this check.
bool IsConfinedNamePart(std::string_view address);

// The first candidate that names no existing file; empty when `address` is
// not confined (see above): that host gets no file and fails with -22.
std::string BackupFileName(const std::string& dir, std::string_view address, std::time_t when);

}  // namespace fleetdesk::core
