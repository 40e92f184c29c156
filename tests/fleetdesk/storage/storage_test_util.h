// Helpers of the storage tests: the sqlite3 shell as the independent reader
// and writer of database files.
#pragma once

#include <string>

namespace fleetdesk::test {

// Runs the sqlite3 shell on `db` with `sql`; fails the current test when the
// shell exits non-zero. Returns its standard output.
std::string Shell(const std::string& db, const std::string& sql);

// Upper-case hex of the bytes of `text`, as the shell's hex() prints it.
std::string Hex(const std::string& text);

}  // namespace fleetdesk::test
