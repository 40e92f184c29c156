/*
 * Decides whether a host may join the workspace, and stores it if so. CheckNewHost runs the
 * address check and then, unless skipped, the probes of TestNewHost; the first refusal ends the
 * sequence and becomes the result. AddNewHost runs this for one host and stores it through
 * StoreNewHost. AddNewHosts spreads the checks and the identification over worker threads, but
 * reads the host list and stores on the calling thread, so the workers never use the library
 * object. Both ways end in StoreResult, which turns the library's number into a typed status.
 */
#include "fleetdesk/core/new_host.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::core {
namespace {

NewHostResult Refusal(NewHostStatus status, int code, std::string message,
                      std::string detail = {}) {
    return {status, code, std::move(message), std::move(detail)};
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has.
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
        // At most three digits are taken, so value stays below 1000 and cannot overflow. A fourth
        // digit is left over and fails the test for '.' or, in the last part, the test for the end
        // of the text.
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
        // A host whose name cannot be read is left out, so the list may be shorter than the walk.
        if (auto name = library.HostName(id)) {
            out.push_back(std::move(*name));
        }
    }
    return out;
}

NewHostResult TestNewHost(const std::string& address, const std::string& password,
                          const Pacing& pacing) {
    // Only 1 passes. After any other code the probes below just choose which refusal to give; they
    // can no longer accept the unit.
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

NewHostResult CheckNewHost(const std::string& address, const std::string& password,
                           std::span<const std::string> known, const NewHostOptions& options) {
    NewHostResult result = CheckHostAddress(address, known);
    // The pacing pointer is read only when the unit is tested, and must not be null then.
    if (result.ok() && options.test_unit) {
        result = TestNewHost(address, password, *options.pacing);
    }
    return result;
}

NewHostResult AddNewHost(CDeviceLibrary& library, const std::string& address,
                         const std::string& password, const NewHostOptions& options) {
    const NewHostResult result = CheckNewHost(address, password, HostAddresses(library), options);
    if (!result.ok()) {
        return result;
    }
    return StoreNewHost(library, address, password);
}

NewHostResult StoreNewHost(CDeviceLibrary& library, const std::string& address,
                           const std::string& password) {
    return StoreResult(library.AddHost(address, password), address);
}

NewHostResult StoreResult(int id, const std::string& address) {
    if (id > 0) {
        return {NewHostStatus::Added, id, {}, {}};
    }
    switch (id) {
        case err::kHostNameExists:
            return Refusal(NewHostStatus::AlreadyAdded, id, "Host: " + address + " already added.");
        case err::kUnknownDevice:
            return Refusal(NewHostStatus::UnknownKind, id, DeviceErrorText(id),
                           "the unit reports a model number of no known kind");
        // Zero is neither an id nor an error code with a text of its own here, so it gets a fixed
        // message.
        case 0:
            return Refusal(NewHostStatus::Failed, id, "address or password missing");
        default:
            return Refusal(NewHostStatus::Failed, id, DeviceErrorText(id));
    }
}

std::size_t NewHostParallelLimit() {
    return CUpdateDeviceThread::kMaxInFlight;
}

std::vector<NewHostResult> AddNewHosts(
    CDeviceLibrary& library, std::span<const NewHostRequest> requests,
    const NewHostOptions& options, std::size_t parallel,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
    const std::size_t total = requests.size();
    // Both vectors get their full size before any worker starts: each worker writes only the
    // elements of the requests it claimed, which needs no lock as long as nothing resizes them.
    std::vector<NewHostResult> results(total);
    std::vector<CDeviceLibrary::IdentifiedHost> identified(total);
    // The workspace's hosts, then every request's address: request i is
    // checked against the first `workspace + i` texts.
    std::vector<std::string> known = HostAddresses(library);
    const std::size_t workspace = known.size();
    for (const NewHostRequest& r : requests) {
        known.push_back(r.address);
    }

    std::mutex lock;
    std::condition_variable changed;
    std::size_t done = 0;  // under `lock`
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to exactly one worker. A worker stops at its first index at
        // or past total, so `next` ends above total by the number of workers.
        for (std::size_t i; (i = next.fetch_add(1)) < total;) {
            const NewHostRequest& r = requests[i];
            NewHostResult result =
                CheckNewHost(r.address, r.password,
                             std::span<const std::string>(known.data(), workspace + i), options);
            if (result.ok()) {
                identified[i] = CDeviceLibrary::IdentifyHost(r.address, r.password);
            }
            // The result is in place before the count rises. The calling thread reads results only
            // after joining the workers, so the lock has to cover just `done`.
            results[i] = std::move(result);
            std::lock_guard guard(lock);
            ++done;
            changed.notify_one();
        }
    };
    const std::size_t limit = parallel == 0 ? NewHostParallelLimit() : parallel;
    // Declared after everything `work` refers to: if progress throws, the jthreads are destroyed,
    // and so joined, before the variables they use.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < std::min(limit, total); ++t) {
        workers.emplace_back(work);
    }
    {
        std::unique_lock guard(lock);
        std::size_t shown = 0;
        while (shown < total) {
            // Requests that finish during a progress call are reported together, so the count may
            // jump from 1 to 4. With no requests the loop never runs and progress is not called.
            changed.wait(guard, [&] { return done != shown; });
            shown = done;
            if (progress) {
                guard.unlock();
                progress(shown, total);
                guard.lock();
            }
        }
    }
    workers.clear();  // joins

    // One transaction for every request that passed.
    std::vector<CDeviceLibrary::IdentifiedHost> to_store;
    // Maps a position in to_store back to its request: if request 1 of 0, 1, 2 was refused, index
    // is {0, 2} and ids[1] belongs to results[2].
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < total; ++i) {
        if (results[i].ok()) {
            to_store.push_back(std::move(identified[i]));
            index.push_back(i);
        }
    }
    if (!to_store.empty()) {
        const std::vector<int> ids = library.AddIdentifiedHosts(to_store);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            results[index[k]] = StoreResult(ids[k], requests[index[k]].address);
        }
    }
    return results;
}

}  // namespace fleetdesk::core
