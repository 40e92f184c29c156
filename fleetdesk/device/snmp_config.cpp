#include "fleetdesk/device/snmp_config.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 is the file format's digest
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "common/private_file.h"
#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

constexpr char kVardaMagic[] = "PCKAPCKA";
constexpr std::size_t kVardaMagicSize = 8;
constexpr std::size_t kDigestOffset = 40;
constexpr std::size_t kKindOffset = 72;
constexpr char kLinuxMagic[] = "ABAK0001QORNCP8";
constexpr std::size_t kLinuxMagicSize = 15;
constexpr std::size_t kLinuxDigestOffset = 16;
constexpr std::size_t kLinuxHeaderRead = 48;
constexpr std::size_t kLinuxSkip = 4096;

// Owns a C file handle.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class Md5 {
  public:
    void Update(const void* data, std::size_t size) {
        md5_.Update(static_cast<const CryptoPP::byte*>(data), size);
    }
    // 32 upper-case hexadecimal characters.
    std::string HexDigest() {
        std::array<CryptoPP::byte, CryptoPP::Weak::MD5::DIGESTSIZE> digest{};
        md5_.Final(digest.data());
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (auto b : digest) {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
        return out;
    }

  private:
    CryptoPP::Weak::MD5 md5_;
};

// MD5 of the file from `offset` to its end; false on a read error.
bool DigestFrom(std::FILE* f, long offset, std::string* hex) {
    Md5 md5;
    if (std::fseek(f, offset, SEEK_SET) != 0) {
        return false;
    }
    std::array<char, 16384> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        md5.Update(buffer.data(), got);
    }
    if (std::ferror(f) != 0) {
        return false;
    }
    *hex = md5.HexDigest();
    return true;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int Percent(long long done, int divisor) {
    if (divisor <= 0) {
        return 99;
    }
    return static_cast<int>(std::min<long long>(100 * done / divisor, 99));
}

// A whole decimal number in [low, high]; nothing else in the text.
bool ParseWhole(std::string_view text, long long low, long long high, long long* out) {
    if (text.empty()) {
        return false;
    }
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+') {
        ++first;
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// A backup line for one object; the value is cut, never the line structure,
// so that a long string cannot run into the next line.
std::string FormatLine(const std::string& code, const std::string& oid, char type,
                       std::string value) {
    std::string head;
    if (!code.empty()) {
        head = code + " ";
    }
    head += oid;
    head.push_back(' ');
    head.push_back(type);
    head.push_back(' ');
    if (type != 's') {
        return head + value + "\n";
    }
    // A line end inside a value would split the line and make its tail a
    // line of its own on restore: blank them out.
    std::replace(value.begin(), value.end(), '\n', ' ');
    std::replace(value.begin(), value.end(), '\r', ' ');
    const std::size_t overhead = head.size() + 3;  // two quotes and "\n"
    const std::size_t room = kConfigLineLimit > overhead ? kConfigLineLimit - overhead : 0;
    if (value.size() > room) {
        value.resize(room);
    }
    return head + "\"" + value + "\"\n";
}

// Which port configuration object a table row stands for, if any.
enum class PortObject { None, Type, Mode };

// A plain integer row whose identifier is the type or mode object of one of
// the unit's `ports` ports (*port receives the port). The coded rows walked
// before such a row rewrite that very object, so the unit no longer holds the
// value the row is meant to save when the row is reached.
PortObject PortObjectOfRow(const ConfigRow& row, ConfigCodeKind code, int ports, int* port) {
    if (code != ConfigCodeKind::Plain || row.type != 'i') {
        return PortObject::None;
    }
    const int p = PortOfOid(row.oid);
    if (p < 0 || p >= ports) {
        return PortObject::None;
    }
    const PortObject object = row.oid == PortTypeOid(p)   ? PortObject::Type
                              : row.oid == PortModeOid(p) ? PortObject::Mode
                                                          : PortObject::None;
    if (object != PortObject::None) {
        *port = p;
    }
    return object;
}

// The unit as a configuration walk sees it: every request goes through to
// the real access, and the results tell whether the unit is still there.
// Time-outs in a row are counted; any answer of the unit, a value or an error
// status alike, ends a run. Other failures (an identifier or value that could
// not be encoded, a transport error) say nothing either way and leave the
// count as it is. Once kConfigUnansweredLimit time-outs came in a row the unit
// is taken for gone and nothing more is sent until NewRun.
class WatchedUnit final : public SnmpAccess {
  public:
    explicit WatchedUnit(SnmpAccess& unit) : unit_(unit) {}

    // A read that timed out is asked once more: reading changes nothing on
    // the unit, and one late or lost datagram on a busy link must not leave
    // the object out of a backup. Every attempt counts towards Gone, so a
    // silent unit is given up after as many requests as before.
    int GetInteger(const std::string& oid, int* out) override {
        return Read([&] { return unit_.GetInteger(oid, out); });
    }
    int GetUnsigned(const std::string& oid, int* out) override {
        return Read([&] { return unit_.GetUnsigned(oid, out); });
    }
    int GetString(const std::string& oid, std::string* out, std::size_t capacity) override {
        return Read([&] { return unit_.GetString(oid, out, capacity); });
    }
    int GetIpAddress(const std::string& oid, std::string* out) override {
        return Read([&] { return unit_.GetIpAddress(oid, out); });
    }
    int Set(const std::string& oid, char type, const std::string& value) override {
        return Gone() ? err::kSnmpTimeout : Note(unit_.Set(oid, type, value));
    }

    bool Gone() const { return unanswered_in_row_ >= kConfigUnansweredLimit; }
    // A fresh allowance of time-outs (putting the ports back after a walk the
    // unit broke off: worth a try in case it was only a short outage).
    void NewRun() { unanswered_in_row_ = 0; }
    // Requests sent, and the code of the last one that failed (0: none).
    long long requests() const { return requests_; }
    int last_failure() const { return last_failure_; }

  private:
    static constexpr int kReadTries = 2;

    template <class Request>
    int Read(const Request& request) {
        int result = err::kSnmpTimeout;
        for (int attempt = 0; attempt < kReadTries && !Gone(); ++attempt) {
            result = Note(request());
            if (result != err::kSnmpTimeout) {
                break;
            }
        }
        return result;
    }

    int Note(int result) {
        ++requests_;
        if (result == err::kSnmpTimeout) {
            ++unanswered_in_row_;
        } else if (result == 1 || (result <= err::kSnmpTooBig && result >= err::kSnmpWrongType)) {
            unanswered_in_row_ = 0;
        }
        if (result < 0) {
            last_failure_ = result;
        }
        return result;
    }

    SnmpAccess& unit_;
    int unanswered_in_row_ = 0;
    long long requests_ = 0;
    int last_failure_ = 0;
};

// The result of a walk in which nothing reached the unit's configuration
// although requests were sent: the unit's last refusal, or a time-out.
int NothingDone(const WatchedUnit& unit) {
    if (unit.Gone()) {
        return err::kSnmpTimeout;
    }
    return unit.last_failure() < 0 ? unit.last_failure() : err::kSnmpUnknown;
}

}  // namespace

// ---------------------------------------------------------------- parsing

void ConfigLineParser::Append(char c) {
    if (c == '\0') {
        line_.has_zero_byte = true;
        return;
    }
    switch (field_) {
        case Field::Code:
            if (line_.code.size() < kConfigCodeCapacity) {
                line_.code.push_back(c);
            } else {
                line_.overlong = true;
            }
            break;
        case Field::Oid:
            if (line_.oid.size() < kConfigOidCapacity) {
                line_.oid.push_back(c);
            } else {
                line_.overlong = true;
            }
            break;
        case Field::Type:
            // Two characters are enough to tell a sound letter from anything else.
            if (line_.type.size() < 2) {
                line_.type.push_back(c);
            }
            break;
        case Field::Value:
            if (c != '"') {
                ++line_.value_length;
                if (line_.value.size() < kConfigValueCapacity) {
                    line_.value.push_back(c);
                }
            }
            break;
    }
}

void ConfigLineParser::Emit(ConfigLine* out) {
    if (out != nullptr) {
        *out = std::move(line_);
    }
    line_ = ConfigLine{};
    field_ = Field::Oid;
    at_start_ = true;
    pending_cr_ = false;
}

void ConfigLineParser::Ordinary(char c) {
    if (at_start_) {
        at_start_ = false;
        field_ = c == '[' ? Field::Code : Field::Oid;
    }
    if (c == ' ' && field_ != Field::Value) {
        field_ = field_ == Field::Code  ? Field::Oid
                 : field_ == Field::Oid ? Field::Type
                                        : Field::Value;
        return;
    }
    Append(c);
}

bool ConfigLineParser::Feed(char c, ConfigLine* out) {
    if (pending_cr_) {
        pending_cr_ = false;
        if (c != '\n') {
            Ordinary('\r');  // not part of a line end after all
        }
    }
    if (c == '\n') {
        line_.empty = at_start_;
        Emit(out);
        return true;
    }
    if (c == '\r') {
        pending_cr_ = true;
        return false;
    }
    Ordinary(c);
    return false;
}

bool ConfigLineParser::Finish(ConfigLine* out) {
    if (pending_cr_) {
        pending_cr_ = false;
        Ordinary('\r');
    }
    if (at_start_) {
        return false;
    }
    line_.unterminated = true;
    Emit(out);
    return true;
}

// ---------------------------------------------------------------- CSnmpConfig

CSnmpConfig::CSnmpConfig(ProgressCallback progress, LogCallback log)
    : progress_(std::move(progress)), log_(std::move(log)), help_page_(kDefaultHelpPageAddress) {}

std::unique_ptr<SnmpAccess> CSnmpConfig::Open(const std::string& host,
                                              const std::string& password) {
    std::unique_ptr<SnmpAccess> unit;
    if (factory_) {
        unit = factory_(host, password);
    } else {
        auto session = std::make_unique<CSnmpSession>();
        session->Init();
        session->SetPeer(host);
        session->SetCommunity(password);
        unit = std::move(session);
    }
    unit->SetStopToken(stop_);
    return unit;
}

void CSnmpConfig::Progress(int percent) {
    if (progress_) {
        progress_(percent, 0);
    }
}

void CSnmpConfig::Log(const std::string& text) {
    if (log_) {
        log_(text);
    }
}

void CSnmpConfig::LogFailed(std::string_view oid, std::string_view value) {
    std::string text = "failed: OID ";
    text.append(oid);
    text.push_back(' ');
    text.append(value);
    text.push_back('\n');
    Log(text);
}

std::string MissingObjectsText(int count) {
    return std::to_string(count) + (count == 1 ? " object missing" : " objects missing");
}

int CSnmpConfig::BackupToFile(const std::string& host, const std::string& password, DeviceKind kind,
                              const std::string& file) {
    missing_objects_ = 0;
    const auto table = ConfigTable(static_cast<int>(kind));
    if (table.empty()) {
        return 0;
    }
    const int divisor = ConfigTableDivisor(static_cast<int>(kind));
    const int ports = SensorPortCount(kind);
    File out(OpenPrivateForWriting(file));
    if (!out) {
        return err::kFileError;
    }
    // A failed backup leaves no file behind: whatever it holds is no backup
    // of the unit and must not be taken for one later (the header's magic is
    // only written once the walk has succeeded, so nothing passes the file
    // check meanwhile).
    auto fail = [&](int code) {
        out.reset();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return code;
    };
    bool write_ok = true;
    auto write = [&](const void* data, std::size_t size) {
        if (std::fwrite(data, 1, size, out.get()) != size) {
            write_ok = false;
        }
    };
    const std::array<char, kConfigHeaderSize> zeros{};
    write(zeros.data(), zeros.size());

    auto session = Open(host, password);
    WatchedUnit unit(*session);

    // The codes switch ports to other types and modes while the walk runs:
    // remember how they are configured now. These values are what the file
    // holds for the ports' own type and mode rows, and what the ports get
    // back at the end.
    struct PortSetting {
        int type = 0;
        int mode = 0;
        bool have_type = false;
        bool have_mode = false;
    };
    std::vector<PortSetting> saved(static_cast<std::size_t>(ports));
    for (int i = 0; i < ports && !unit.Gone(); ++i) {
        auto& s = saved[static_cast<std::size_t>(i)];
        s.have_type = unit.GetInteger(PortTypeOid(i), &s.type) == 1;
        s.have_mode = unit.GetInteger(PortModeOid(i), &s.mode) == 1;
    }

    Md5 md5;
    long long done = 0;
    long long lines = 0;
    bool ports_switched = false;
    bool stopped = false;
    for (const ConfigRow& row : table) {
        // A stop is checked first: once stopped, requests fail like a unit
        // that does not answer.
        if (Stopped()) {
            stopped = true;
            break;
        }
        if (unit.Gone()) {
            break;
        }
        const ConfigCode code = ParseConfigCode(row.code);
        bool ok = code.kind != ConfigCodeKind::Invalid;
        if (ok &&
            (code.kind == ConfigCodeKind::PortType || code.kind == ConfigCodeKind::PortMode)) {
            const int port = PortOfOid(row.oid);
            const std::string port_oid =
                code.kind == ConfigCodeKind::PortType ? PortTypeOid(port) : PortModeOid(port);
            ok = port >= 0 && unit.SetInteger(port_oid, code.number) == 1;
            ports_switched = ports_switched || ok;
        }
        std::string value;
        int port = -1;
        const PortObject port_object = PortObjectOfRow(row, code.kind, ports, &port);
        if (ok && port_object != PortObject::None) {
            // The port's own setting, as remembered before the walk; a port
            // whose setting could not be read then fails its row.
            const auto& s = saved[static_cast<std::size_t>(port)];
            const bool is_type = port_object == PortObject::Type;
            ok = is_type ? s.have_type : s.have_mode;
            value = std::to_string(is_type ? s.type : s.mode);
        } else if (ok) {
            int number = 0;
            if (code.kind == ConfigCodeKind::Sibling) {
                ok = unit.GetInteger(SiblingOid(row.oid), &number) == 1;
                value = std::to_string(number);
            } else {
                switch (row.type) {
                    case 'i':
                        ok = unit.GetInteger(row.oid, &number) == 1;
                        value = std::to_string(number);
                        break;
                    case 'u':
                        ok = unit.GetUnsigned(row.oid, &number) == 1;
                        value = std::to_string(number);  // signed decimal, as the format has it
                        break;
                    case 's':
                        ok = unit.GetString(row.oid, &value, kSnmpValueCapacity) == 1;
                        break;
                    case 'a':
                        ok = unit.GetIpAddress(row.oid, &value) == 1;
                        break;
                    default:
                        ok = false;
                        break;
                }
            }
        }
        if (ok) {
            const std::string line = FormatLine(row.code, row.oid, row.type, std::move(value));
            write(line.data(), line.size());
            md5.Update(line.data(), line.size());
            ++lines;
        } else {
            LogFailed(row.oid, row.default_value);
            ++missing_objects_;
        }
        ++done;
        Progress(Percent(done, divisor));
    }

    if (stopped) {
        // The ports must not stay switched because the walk was cut short;
        // these few requests go out despite the stop, but a unit that stops
        // answering is not waited for again.
        session->SetStopToken({});
        unit.NewRun();
        bool answering = true;
        for (int i = 0; i < ports && answering; ++i) {
            const auto& s = saved[static_cast<std::size_t>(i)];
            if (s.have_type) {
                answering = unit.SetInteger(PortTypeOid(i), s.type) == 1;
            }
            if (s.have_mode && answering) {
                answering = unit.SetInteger(PortModeOid(i), s.mode) == 1;
            }
        }
        session.reset();
        // An unfinished backup must not pass for a good one later.
        return fail(err::kCancelledByUser);
    }
    // A unit that stopped answering mid-walk may only have been away for a
    // moment: its ports are still switched, so the put-back gets a try of its
    // own. A unit that was silent from the start had nothing switched.
    const bool broken_off = unit.Gone();
    if (!broken_off || ports_switched) {
        unit.NewRun();
        for (int i = 0; i < ports && !unit.Gone(); ++i) {
            const auto& s = saved[static_cast<std::size_t>(i)];
            if (s.have_type && unit.SetInteger(PortTypeOid(i), s.type) != 1) {
                LogFailed(PortTypeOid(i), std::to_string(s.type));
            }
            if (s.have_mode && unit.SetInteger(PortModeOid(i), s.mode) != 1) {
                LogFailed(PortModeOid(i), std::to_string(s.mode));
            }
        }
    }
    const int nothing_done = NothingDone(unit);
    session.reset();

    // A unit that stopped answering gave an incomplete file, and one from
    // which not a single object could be read gave an empty one: neither is
    // a backup.
    if (broken_off) {
        return fail(err::kSnmpTimeout);
    }
    if (lines == 0) {
        return fail(nothing_done);
    }

    const std::string digest = md5.HexDigest();
    const std::uint32_t k = static_cast<std::uint32_t>(kind);
    const unsigned char kind_le[4] = {
        static_cast<unsigned char>(k & 0xFF), static_cast<unsigned char>((k >> 8) & 0xFF),
        static_cast<unsigned char>((k >> 16) & 0xFF), static_cast<unsigned char>((k >> 24) & 0xFF)};
    if (std::fseek(out.get(), 0, SEEK_SET) != 0) {
        write_ok = false;
    }
    write(kVardaMagic, kVardaMagicSize);
    if (std::fseek(out.get(), static_cast<long>(kDigestOffset), SEEK_SET) != 0) {
        write_ok = false;
    }
    write(digest.data(), digest.size());
    write(kind_le, sizeof kind_le);
    // A file that did not reach the disk whole is no backup: say so rather
    // than report success over a torn file.
    if (std::fclose(out.release()) != 0) {
        write_ok = false;
    }
    if (!write_ok) {
        return fail(err::kFileError);
    }
    Progress(100);
    return 1;
}

int CSnmpConfig::WriteObject(SnmpAccess& unit, std::string_view code_text, const std::string& oid,
                             char type, const std::string& value) {
    const ConfigCode code = ParseConfigCode(code_text);
    switch (code.kind) {
        case ConfigCodeKind::Invalid:
            return 0;
        case ConfigCodeKind::PortType:
        case ConfigCodeKind::PortMode: {
            const int port = PortOfOid(oid);
            if (port < 0) {
                return 0;
            }
            const std::string port_oid =
                code.kind == ConfigCodeKind::PortType ? PortTypeOid(port) : PortModeOid(port);
            if (const int rc = unit.SetInteger(port_oid, code.number); rc != 1) {
                return rc;
            }
            break;
        }
        default:
            break;
    }
    long long number = 0;
    switch (type) {
        case 'i':
            if (!ParseWhole(value, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), &number)) {
                return 0;
            }
            return unit.SetInteger(oid, static_cast<int>(number));
        case 'u':
            // Backups print unsigned values as signed decimal: accept both.
            if (!ParseWhole(value, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::uint32_t>::max(), &number)) {
                return 0;
            }
            return unit.SetUnsigned(oid, static_cast<unsigned>(static_cast<std::uint32_t>(
                                             static_cast<std::int64_t>(number))));
        case 's':
        case 'a':
            return unit.Set(oid, type, value);
        default:
            return 0;
    }
}

int CSnmpConfig::RestoreFromFile(const std::string& file, const std::string& host, DeviceKind kind,
                                 const std::string& password) {
    const int divisor = ConfigTableDivisor(static_cast<int>(kind));
    if (divisor == 0) {
        return 0;
    }
    File in(std::fopen(file.c_str(), "rb"));
    if (!in) {
        return err::kFileError;
    }
    auto session = Open(host, password);
    WatchedUnit unit(*session);
    long long lines = 0;
    long long written = 0;
    auto replay = [&](const ConfigLine& line) {
        ++lines;
        if (line.empty) {
            Progress(Percent(lines, divisor));
            return;
        }
        bool ok =
            !line.overlong && !line.has_zero_byte && !line.unterminated && line.type.size() == 1;
        if (ok && IsProtectedSetting(line.oid)) {
            Progress(Percent(lines, divisor));
            return;
        }
        if (ok && line.code == "[b]") {
            Progress(Percent(lines, divisor));
            return;
        }
        if (ok && line.value_length > line.value.size()) {
            // The file's value does not fit its field: what goes out is its start.
            Log("cut: OID " + line.oid + " value of " + std::to_string(line.value_length) +
                " characters sent as its first " + std::to_string(line.value.size()) + "\n");
        }
        ok = ok && WriteObject(unit, line.code, line.oid, line.type[0], line.value) == 1;
        if (ok) {
            ++written;
        } else {
            LogFailed(line.oid, line.value);
        }
        Progress(Percent(lines, divisor));
    };

    ConfigLineParser parser;
    ConfigLine line;
    if (std::fseek(in.get(), static_cast<long>(kConfigHeaderSize), SEEK_SET) == 0) {
        std::array<char, 16384> buffer{};
        std::size_t got = 0;
        while (!unit.Gone() && (got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
            for (std::size_t i = 0; i < got && !unit.Gone(); ++i) {
                if (parser.Feed(buffer[i], &line)) {
                    if (Stopped()) {
                        return err::kCancelledByUser;
                    }
                    replay(line);
                }
            }
        }
        if (!unit.Gone() && parser.Finish(&line)) {
            replay(line);
        }
    }
    if (Stopped()) {
        return err::kCancelledByUser;
    }
    // A unit that stopped answering has only part of the file, and one that
    // refused every line has none of it: the replay did not happen.
    if (unit.Gone() || (written == 0 && unit.requests() > 0)) {
        return NothingDone(unit);
    }
    Progress(100);
    return 0;
}

int CSnmpConfig::RestoreDefaultConfiguration(DeviceKind kind, const std::string& host,
                                             const std::string& password) {
    const auto table = ConfigTable(static_cast<int>(kind));
    if (table.empty()) {
        return 0;
    }
    const int divisor = ConfigTableDivisor(static_cast<int>(kind));
    auto session = Open(host, password);
    WatchedUnit unit(*session);
    long long done = 0;
    long long written = 0;
    for (const ConfigRow& row : table) {
        if (Stopped()) {
            return err::kCancelledByUser;
        }
        if (unit.Gone()) {
            break;
        }
        ++done;
        const ConfigCode code = ParseConfigCode(row.code);
        if (IsProtectedSetting(row.oid) || code.kind == ConfigCodeKind::BackupOnly) {
            Progress(Percent(done, divisor));
            continue;
        }
        if (code.kind == ConfigCodeKind::Invalid) {
            if (row.code.size() <= 2) {
                std::fprintf(stderr, "invalid %s\n", row.code.c_str());
            } else {
                std::fprintf(stderr, "parse error\n");
            }
            LogFailed(row.oid, row.default_value);
            Progress(Percent(done, divisor));
            continue;
        }
        const std::string& value = row.oid == HelpPageOid() ? help_page_ : row.default_value;
        if (WriteObject(unit, row.code, row.oid, row.type, value) == 1) {
            ++written;
        } else {
            LogFailed(row.oid, value);
        }
        Progress(Percent(done, divisor));
    }
    // As for a replay: a unit that stopped answering or refused every value
    // has not been put back to its factory settings.
    if (unit.Gone() || (written == 0 && unit.requests() > 0)) {
        return NothingDone(unit);
    }
    Progress(100);
    return 1;
}

int CSnmpConfig::CheckConfigurationFile(const std::string& path, int kind) {
    if (kind < 1 || kind > 4) {
        return 0;
    }
    if (!IsVardaBoxFamily(kind)) {
        return CheckLinuxBackupFile(path);
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return err::kFileNotFound;
    }
    File in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        return err::kFileError;
    }
    std::array<unsigned char, kConfigHeaderSize> header{};
    const std::size_t got = std::fread(header.data(), 1, header.size(), in.get());
    if (got < kVardaMagicSize || std::memcmp(header.data(), kVardaMagic, kVardaMagicSize) != 0) {
        return err::kHeaderError;
    }
    if (got < header.size()) {
        return err::kHeaderError;  // the magic is there, the rest of the header is not
    }
    const std::uint32_t stored_kind = static_cast<std::uint32_t>(header[kKindOffset]) |
                                      static_cast<std::uint32_t>(header[kKindOffset + 1]) << 8 |
                                      static_cast<std::uint32_t>(header[kKindOffset + 2]) << 16 |
                                      static_cast<std::uint32_t>(header[kKindOffset + 3]) << 24;
    std::string computed;
    if (!DigestFrom(in.get(), static_cast<long>(kConfigHeaderSize), &computed)) {
        return err::kFileError;
    }
    if (static_cast<std::int32_t>(stored_kind) != kind) {
        return err::kInvalidArchitecture;
    }
    const std::string_view stored(reinterpret_cast<const char*>(header.data()) + kDigestOffset, 32);
    return EqualIgnoringCase(stored, computed) ? 1 : err::kInvalidMd5;
}

int CheckLinuxBackupFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return err::kFileNotFound;
    }
    File in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        return err::kFileError;
    }
    std::array<char, kLinuxHeaderRead> header{};
    const std::size_t got = std::fread(header.data(), 1, header.size(), in.get());
    if (got < kLinuxMagicSize || std::memcmp(header.data(), kLinuxMagic, kLinuxMagicSize) != 0 ||
        got < header.size()) {
        return err::kHeaderError;
    }
    std::fseek(in.get(), 0, SEEK_END);
    const long size = std::ftell(in.get());
    std::string computed;
    if (size < 0 ||
        !DigestFrom(in.get(),
                    size < static_cast<long>(kLinuxSkip) ? 0 : static_cast<long>(kLinuxSkip),
                    &computed)) {
        return err::kFileError;
    }
    const std::string_view stored(header.data() + kLinuxDigestOffset, 32);
    return EqualIgnoringCase(stored, computed) ? 1 : err::kInvalidMd5;
}

}  // namespace fleetdesk
