// The browser login page of "Configure Host": a small local HTML page holding
// the unit's login form with the host's password filled in and a script that
// submits it at once, so that the operator's default browser opens the unit's
// web interface already logged in as administrator.
//
// Escaping: the host text goes into the form's action URL (percent-encoded,
// then attribute-escaped) and the password into a JavaScript string literal
// inside a script element (every character but ASCII letters and digits as a
// \uXXXX escape). So no host text or password - quotes, backslashes,
// "</script>", line breaks, non-ASCII - can end the string, the element or
// the attribute, and the browser posts the password's characters unchanged
// (the page declares UTF-8, so the unit receives the password's UTF-8
// bytes). One limit belongs to HTML forms themselves: a browser sends every
// line break of a form value as CR LF, so only a password whose line breaks
// already are CR LF pairs reaches the unit byte for byte.
//
// The page file: "temp.html" in the per-user data directory, readable and
// writable by the user alone, replaced as a whole (written beside it, then
// renamed over it, so a symbolic or hard link of that name is replaced, never
// followed), and emptied again by ErasePageFile.
//
// Thread-safe; no state. The file functions do blocking local I/O only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fleetdesk::core {

// The page's file name inside the per-user data directory.
inline constexpr std::string_view kLoginPageFileName = "temp.html";

// The form's field names for a device kind: VardaBox2 units (kind 1) call
// them "user" and "passwd", every other kind "userLogin" and "pass".
struct LoginFieldNames {
    std::string_view user;
    std::string_view password;
};
LoginFieldNames LoginFields(int kind);

// `text` safe inside a double- or single-quoted HTML attribute value.
std::string EscapeHtmlAttribute(std::string_view text);
// `host` as the authority of an http URL: bytes other than ASCII letters,
// digits and "-._~:[]" percent-encoded, so that nothing in it can add a path,
// a query or another scheme.
std::string EscapeUrlHost(std::string_view host);
// The contents of a double-quoted JavaScript string literal that evaluates to
// the characters of `utf8` (invalid UTF-8 sequences become U+FFFD). Only ASCII
// letters and digits appear as themselves; everything else is a \uXXXX escape
// (surrogate pairs above U+FFFF), so the result never holds a quote, a
// backslash, a "<", an "&" or a line terminator.
std::string EscapeJavaScriptString(std::string_view utf8);

// The whole page for a host of `kind` at `host` with `password` (UTF-8).
std::string BuildLoginPage(int kind, std::string_view host, std::string_view password);

// Writes `page` as `directory`/temp.html, mode 0600, replacing what was there
// by rename. The path on success; nullopt when the file could not be made,
// with the reason in `error` when given.
std::optional<std::string> WritePageFile(const std::string& directory, std::string_view page,
                                         std::string* error = nullptr);

// Truncates the page file to zero length; the file itself stays (an absent
// file is created empty, mode 0600). A symbolic link of that name is not
// followed and a file with more than one link is not touched: both count as
// failures. True when the file is empty now.
bool ErasePageFile(const std::string& path);

}  // namespace fleetdesk::core
