/*
 * Turns a host, its kind and a password into a page that logs in by itself, and manages that page
 * on disk. BuildLoginPage takes the field names from LoginFields and runs each text through the
 * escaper for the place it lands in: the host through EscapeUrlHost and EscapeHtmlAttribute, the
 * password through EscapeJavaScriptString. WritePageFile stores the finished text and returns its
 * path, which is what ErasePageFile takes to empty the file later. The two halves share no state,
 * and failures come back as return values.
 */
#include "fleetdesk/core/login_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace fleetdesk::core {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void AppendUnitEscape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(unit >> shift) & 0xF];
    }
}

// Decodes one UTF-8 sequence at `i` (advancing it); U+FFFD for a malformed,
// overlong or surrogate sequence, consuming one byte.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with cp 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, so it yields U+FFFD, and
    // its second byte, read next as a lead, yields another.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

std::string SystemError(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

LoginFieldNames LoginFields(int kind) {
    if (kind == 1) {  // VardaBox2
        return {"user", "passwd"};
    }
    return {"userLogin", "pass"};
}

std::string EscapeHtmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string EscapeUrlHost(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c) || std::strchr("-._~:[]", ch) != nullptr) {
            out += ch;
        } else {
            // High nibble first: '/' (0x2F) becomes %2F. The unsigned copy matters, because a
            // negative char shifted right would index outside kHex.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string EscapeJavaScriptString(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::uint32_t cp = NextCodePoint(utf8, i);
        // The range test must come before the cast: U+0141 cut to one byte is 0x41 and would pass
        // for the letter A.
        if (cp < 0x80 && IsAsciiAlnum(static_cast<unsigned char>(cp))) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            AppendUnitEscape(out, cp);
        } else {
            // Example: U+1F600 leaves v = 0xF600, which gives the pair D83D and DE00.
            const std::uint32_t v = cp - 0x10000;
            AppendUnitEscape(out, 0xD800 + (v >> 10));
            AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::string BuildLoginPage(int kind, std::string_view host, std::string_view password) {
    const LoginFieldNames fields = LoginFields(kind);
    const std::string user(fields.user);
    const std::string pass(fields.password);
    std::string page;
    page += "<html>\n<head>\n<meta charset=\"utf-8\">\n</head>\n<body>\n";
    page += "<form name=\"formLogin\" method=\"post\" accept-charset=\"UTF-8\" action=\"http://";
    // URL escaping comes first; the other way round, the '&' and ';' of an entity would be
    // percent-encoded into the host name.
    page += EscapeHtmlAttribute(EscapeUrlHost(host));
    page += "/login.php\">\n";
    page += "<table><tr><td class=\"tophead\" colspan=\"2\">Log In</td></tr></table>\n";
    page += "<table>\n";
    page +=
        "<tr><td class=\"rhtbold\" width=\"50%\">User Type&nbsp;&nbsp;</td>"
        "<td class=\"textbold\">&nbsp;&nbsp;<select class=\"drpdwn\" name=\"" +
        user +
        "\"><option value=\"1\">User</option><option value=\"2\">Administrator</option>"
        "</select></td></tr>\n";
    // The markup carries no password. The script below sets it, and maxlength limits typing, not a
    // value set by script.
    page +=
        "<tr><td class=\"rhtbold\">Password&nbsp;&nbsp;</td><td class=\"textbold\">&nbsp;&nbsp;"
        "<input class=\"stxt\" type=\"password\" name=\"" +
        pass + "\" size=\"20\" maxlength=\"15\" value=\"\"></td></tr>\n";
    page += "</table>\n</form>\n";
    page += "<script type=\"text/javascript\">\n";
    page += "var form = document.formLogin;\n";
    page += "var password = \"" + EscapeJavaScriptString(password) + "\";\n";
    page += "var field = form." + pass + ";\n";
    page += "field.value = password;\n";
    // A password field drops line breaks from its value: such a password
    // travels in a hidden field of the same name instead, while the visible
    // one still shows its mask.
    page += "if (/[\\r\\n]/.test(password)) {\n";
    page += "  var carrier = document.createElement(\"input\");\n";
    page += "  carrier.type = \"hidden\";\n";
    page += "  carrier.name = field.name;\n";
    page += "  carrier.value = password;\n";
    // A field without a name is not submitted, so the unit receives one value under that name, the
    // carrier's.
    page += "  field.removeAttribute(\"name\");\n";
    page += "  form.appendChild(carrier);\n";
    page += "}\n";
    page += "form." + user + ".value = 2;\n";
    page += "form.submit();\n";
    page += "</script>\n</body>\n</html>\n";
    return page;
}

std::optional<std::string> WritePageFile(const std::string& directory, std::string_view page,
                                         std::string* error) {
    const std::string path = directory + "/" + std::string(kLoginPageFileName);
    std::random_device random;
    std::string scratch;
    int fd = -1;
    // Only a name that already exists is worth another random suffix; other errors end the loop at
    // once. O_EXCL guarantees that the scratch file is new, never one that was already there.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        scratch = path + suffix;
        fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        if (error != nullptr) {
            *error = SystemError("cannot create", scratch);
        }
        return std::nullopt;
    }
    // The creation mode passes through the umask; this makes it exact.
    const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, page);
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    // The rename runs only after a complete write and a clean close, since some file systems
    // report write errors at close. On failure the previous page stays as it was and the scratch
    // file is unlinked.
    if (!written || !closed || ::rename(scratch.c_str(), path.c_str()) != 0) {
        if (error != nullptr) {
            errno = written && closed ? errno : saved;
            *error = SystemError("cannot write", path);
        }
        ::unlink(scratch.c_str());
        return std::nullopt;
    }
    return path;
}

bool ErasePageFile(const std::string& path) {
    // O_TRUNC is left out on purpose: the file must pass the checks below before it loses its
    // contents. O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // Never shorten another file through a second name of it.
    const bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return ok;
}

}  // namespace fleetdesk::core
