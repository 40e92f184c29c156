#include "common/json_text.h"

#include <gtest/gtest.h>

namespace fleetdesk {
namespace {

TEST(JsonEscape, KeepsWellFormedUtf8AndReplacesEveryOtherByte) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain", "Site 2", "Site 2"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"controls", std::string("a\nb\tc\x01\x7f", 7), "a\\nb\\tc\\u0001\\u007f"},
        {"two to four bytes", "\xC3\x9C \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "\xC3\x9C \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"stray 0xFF",
         "a\xFF"
         "b",
         "a\\ufffdb"},
        {"lone continuation", "\x80", "\\ufffd"},
        {"overlong slash", "\xC0\xAF", "\\ufffd\\ufffd"},
        {"surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"cut at the end", "ok\xE2\x9C", "ok\\ufffd\\ufffd"},
        {"lead then ASCII",
         "\xC3"
         "A",
         "\\ufffdA"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(JsonEscape(row.in), row.out) << row.name;
    }
}

}  // namespace
}  // namespace fleetdesk
