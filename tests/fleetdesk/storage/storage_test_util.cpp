/*
 * Runs the sqlite3 shell for the storage tests and renders bytes as hex for comparison with its
 * output.
 */
#include "tests/fleetdesk/storage/storage_test_util.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace fleetdesk::test {

std::string Shell(const std::string& db, const std::string& sql) {
    static const std::string shell = FindProgram("sqlite3");
    EXPECT_FALSE(shell.empty()) << "sqlite3 shell not installed";
    const RunResult r = Run({shell, "-batch", db, sql});
    EXPECT_EQ(r.exit_code, 0) << "sqlite3 " << sql << ": " << r.err;
    return r.out;
}

std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, or bytes from 0x80 up could index before the table; 0xC3 gives C, then 3.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace fleetdesk::test
