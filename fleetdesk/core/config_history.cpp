/*
 * Serves a unit's recorded configuration versions from the repository and prunes dated backup
 * files from a folder. Each call that reads the repository opens it anew through OpenExisting, so
 * these calls share no state. A version list is expected oldest first; FindConfigVersion and
 * VersionOfBackupRecord return pointers into the caller's vector, good only while that vector is
 * unchanged. Diffing and writing a file then read the chosen version's content by its id.
 * PruneBackupFiles works on the folder alone.
 */
#include "fleetdesk/core/config_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace fleetdesk::core {

namespace {

namespace fs = std::filesystem;

std::unique_ptr<ConfigRepository> OpenExisting(const std::string& configuration_dir,
                                               std::string* error) {
    const std::string path = ConfigRepositoryPath(configuration_dir);
    if (path.empty()) {
        *error = "the workspace names no configuration folder";
        return nullptr;
    }
    std::string why;
    auto repo = ConfigRepository::Open(path, false, &why);
    if (!repo) {
        *error = "cannot open the configuration repository " + path + ": " + why;
    }
    return repo;
}

// Empty text is refused explicitly because all_of accepts an empty range. The cast matters since
// isxdigit is undefined for negative char values.
bool IsHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace

bool ListConfigVersions(const std::string& configuration_dir, const std::string& address,
                        std::vector<ConfigVersion>& out, std::string* error) {
    out.clear();
    const std::string path = ConfigRepositoryPath(configuration_dir);
    if (path.empty()) {
        *error = "the workspace names no configuration folder";
        return false;
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return true;  // no backup was ever recorded
    }
    auto repo = OpenExisting(configuration_dir, error);
    if (!repo) {
        return false;
    }
    std::string why;
    if (!repo->Versions(address, out, &why)) {
        *error = "cannot read the configuration history: " + why;
        return false;
    }
    return true;
}

const ConfigVersion* FindConfigVersion(const std::vector<ConfigVersion>& versions,
                                       const std::string& text) {
    if (versions.empty() || text.empty()) {
        return nullptr;
    }
    const bool negative = text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // At most nine digits, so that stol cannot overflow even where long has 32 bits; longer digit
    // strings can still match as a commit id below.
    const bool decimal = !digits.empty() && digits.size() <= 9 &&
                         std::all_of(digits.begin(), digits.end(), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c)) != 0;
                         });
    // A number below the count of versions is a version number; a longer
    // hex text is a commit id (ids made of digits only are rare, but a
    // number that names no version is tried as one).
    if (decimal) {
        const long n = std::stol(digits);
        const long count = static_cast<long>(versions.size());
        if (negative || n == 0) {
            // With five versions, 0 gives index 4, -1 gives index 3 and -4 gives index 0, while -5
            // fails this test and gives null.
            if (n < count) {
                return &versions[static_cast<std::size_t>(count - 1 - n)];
            }
            return nullptr;
        }
        // Counting from the oldest, 1 is index 0. With five versions, 2024 falls through and is
        // tried as a commit id prefix, while 7 is then turned down for having fewer than four
        // digits.
        if (n <= count) {
            return &versions[static_cast<std::size_t>(n - 1)];
        }
    }
    if (digits.size() < 4 || negative || !IsHex(text)) {
        return nullptr;
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const ConfigVersion* found = nullptr;
    for (const auto& v : versions) {
        if (v.id.compare(0, lower.size(), lower) == 0) {
            if (found != nullptr) {
                return nullptr;  // not unique
            }
            found = &v;
        }
    }
    return found;
}

std::string BackupRecordFile(const std::string& message) {
    std::string file = message;
    // Each tail cuts at its first occurrence, so "x.cnf (3 lines)" and "x.cnf unchanged" both give
    // x.cnf; a message with neither is returned whole.
    for (const char* tail : {" unchanged", " ("}) {
        const auto at = file.find(tail);
        if (at != std::string::npos) {
            file.resize(at);
        }
    }
    return file;
}

const ConfigVersion* VersionOfBackupRecord(const std::vector<ConfigVersion>& versions,
                                           const std::string& message, std::int32_t date) {
    const std::string file = BackupRecordFile(message);
    // Scanning from the back picks the newest version when several came from the same file name.
    // An empty name matches nothing here, so such a record is placed by its date alone.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        if (!file.empty() && it->file == file) {
            return &*it;
        }
    }
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        // Going through uint32 keeps dates beyond the signed 32-bit range positive: a stored
        // -2147483648 is read as 2147483648 seconds, not as a time before 1970.
        if (it->time <= static_cast<std::int64_t>(static_cast<std::uint32_t>(date))) {
            return &*it;
        }
    }
    return nullptr;
}

bool DiffConfigVersions(const std::string& configuration_dir, const std::string& address,
                        const ConfigVersion* older, const ConfigVersion& newer, std::string* diff,
                        std::string* error) {
    auto repo = OpenExisting(configuration_dir, error);
    if (!repo) {
        return false;
    }
    std::string why;
    std::string old_text;
    if (older != nullptr) {
        const auto content = repo->Read(address, older->id, &why);
        if (!content) {
            *error = why;
            return false;
        }
        old_text = content->text;
    }
    const auto content = repo->Read(address, newer.id, &why);
    if (!content) {
        *error = why;
        return false;
    }
    const std::string name = ConfigEntryName(address);
    *diff = UnifiedDiff(old_text, content->text, name, name);
    return true;
}

std::optional<std::string> ConfigVersionFile(const std::string& configuration_dir,
                                             const std::string& address,
                                             const ConfigVersion& version, std::string* error) {
    auto repo = OpenExisting(configuration_dir, error);
    if (!repo) {
        return std::nullopt;
    }
    const auto content = repo->Read(address, version.id, error);
    if (!content) {
        return std::nullopt;
    }
    return content->File();
}

int WriteConfigVersionFile(const std::string& configuration_dir, const std::string& address,
                           const ConfigVersion& version, const std::string& path,
                           std::string* error) {
    // The content is read in full before the target is opened, because opening truncates it; a
    // failed read leaves an existing file as it was.
    const auto bytes = ConfigVersionFile(configuration_dir, address, version, error);
    if (!bytes) {
        return -22;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return -22;
    }
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffered bytes, so a late failure such as a full disk shows in the
    // stream state tested next.
    out.close();
    if (!out) {
        *error = "cannot write " + path;
        return -22;
    }
    ::chmod(path.c_str(), 0600);
    return 1;
}

bool PruneBackupFiles(const std::string& folder, const PruneRule& rule, std::int64_t now,
                      bool dry_run, std::vector<PrunedFile>& out, std::string* error) {
    out.clear();
    static const std::regex kName(R"(^(.+)_(\d{6})(\((\d+)\))?\.cnf$)");
    struct Candidate {
        PrunedFile file;
        int counter = 1;
    };
    std::map<std::string, std::vector<Candidate>> units;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        *error = "cannot read " + folder + ": " + ec.message();
        return false;
    }
    for (const auto& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, kName)) {
            continue;
        }
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) {
            continue;
        }
        Candidate c;
        c.file.path = entry.path().string();
        c.file.address = m[1];
        c.file.modified = static_cast<std::int64_t>(st.st_mtime);
        c.counter = m[4].matched ? std::stoi(m[4]) : 1;
        units[c.file.address].push_back(std::move(c));
    }
    for (auto& [unit, files] : units) {
        const std::size_t date_at = unit.size() + 1;
        // Newest first: modification time, then the name's date and counter.
        std::sort(files.begin(), files.end(), [date_at](const Candidate& a, const Candidate& b) {
            if (a.file.modified != b.file.modified) {
                return a.file.modified > b.file.modified;
            }
            const std::string da = fs::path(a.file.path).filename().string();
            const std::string db = fs::path(b.file.path).filename().string();
            const std::string date_a = da.substr(date_at, 6);
            const std::string date_b = db.substr(date_at, 6);
            if (date_a != date_b) {
                return date_a > date_b;
            }
            return a.counter > b.counter;
        });
        // Starting at 1 keeps the newest file of each unit whatever the rules say, even with
        // older_than 0.
        for (std::size_t i = 1; i < files.size(); ++i) {
            const bool beyond_keep = rule.keep && static_cast<int>(i) >= *rule.keep;
            // The limit is strict: for 30 days the cutoff is now - 2592000, and a file modified
            // exactly then stays.
            const bool too_old =
                rule.older_than &&
                files[i].file.modified < now - static_cast<std::int64_t>(*rule.older_than) * 86400;
            // An unset rule does not object, so the other decides alone; the first condition makes
            // sure nothing goes when neither is set. With keep 3 and older_than 30, the fifth file
            // stays if it is ten days old.
            const bool go = (rule.keep || rule.older_than) && (!rule.keep || beyond_keep) &&
                            (!rule.older_than || too_old);
            if (!go) {
                continue;
            }
            PrunedFile file = files[i].file;
            // A dry run lists the same files with removed left false. A failed removal is noted on
            // its own entry and does not stop the loop or change the return value.
            if (!dry_run) {
                std::error_code remove_ec;
                file.removed = fs::remove(file.path, remove_ec);
                if (remove_ec) {
                    file.error = remove_ec.message();
                }
            }
            out.push_back(std::move(file));
        }
    }
    return true;
}

}  // namespace fleetdesk::core
