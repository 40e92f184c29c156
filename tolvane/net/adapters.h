// The local IPv4 adapters the tool works on: every listener and server binds
// to one local address. No wx.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

inline constexpr std::size_t kMaxAdapters = 16;
inline constexpr std::size_t kMaxHostName = 100;

// The IPv4 addresses of the interfaces that are up, in the system's order, as
// dotted text; loopback interfaces are left out (a machine with nothing but
// loopback has no adapter). At most kMaxAdapters; nullopt when the interface
// list cannot be read. Reads the calling thread's network namespace.
std::optional<std::vector<std::string>> ReadLocalAddresses();

// The name of the interface that holds `address` (dotted), or empty.
std::string InterfaceOfAddress(const std::string& address);

// The machine's host name (cut at kMaxHostName characters), nullopt when it
// cannot be read.
std::optional<std::string> ReadHostName();

// The shared list of local addresses. RefreshNicList runs on the watcher and
// on the GUI thread; every member is safe to call from any thread.
class AdapterList {
  public:
    // Reads the addresses; false (list unchanged) when they cannot be read.
    bool RefreshNicList();
    std::vector<std::string> Addresses() const;
    std::size_t Count() const;
    // Replaces the list (used by a refresh and by tests).
    void Set(std::vector<std::string> addresses);

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> addresses_;
};

// The lines ListNics logs before the per-address lines: the warning about an
// unreadable host name and the count line. `mode` is 1 (automatic) or 3
// (recovery); `addresses` is nullopt when the list could not be read.
std::vector<std::string> ListNicsHeader(int mode, const std::optional<std::string>& host_name,
                                        const std::optional<std::vector<std::string>>& addresses);

// "    - NIC%d: %s\r\n" (number from 1).
std::string NicLine(std::size_t number, const std::string& address);

// The message prefix of listener and server messages: "> [NIC a.b.c.d]" with
// more than one local address, ">" otherwise.
std::string MessagePrefix(std::size_t adapter_count, const std::string& local_address);

}  // namespace tolvane
