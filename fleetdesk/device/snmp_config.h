// Configuration backup, restore and restore-to-defaults of VardaBox units
// over SNMP, and the check of configuration files of every kind.
//
// A VardaBox configuration file is an 80-byte binary header followed by one
// text line per object of the kind's table (config_tables.h):
//   offset 0  "PCKAPCKA"        offset 40  MD5 of bytes 80.. as 32 upper-case hex
//   offset 8  32 zero bytes     offset 72  kind, 32-bit little-endian
//                               offset 76  4 zero bytes
// Lines: [code ]identifier type value "\n"; string values between double
// quotes. A Linux unit's own backup starts with "ABAK0001QORNCP8" and carries
// at offset 16 the MD5 of everything after its first 4096 bytes.
//
// Threads: a CSnmpConfig runs on one thread (a job thread); its callbacks are
// called on that thread. SNMP requests go through the process-wide lock.
//
// Stopping: with a stop token set, the three walks look at it before every
// object and return -29 once it is stopped (without the final 100 %); the
// SNMP session they open carries it too, so a walk waiting for the SNMP lock
// gives up without sending. A stopped backup puts the sensor ports it
// switched back as they were (giving up at the first request that fails) and
// removes its unfinished file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

// Field capacities of a configuration file line (characters, terminator not
// counted). Code and identifier beyond them make the line fail; further value
// characters are dropped.
inline constexpr std::size_t kConfigCodeCapacity = 9;
inline constexpr std::size_t kConfigOidCapacity = 255;
inline constexpr std::size_t kConfigValueCapacity = 511;
// Backup lines never exceed this many bytes, "\n" included.
inline constexpr std::size_t kConfigLineLimit = 1023;
inline constexpr std::size_t kConfigHeaderSize = 80;

// Requests in a row that may go unanswered (SNMP time-outs) before a backup,
// restore or restore to defaults takes the unit for gone and stops. Requests
// carry no retries and the units sit on the operator's LAN: a unit that
// misses one request answers the next, so one or two misses in a row are
// single objects that failed (logged, and the walk goes on), while three in
// a row are a unit that is switched off, unplugged or does not know the
// password (SNMP answers a wrong community with silence). Three keeps a dead
// unit's cost at three time-outs instead of one per row (488 rows of a
// VardaBox2, 2083 of a VardaBox8, 1 s each).
inline constexpr int kConfigUnansweredLimit = 3;

// One line of the text part, split into its fields.
struct ConfigLine {
    std::string code;  // empty unless the line starts with "["
    std::string oid;
    std::string type;              // one letter in a sound line
    std::string value;             // double quotes removed, at most kConfigValueCapacity
    std::size_t value_length = 0;  // value characters in the file (quotes not counted)
    bool overlong = false;         // code or identifier beyond capacity
    bool has_zero_byte = false;    // binary data in the line
    bool unterminated = false;     // the text ended before "\n" (a truncated file)
    bool empty = false;            // nothing between two line ends
};

// Splits the text part of a configuration file into lines, byte by byte; no
// line or field grows beyond its capacity, whatever the input. A "\r" just
// before "\n" belongs to the line end (files edited on another system).
class ConfigLineParser {
  public:
    // Returns true when `c` completed a line, which is then in *out.
    bool Feed(char c, ConfigLine* out);
    // At the end of the input: true when an unterminated line was pending.
    bool Finish(ConfigLine* out);

  private:
    enum class Field { Code, Oid, Type, Value };
    void Ordinary(char c);
    void Append(char c);
    void Emit(ConfigLine* out);

    ConfigLine line_;
    Field field_ = Field::Oid;
    bool at_start_ = true;
    bool pending_cr_ = false;
};

class CSnmpConfig {
  public:
    // percent 0..100 (never above 99 before the final 100); step is always 0.
    using ProgressCallback = std::function<void(int percent, int step)>;
    // Log lines such as "failed: OID <identifier> <value>\n".
    using LogCallback = std::function<void(const std::string& text)>;
    // Opens the typed access to one unit (peer `host`, community `password`).
    using SessionFactory = std::function<std::unique_ptr<SnmpAccess>(const std::string& host,
                                                                     const std::string& password)>;

    explicit CSnmpConfig(ProgressCallback progress = {}, LogCallback log = {});

    // Replaces the real SNMP session (tests drive the walk through this seam).
    void SetSessionFactory(SessionFactory factory) { factory_ = std::move(factory); }
    // The value that restore to defaults writes to the help page object.
    void SetHelpPageAddress(std::string address) { help_page_ = std::move(address); }
    // The job's stop token (see the top of this file); set before a walk.
    void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }

    // Reads every table object of the unit into `file`. 1 done (single
    // objects that fail are logged and left out); 0 for a kind other than the
    // VardaBox kinds; on failure a negative code and no file at all (a file of that
    // name is gone too, as the file is created or truncated first):
    //   -22 the file cannot be created or written;
    //   -43 the unit stopped answering (kConfigUnansweredLimit time-outs in a
    //       row, from the start or part-way): the walk ends there;
    //   another SNMP code (e.g. -45) the unit answered, but not one object
    //       could be read: the unit's last refusal;
    //   -29 the job's stop was requested (no file either).
    // The ports' type and mode are read once before the walk and put back
    // after it; the plain rows of those objects are written from that first
    // reading, not read again (the coded rows before them have switched the
    // ports), and fail for a port whose setting could not be read then. A
    // port setting that cannot be put back is logged like a failed object;
    // after a walk the unit broke off, the put-back still gets its own
    // allowance of time-outs.
    int BackupToFile(const std::string& host, const std::string& password, DeviceKind kind,
                     const std::string& file);
    // After BackupToFile: how many table rows are missing from the file
    // because the unit refused them (each one logged as a "failed: OID"
    // line). A backup that returned 1 with a count above 0 is whole but for
    // those objects. 0 before any backup.
    int MissingObjects() const { return missing_objects_; }
    // Replays the lines of `file` (the header is not checked here: callers run
    // CheckConfigurationFile first). A value longer than its field is sent
    // cut to kConfigValueCapacity characters, and the log says so in a line
    // "cut: OID <identifier> value of N characters sent as its first 511\n"
    // before the object's own outcome. 0 when done, whatever single lines did;
    // -22 the file cannot be opened; 0 for a kind other than the VardaBox
    // kinds; -29 stopped; -43 the unit stopped answering (the replay ends there, part of the file
    // applied); another SNMP code when the unit refused every line it was
    // sent (its last refusal). No final progress of 100 on failure.
    int RestoreFromFile(const std::string& file, const std::string& host, DeviceKind kind,
                        const std::string& password);
    // Writes every table row's default value. 1 done; 0 for another kind;
    // -29 stopped; -43 or another SNMP code as for RestoreFromFile.
    int RestoreDefaultConfiguration(DeviceKind kind, const std::string& host,
                                    const std::string& password);

    // 1 valid; -21 no such file; -22 cannot be opened; -23 wrong magic or a
    // header cut short; -24 a VardaBox file of another kind; -25 digest
    // mismatch; 0 for a kind outside 1 to 4. The kind is a number as the
    // facade and the files carry it, checked here. Any thread.
    static int CheckConfigurationFile(const std::string& path, int kind);

  private:
    std::unique_ptr<SnmpAccess> Open(const std::string& host, const std::string& password);
    void Progress(int percent);
    void Log(const std::string& text);
    void LogFailed(std::string_view oid, std::string_view value);
    // Applies one code + value to the unit (restore and defaults). 1 done; 0
    // nothing sent (a code, port or value that cannot be used); otherwise
    // the SNMP code of the request that failed.
    int WriteObject(SnmpAccess& unit, std::string_view code, const std::string& oid, char type,
                    const std::string& value);

    bool Stopped() const { return stop_.stop_requested(); }

    ProgressCallback progress_;
    LogCallback log_;
    SessionFactory factory_;
    std::string help_page_;
    std::stop_token stop_;
    int missing_objects_ = 0;
};

// "1 object missing", "N objects missing": the one text for the rows a
// backup lacks (CSnmpConfig::MissingObjects), in the history record, the
// job's log and every front end.
std::string MissingObjectsText(int count);

// The check of a Linux unit's own backup file (what CheckConfigurationFile
// does for kinds 3 and 4): 1 valid; -21 no such file; -22 cannot be opened;
// -23 no "ABAK0001QORNCP8" magic or a header cut short; -25 the digest at
// offset 16 does not match the bytes after the first 4096. Any thread.
int CheckLinuxBackupFile(const std::string& path);

}  // namespace fleetdesk
