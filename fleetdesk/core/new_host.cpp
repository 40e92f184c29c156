#include "fleetdesk/core/new_host.h"

#include <algorithm>
#include <cctype>

#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::core {
namespace {

NewHostResult Refusal(NewHostStatus status, int code, std::string message,
                      std::string detail = {}) {
    return {status, code, std::move(message), std::move(detail)};
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4Address(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (parts > 0) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // "01" would be octal to some readers and decimal to others.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address = (address << 8) | value;
        ++parts;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return address;
}

NewHostResult CheckHostAddress(std::string_view text, std::span<const std::string> known) {
    const auto address = ParseIpv4Address(text);
    if (!address) {
        return Refusal(NewHostStatus::InvalidAddress, 0, std::string(kInvalidAddressText));
    }
    for (const std::string& other : known) {
        if (EqualIgnoringCase(other, text) || ParseIpv4Address(TrimBlanks(other)) == address) {
            return Refusal(
                NewHostStatus::AlreadyAdded, 0, "Host: " + std::string(text) + " already added.",
                other == text ? std::string() : "the workspace holds it as \"" + other + "\"");
        }
    }
    return {};
}

std::vector<std::string> HostAddresses(CDeviceLibrary& library) {
    std::vector<std::string> out;
    for (int id = library.FirstHost(); id > 0; id = library.NextHost()) {
        if (auto name = library.HostName(id)) {
            out.push_back(std::move(*name));
        }
    }
    return out;
}

NewHostResult TestNewHost(const std::string& address, const std::string& password,
                          const Pacing& pacing) {
    if (CDeviceLibrary::SnmpWriteTest(address, password) == 1) {
        return {};
    }
    // The write test folds a silent agent and a refusing one into one code;
    // ask again to tell them apart.
    if (SnmpAnswers(address, password)) {
        return Refusal(NewHostStatus::PasswordRefused, 0, std::string(kPasswordRefusedText),
                       "the unit answers SNMP, but the password does not grant write access");
    }
    if (CheckWebServer(address, pacing.Scaled(kWebProbeLimit)) == 1) {
        return Refusal(NewHostStatus::PasswordRefused, 0, std::string(kPasswordRefusedText),
                       "the unit's web server answers, but SNMP with this password does not");
    }
    return Refusal(NewHostStatus::Unreachable, 0, "Could not connect to host: " + address,
                   "no SNMP answer within the time-out and no web server at the address (a "
                   "unit without web server that ignores a wrong password looks the same)");
}

NewHostResult AddNewHost(CDeviceLibrary& library, const std::string& address,
                         const std::string& password, const NewHostOptions& options) {
    NewHostResult result = CheckHostAddress(address, HostAddresses(library));
    if (!result.ok()) {
        return result;
    }
    if (options.test_unit) {
        result = TestNewHost(address, password, *options.pacing);
        if (!result.ok()) {
            return result;
        }
    }
    return StoreNewHost(library, address, password);
}

NewHostResult StoreNewHost(CDeviceLibrary& library, const std::string& address,
                           const std::string& password) {
    const int id = library.AddHost(address, password);
    if (id > 0) {
        return {NewHostStatus::Added, id, {}, {}};
    }
    switch (id) {
        case err::kHostNameExists:
            return Refusal(NewHostStatus::AlreadyAdded, id, "Host: " + address + " already added.");
        case err::kUnknownDevice:
            return Refusal(NewHostStatus::UnknownKind, id, DeviceErrorText(id),
                           "the unit reports a model number of no known kind");
        case 0:
            return Refusal(NewHostStatus::Failed, id, "address or password missing");
        default:
            return Refusal(NewHostStatus::Failed, id, DeviceErrorText(id));
    }
}

}  // namespace fleetdesk::core
