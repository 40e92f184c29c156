// The browser login page: the two forms' field names, the escaping of the
// host text and the password for their contexts, and the page file's mode,
// replacement and erasing.
#include "fleetdesk/core/login_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fleetdesk::core {
namespace {

namespace fs = std::filesystem;

// Evaluates the literal the way a JavaScript engine reads a "\uXXXX"-only
// string, back to UTF-8. Anything else than letters, digits and \u escapes
// fails the test.
std::string DecodeJavaScriptString(const std::string& literal) {
    // These are UTF-16 code units, as in JavaScript, so a character above U+FFFF takes two entries
    // and is joined only in the second loop.
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i < literal.size();) {
        const char c = literal[i];
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            units.push_back(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        EXPECT_EQ(literal.compare(i, 2, "\\u"), 0) << "unexpected character at " << i;
        if (literal.compare(i, 2, "\\u") != 0 || i + 6 > literal.size()) {
            return {};
        }
        units.push_back(std::stoul(literal.substr(i + 2, 4), nullptr, 16));
        i += 6;
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        // A high surrogate is joined with the unit after it, which `++i` consumes. For D83D DE00
        // this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        // The size of the code point picks one to four UTF-8 bytes. U+00E4 takes the second
        // branch: 0xE4 >> 6 is 3, giving C3, and the low six bits are 0x24, giving A4.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Returns the text between the first `from` and the next `to`, or an empty string when either is
// absent. The search for `to` starts behind `from`, so a quote that ends `from` is not taken for
// the closing one.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const auto a = text.find(from);
    if (a == std::string::npos) {
        return {};
    }
    const auto b = text.find(to, a + from.size());
    return b == std::string::npos ? std::string()
                                  : text.substr(a + from.size(), b - a - from.size());
}

TEST(LoginPage, FieldNamesFollowTheKind) {
    struct Case {
        int kind;
        const char* user;
        const char* password;
    };
    // Kind 1 has field names of its own, while kinds 2 to 5 share one pair.
    for (const Case& c :
         {Case{1, "user", "passwd"}, Case{2, "userLogin", "pass"}, Case{3, "userLogin", "pass"},
          Case{4, "userLogin", "pass"}, Case{5, "userLogin", "pass"}}) {
        SCOPED_TRACE(c.kind);
        const std::string page = BuildLoginPage(c.kind, "10.0.0.5", "pw");
        EXPECT_NE(page.find("<select class=\"drpdwn\" name=\"" + std::string(c.user) + "\">"),
                  std::string::npos);
        // The value attribute stays empty even though a password was given: the page carries it in
        // its script, which a later test reads.
        EXPECT_NE(
            page.find("<input class=\"stxt\" type=\"password\" name=\"" + std::string(c.password) +
                      "\" size=\"20\" maxlength=\"15\" value=\"\">"),
            std::string::npos);
        // The script must use the same field name as the select element, and its 2 must match the
        // Administrator option.
        EXPECT_NE(page.find("form." + std::string(c.user) + ".value = 2;"), std::string::npos);
        EXPECT_NE(page.find("action=\"http://10.0.0.5/login.php\""), std::string::npos);
        EXPECT_NE(page.find("<form name=\"formLogin\" method=\"post\""), std::string::npos);
        EXPECT_NE(page.find("<option value=\"2\">Administrator</option>"), std::string::npos);
        EXPECT_NE(page.find("width=\"50%\">User Type&nbsp;&nbsp;</td>"), std::string::npos);
        EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    }
}

// Every printable ASCII character, line breaks, a script end tag, non-ASCII
// up to four-byte sequences: the script's string holds none of the
// characters that could end it or the element, and reads back as the
// password exactly.
TEST(LoginPage, PasswordCannotLeaveItsScriptString) {
    std::string everyPrintable;
    // Covers 0x20 to 0x7E, 95 characters. Stopping before 0x7F also keeps a signed `char` from
    // overflowing.
    for (char c = 0x20; c < 0x7F; ++c) {
        everyPrintable += c;
    }
    const std::vector<std::string> passwords = {
        "public",
        everyPrintable,
        "\"; alert(1); var x = \"",
        "a\\\"b'c",
        "</script><script>alert(1)</script>",
        "</SCRIPT >",
        "<!--<script>",
        "line\none\r\ntwo\rthree",
        "\xE2\x80\xA8\xE2\x80\xA9",  // U+2028 U+2029, line terminators in old engines
        "p\xC3\xA4ss\xE2\x82\xAC\xF0\x9F\x98\x80",  // ä € and an emoji
        "",
    };
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        const std::string page = BuildLoginPage(3, "10.0.0.5", password);
        // A quote left unescaped in the password would either cut this text short or stay in it,
        // and the decoder accepts no quote.
        const std::string literal = Between(page, "var password = \"", "\";\n");
        EXPECT_EQ(DecodeJavaScriptString(literal), password);
        for (const char bad : std::string("\"'<>&\r\n/ ")) {
            // The character is printed as a number because a line break or a space would not show
            // in the message.
            EXPECT_EQ(literal.find(bad), std::string::npos) << "character " << int(bad);
        }
        // Exactly one script element, ended where the page ends it.
        EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
        // Compares everything from the end tag to the end of the page, so text that slipped out
        // behind the script would show as well.
        EXPECT_EQ(page.substr(page.find("</script>")), "</script>\n</body>\n</html>\n");
    }
}

TEST(LoginPage, InvalidUtf8BecomesReplacementCharacters) {
    // Each invalid byte gives one replacement character, here and in the cases below. The literal
    // is split because "\xFFb" would be read as a single hex escape.
    EXPECT_EQ(EscapeJavaScriptString("a\xFF"
                                     "b"),
              "a\\uFFFDb");
    EXPECT_EQ(EscapeJavaScriptString("\xC0\x80"), "\\uFFFD\\uFFFD");             // overlong NUL
    EXPECT_EQ(EscapeJavaScriptString("\xED\xA0\x80"), "\\uFFFD\\uFFFD\\uFFFD");  // a surrogate
    EXPECT_EQ(EscapeJavaScriptString("\xE2\x82"), "\\uFFFD\\uFFFD");             // cut short
}

TEST(LoginPage, HostTextCannotLeaveTheActionUrl) {
    struct Case {
        const char* host;
        const char* action;
    };
    // Dots and the port's colon stay as they are, while characters that would end the host or the
    // attribute are percent-encoded. An unencoded "@" would turn "x" into a user name and
    // evil.test into the host.
    for (const Case& c : {
             Case{"192.168.1.20", "http://192.168.1.20/login.php"},
             Case{"unit.example:8080", "http://unit.example:8080/login.php"},
             Case{"a\" onmouseover=\"x", "http://a%22%20onmouseover%3D%22x/login.php"},
             Case{"evil.test/steal?x=", "http://evil.test%2Fsteal%3Fx%3D/login.php"},
             Case{"a'<b>&c", "http://a%27%3Cb%3E%26c/login.php"},
             Case{"x@evil.test", "http://x%40evil.test/login.php"},
         }) {
        SCOPED_TRACE(c.host);
        const std::string page = BuildLoginPage(3, c.host, "pw");
        EXPECT_EQ(Between(page, "action=\"", "\""), c.action);
    }
    // The ampersands of the inserted entities must not be escaped again: "<" gives "&lt;", not
    // "&amp;lt;".
    EXPECT_EQ(EscapeHtmlAttribute("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST(LoginPage, PageFileIsTheUsersAloneAndReplacedWhole) {
    test::TempDir dir;
    std::string error;
    ::umask(022);
    const auto path = WritePageFile(dir.path().string(), "first page", &error);
    ASSERT_TRUE(path) << error;
    EXPECT_EQ(*path, dir / "temp.html");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // With a umask of 022 a file created with the usual 0666 would end up as 0644, so 0600 shows
    // that the mode is set on purpose. The mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::ReadFile(*path), "first page");

    // A link of that name is replaced, its target left alone.
    const std::string target = dir / "precious";
    test::WriteFile(target, "keep me");
    fs::remove(*path);
    fs::create_symlink(target, *path);
    // Opening the existing name for writing would follow the link and overwrite "precious", so the
    // name itself has to be replaced.
    ASSERT_TRUE(WritePageFile(dir.path().string(), "second page", &error)) << error;
    EXPECT_EQ(test::ReadFile(target), "keep me");
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(test::ReadFile(*path), "second page");
    // No scratch file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(LoginPage, ErasingEmptiesThePageAndNothingElse) {
    test::TempDir dir;
    const auto path = WritePageFile(dir.path().string(), "secret page");
    ASSERT_TRUE(path);
    // Erasing keeps the file and cuts it to zero bytes, so the path stays valid.
    EXPECT_TRUE(ErasePageFile(*path));
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);

    // Absent: created empty.
    fs::remove(*path);
    EXPECT_TRUE(ErasePageFile(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);

    // A symbolic or hard link to another file is never followed.
    const std::string target = dir / "precious";
    test::WriteFile(target, "keep me");
    fs::remove(*path);
    fs::create_symlink(target, *path);
    EXPECT_FALSE(ErasePageFile(*path));
    EXPECT_EQ(test::ReadFile(target), "keep me");
    // Removes only the link, so the target is still there for the hard link.
    fs::remove(*path);
    fs::create_hard_link(target, *path);
    // A hard link is an ordinary name for the same file, so a check for symbolic links alone would
    // miss it and empty "precious".
    EXPECT_FALSE(ErasePageFile(*path));
    EXPECT_EQ(test::ReadFile(target), "keep me");
}

TEST(LoginPage, UnwritableDirectoryIsReported) {
    test::TempDir dir;
    std::string error;
    // A missing directory is not created, and the message has to name the path.
    EXPECT_FALSE(WritePageFile(dir / "missing", "page", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    if (::geteuid() != 0) {  // root writes anywhere
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(WritePageFile(dir.path().string(), "page", &error));
        // Write permission is restored because entries cannot be removed from the directory
        // without it.
        fs::permissions(dir.path(), fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace fleetdesk::core
