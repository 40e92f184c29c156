// The built-in configuration object tables of the VardaBox kinds: which
// objects a configuration backup reads, a restore writes and a restore to
// defaults resets, in the order in which they are walked. Row positions are
// part of the behaviour (progress is reported by position, and one identifier
// occurs several times under different codes, so that a sensor port is
// switched to the right type or mode before its objects are read or written).
//
// The tables are constant data, expanded once on first use; every function
// here may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fleetdesk {

// One row of a configuration table.
//   code:  "" plain object; "[b]" backup only; "[o]" value read from the
//          sibling object (see SiblingOid); "[tN]" write N to the port's
//          switch type object first; "[dN]" write N to the port's temperature
//          mode object first. The port is the last sub-identifier of oid.
//   oid:   numeric object identifier with a leading dot.
//   type:  net-snmp type letter: 'i' integer, 'u' unsigned, 's' string,
//          'a' IP address.
//   default_value: the factory value as text (restore to defaults writes it).
struct ConfigRow {
    std::string code;
    std::string oid;
    char type = 's';
    std::string default_value;
};

// The rows of kind 1 (VardaBox2, 488 rows) or kind 2 (VardaBox8, 2083 rows)
// in table order, without the terminating row; an empty span for any other
// kind. The storage lives for the whole program.
std::span<const ConfigRow> ConfigTable(int kind);

// Row count including the terminating row (489 and 2084): the divisor of
// progress reports. 0 for a kind other than 1 and 2.
int ConfigTableDivisor(int kind);

// Parsed form of a row or file-line code.
enum class ConfigCodeKind {
    Plain,       // empty code
    BackupOnly,  // "[b]"
    Sibling,     // "[o]"
    PortType,    // "[tN]"
    PortMode,    // "[dN]"
    Invalid,     // anything else (unknown selector, missing bracket or number)
};
struct ConfigCode {
    ConfigCodeKind kind = ConfigCodeKind::Invalid;
    int number = 0;  // N of "[tN]" and "[dN]"
};
// Parses a code text; never reads outside `code`.
ConfigCode ParseConfigCode(std::string_view code);

// .1.3.6.1.4.1.VENDOR_PEN (no trailing dot).
const std::string& VendorOidPrefix();
// .1.3.6.1.4.1.VENDOR_PEN.1.2.2.1, the unit branch (no trailing dot).
const std::string& UnitBranchOid();
// UnitBranchOid() + "." + suffix, e.g. UnitOid("109.0").
std::string UnitOid(std::string_view suffix);

// Port configuration objects that "[tN]" and "[dN]" codes write, and that a
// backup remembers and restores: switch port type (unit branch 18.1.9.port)
// and temperature port mode (unit branch 16.1.12.port).
std::string PortTypeOid(int port);
std::string PortModeOid(int port);

// The port of a row: the number after the last "." of oid; -1 if there is no
// such number (or it does not fit an int).
int PortOfOid(std::string_view oid);

// The "[o]" sibling: oid with the character just before its last "." replaced
// by '5'. Returns oid unchanged when it has no "." with a character before it.
std::string SiblingOid(std::string_view oid);

// The help page address object (vendor branch 1.1.7.0), whose factory value
// is a setting of the console rather than table data.
const std::string& HelpPageOid();
// Built-in value of that setting; the table row carries it as its default.
inline constexpr std::string_view kDefaultHelpPageAddress =
    "http://support.nordwell.example/fleetdesk/help.html";

// The three settings of the target unit that a restore never overwrites
// (unit branch 27.0, 57.0 and 90.0: network settings that belong to the unit
// itself, so a file taken from another unit must not carry them over):
// true when oid begins with one of them.
bool IsProtectedSetting(std::string_view oid);

}  // namespace fleetdesk
