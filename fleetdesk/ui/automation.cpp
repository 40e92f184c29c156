#include "automation.h"

#include <cstdlib>
#include <fstream>

namespace fleetdesk::ui {

std::optional<wxString> AutomationMasterPassword() {
    const char* path = std::getenv(kMasterPasswordFileVariable);
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return wxString::FromUTF8(line);
}

void AutomationNote(const std::string& line) {
    const char* path = std::getenv(kAutomationLogVariable);
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Opened per line and flushed at once: a waiting script reads the file
    // while the console runs.
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

}  // namespace fleetdesk::ui
