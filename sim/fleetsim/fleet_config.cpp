/*
 * Turns unit texts into the list of UnitSetup values that a fleet is started with. Work goes in
 * two stages: AddUnitText checks one text and stores it as an Entry in entries_, with AddFleetFile
 * and AddDemo feeding it their lines, and Resolve later expands the entries into single units with
 * addresses and names. Addresses wait for the second stage because an automatic one depends on the
 * explicit addresses of all entries, including those added later. Addresses are handled as
 * host-order integers, so stepping to the next one is plain arithmetic. Failures come back as
 * false with a reason for the user.
 */
#include "sim/fleetsim/fleet_config.h"

#include "common/udp_socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>

namespace fleetdesk::sim {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Returns a view into the caller's text, not a copy, so the result must not outlive the string
// behind it. Text of blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits at unescaped commas and resolves "\," and "\\".
std::vector<std::string> SplitFields(std::string_view text) {
    // Starts with one empty field, so even an empty text yields fields[0], which AddUnitText reads
    // without a check.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash makes the next character literal, whatever it is: "name=a\,b" stays one
        // field with the value "a,b". A backslash at the very end has nothing to escape and is
        // kept as it is.
        if (c == '\\' && i + 1 < text.size()) {
            fields.back().push_back(text[++i]);
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// Accepts only a whole decimal number: "12x", "+5", " 5" and the empty string fail, as does a
// value too large for int. A failed parse may still have written to *out, as "12x" stores 12, so
// callers must drop the target on false.
bool ParseInt(std::string_view s, int* out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Gives the address in host byte order, so that adding 1 moves the last byte and the shifts in
// AddressText pick the bytes from left to right.
bool ParseAddress(const std::string& text, std::uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *out = ntohl(a.s_addr);
    return true;
}

std::string AddressText(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// The next address after `a` whose last byte is neither 0 nor 255.
std::uint32_t NextAddress(std::uint32_t a) {
    do {
        ++a;
    } while ((a & 0xFF) == 0 || (a & 0xFF) == 0xFF);
    return a;
}

bool IsVardaBox(int kind) {
    return kind == 1 || kind == 2;
}

}  // namespace

// Compares without regard to case or surrounding blanks, so " TiriBox " gives 3. The numbers
// returned are the kind values used throughout, and 0 is free to mean "unknown".
int ParseKindName(std::string_view name) {
    const std::string n = Lower(Trim(name));
    if (n == "vardabox2" || n == "1") {
        return 1;
    }
    if (n == "vardabox8" || n == "2") {
        return 2;
    }
    if (n == "tiribox" || n == "3") {
        return 3;
    }
    if (n == "kelmabox" || n == "4") {
        return 4;
    }
    if (n == "linux" || n == "5") {
        return 5;
    }
    return 0;
}

// Builds a local Entry and appends it only after the last check, so a rejected text leaves the
// configuration as it was. The order matters: the kind and variant choose the defaults, the keys
// then override them, and checks that combine several keys come last.
bool FleetConfig::AddUnitText(std::string_view text, std::string* error) {
    const std::vector<std::string> fields = SplitFields(text);
    std::string_view head = Trim(fields[0]);
    std::string address;
    if (auto at = head.find('@'); at != std::string_view::npos) {
        address = std::string(Trim(head.substr(at + 1)));
        head = Trim(head.substr(0, at));
        std::uint32_t unused;
        // An "@" with nothing after it fails here instead of counting as an automatic address;
        // only a text without "@" gets one.
        if (!ParseAddress(address, &unused)) {
            *error = "\"" + address + "\" is not an IPv4 address (write it as 127.0.1.2)";
            return false;
        }
    }
    const int kind = ParseKindName(head);
    if (kind == 0) {
        *error = "unknown kind \"" + std::string(head) +
                 "\" (use vardabox2, vardabox8, tiribox, kelmabox or linux)";
        return false;
    }
    // First pass for the variant: it changes the defaults the other keys override.
    bool old_firmware = false;
    bool silent = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string_view f = Trim(fields[i]);
        if (Lower(f.substr(0, f.find('='))) == "variant") {
            const std::string v = Lower(Trim(f.substr(f.find('=') + 1)));
            if (v == "old-firmware") {
                old_firmware = true;
            } else if (v == "silent") {
                silent = true;
            } else {
                *error = "unknown variant \"" + v + "\" (use old-firmware or silent)";
                return false;
            }
        }
    }
    if (old_firmware && kind == 1) {
        *error = "variant old-firmware applies to vardabox8 and the Linux kinds only";
        return false;
    }
    Entry e;
    // For an automatic unit the address is still empty here. Resolve fills it in and then works
    // out the default name again.
    e.setup = UnitSetup::Defaults(kind, address, old_firmware);
    e.setup.silent = silent;
    // The older web generation exists only for the Linux kinds, 3 to 5; for a vardabox8 the
    // variant acts through the defaults alone.
    e.setup.web.old_generation = old_firmware && kind >= 3;
    e.auto_address = address.empty();
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string_view f = Trim(fields[i]);
        // Empty fields are allowed, so a doubled or trailing comma does no harm.
        if (f.empty()) {
            continue;
        }
        const auto eq = f.find('=');
        if (eq == std::string_view::npos) {
            *error = "\"" + std::string(f) + "\" is not KEY=VALUE";
            return false;
        }
        const std::string key = Lower(Trim(f.substr(0, eq)));
        // The value is everything after the first "=", so "name=a=b" sets "a=b". It keeps its
        // case, since passwords and names need it; keys with fixed words lower it themselves.
        const std::string value(Trim(f.substr(eq + 1)));
        if (key == "password") {
            if (value.empty()) {
                *error = "password must not be empty";
                return false;
            }
            e.setup.password = value;
        } else if (key == "name") {
            e.setup.name = value;
            // Tells Resolve to keep this name; with count, every unit of the text then carries the
            // same one.
            e.name_given = true;
        } else if (key == "description") {
            e.setup.description = value;
        } else if (key == "firmware") {
            e.setup.firmware = value;
        } else if (key == "next-firmware") {
            e.setup.next_firmware = value;
        } else if (key == "model") {
            int model = 0;
            if (Lower(value) == "none") {
                // Clears the kind's default model, which is different from any number, 0 included.
                e.setup.model.reset();
            } else if (ParseInt(value, &model)) {
                e.setup.model = model;
            } else {
                *error = "model must be a number or none, not \"" + value + "\"";
                return false;
            }
        } else if (key == "count") {
            if (!ParseInt(value, &e.count) || e.count < 1 || e.count > 10000) {
                *error = "count must be 1 to 10000, not \"" + value + "\"";
                return false;
            }
        } else if (key == "announce") {
            // The broadcast word becomes its address before the check, so both forms pass the same
            // test and announce_to holds an address in either case.
            const std::string target = Lower(value) == "broadcast" ? "255.255.255.255" : value;
            if (!Endpoint::Parse(target)) {
                *error =
                    "announce must be broadcast or a dotted IPv4 address, not \"" + value + "\"";
                return false;
            }
            e.setup.announce_to = target;
        } else if (key == "latency") {
            int ms = 0;
            if (!ParseInt(value, &ms) || ms < 0 || ms > 600000) {
                *error = "latency must be 0 to 600000 milliseconds, not \"" + value + "\"";
                return false;
            }
            e.setup.latency = Millis(ms);
            // Recorded apart from the value, so that an explicit latency=0 can be told from no
            // latency at all.
            e.setup.latency_given = true;
        } else if (key == "write-password") {
            if (value.empty()) {
                *error = "write-password must not be empty";
                return false;
            }
            e.setup.write_password = value;
        } else if (key == "web-password") {
            if (value.empty()) {
                *error = "web-password must not be empty";
                return false;
            }
            e.setup.web.password = value;
        } else if (key == "web") {
            const std::string v = Lower(value);
            if (v != "on" && v != "off") {
                *error = "web must be on or off, not \"" + value + "\"";
                return false;
            }
            e.setup.web.enabled = v == "on";
        } else if (key == "install-error") {
            if (value.empty()) {
                *error = "install-error needs a text";
                return false;
            }
            e.setup.web.install_error = value;
        } else if (key == "fault") {
            // Each fault sets its own flag and clears none, so repeated fault keys add up.
            const std::string f = Lower(value);
            if (f == "busy") {
                e.setup.web.busy = true;
            } else if (f == "bad-upload") {
                e.setup.web.bad_upload = true;
            } else if (f == "drop-upload") {
                e.setup.web.drop_upload = true;
            } else if (f == "no-return") {
                e.setup.never_returns = true;
            } else if (f == "keeps-firmware") {
                e.setup.keeps_firmware = true;
            } else {
                *error = "unknown fault \"" + value +
                         "\" (use busy, bad-upload, drop-upload, no-return or keeps-firmware)";
                return false;
            }
        } else if (key == "refuse") {
            if (!ParseInt(value, &e.setup.refused_objects) || e.setup.refused_objects < 1 ||
                e.setup.refused_objects > 100) {
                *error = "refuse must be 1 to 100 objects, not \"" + value + "\"";
                return false;
            }
        } else if (key != "variant") {
            *error = "unknown key \"" + key +
                     "\" (use password, name, description, firmware, next-firmware, model, "
                     "variant, count, web, announce, write-password, web-password, install-error, "
                     "refuse or "
                     "fault)";
            return false;
        }
    }
    // The faults of the web upgrade need the web server of a Linux unit; a
    // VardaBox unit's web interface is only its login page.
    if (!IsVardaBox(kind) && e.setup.refused_objects > 0) {
        *error = "refuse is a fault of the VardaBox kinds' configuration objects";
        return false;
    }
    if (IsVardaBox(kind)) {
        const UnitSetup::Web& w = e.setup.web;
        // Picks the first fault that is set, in this order, just to name it in the message; null
        // means there is none.
        const char* fault = w.busy                     ? "fault=busy"
                            : w.bad_upload             ? "fault=bad-upload"
                            : w.drop_upload            ? "fault=drop-upload"
                            : !w.install_error.empty() ? "install-error"
                                                       : nullptr;
        if (fault != nullptr) {
            *error = std::string(fault) +
                     " is a fault of the web upgrade of the Linux kinds (tiribox, kelmabox, "
                     "linux); a VardaBox unit has no web upgrade";
            return false;
        }
    }
    // Units of one text with an explicit address stay in its /24: running on
    // would silently skip .255 and .0 into the next network.
    if (!e.auto_address && e.count > 1) {
        std::uint32_t first = 0;
        // The result needs no check, as the same text was parsed successfully above.
        ParseAddress(address, &first);
        const int room = 255 - static_cast<int>(first & 0xFF);
        if (e.count > room) {
            const std::string last = AddressText((first & ~0xFFu) | 254u);
            *error = "count=" + std::to_string(e.count) + " from " + address + " runs past " +
                     last + ", the last address of its /24 (at most " +
                     std::to_string(std::max(room, 0)) + " units fit from there)";
            return false;
        }
    }
    entries_.push_back(std::move(e));
    return true;
}

// Stops at the first bad line and puts path and line number before the reason. Units from the
// lines before it stay added.
bool FleetConfig::AddFleetFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++number;
        const std::string_view t = Trim(line);
        if (t.empty() || t.front() == '#') {
            continue;
        }
        std::string reason;
        if (!AddUnitText(t, &reason)) {
            *error = path + ":" + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    return true;
}

const std::vector<std::string>& FleetConfig::DemoTexts() {
    static const std::vector<std::string> texts = {
        "vardabox2,count=2",
        "vardabox8,count=2",
        "vardabox8,variant=old-firmware",
        "tiribox",
        "tiribox,model=4",
        "kelmabox,count=2",
        "linux,count=2",
        "vardabox2,variant=silent,name=Unreachable",
    };
    return texts;
}

void FleetConfig::AddDemo() {
    for (const auto& t : DemoTexts()) {
        std::string unused;
        AddUnitText(t, &unused);
    }
}

// Works in two passes over entries_ and changes no member, so it can be called again. *out keeps
// its old content when false is returned.
bool FleetConfig::Resolve(std::vector<UnitSetup>* out, std::string* error) const {
    std::uint32_t next = 0;
    if (!ParseAddress(first_address_, &next)) {
        *error = "first address \"" + first_address_ + "\" is not IPv4";
        return false;
    }
    std::set<std::uint32_t> taken;
    // Explicit addresses first, so that automatic ones go around them.
    std::vector<std::vector<std::uint32_t>> explicit_addresses(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.auto_address) {
            continue;
        }
        std::uint32_t a = 0;
        ParseAddress(e.setup.address, &a);
        for (int n = 0; n < e.count; ++n, a = NextAddress(a)) {
            if (!taken.insert(a).second) {
                *error = "address " + AddressText(a) + " is given twice";
                return false;
            }
            explicit_addresses[i].push_back(a);
        }
    }
    out->clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        for (int n = 0; n < e.count; ++n) {
            UnitSetup setup = e.setup;
            std::uint32_t a;
            if (e.auto_address) {
                // The test of the last byte matters for the first address, which the user may give
                // as .0 or .255; later candidates come from NextAddress and never end so.
                while (taken.count(next) || (next & 0xFF) == 0 || (next & 0xFF) == 0xFF) {
                    next = NextAddress(next);
                }
                a = next;
                taken.insert(a);
                next = NextAddress(next);
            } else {
                // The same index i and n as in the first pass, so units come out in the order of
                // their texts, whether automatic or explicit.
                a = explicit_addresses[i][n];
            }
            setup.address = AddressText(a);
            // The default name follows the address, which is known only now and differs between
            // the units of one count.
            if (!e.name_given) {
                setup.name = UnitSetup::Defaults(setup.kind, setup.address).name;
            }
            out->push_back(std::move(setup));
        }
    }
    return true;
}

}  // namespace fleetdesk::sim
