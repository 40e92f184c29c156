/*
 * Walks the system's interface list to gather the IPv4 addresses worth binding to, finds which
 * interface holds a given address, and words the log lines that present the result. AdapterList
 * shares the gathered list between threads: a refresh reads the system without the lock and takes
 * it just to swap in the finished vector, while readers leave with a copy. After a failed read the
 * previous list stays in place.
 */
#include "adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tolvane {

namespace {

std::string Dotted(const sockaddr* address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    return text.data();
}

}  // namespace

std::optional<std::vector<std::string>> ReadLocalAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    // The cap counts accepted addresses, not entries walked, so skipped interfaces use up none of
    // it. An interface with two IPv4 addresses has two entries and can contribute both.
    for (const ifaddrs* it = list; it != nullptr && addresses.size() < kMaxAdapters;
         it = it->ifa_next) {
        // getifaddrs may give an entry without an address, so the null test has to come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const std::string text = Dotted(it->ifa_addr);
        // Catches a 127.x.x.x address on an interface that lacks the loopback flag; rfind from
        // position 0 tests just the start of the text.
        if (text.rfind("127.", 0) == 0) {
            continue;
        }
        addresses.push_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

std::string InterfaceOfAddress(const std::string& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string name;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
            Dotted(it->ifa_addr) == address) {
            name = it->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

std::optional<std::string> ReadHostName() {
    std::array<char, 256> name{};
    // The last byte is kept back and stays zero, so the text ends even if a long name is cut
    // without a terminator.
    if (gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    std::string text = name.data();
    if (text.size() > kMaxHostName) {
        text.resize(kMaxHostName);
    }
    return text;
}

bool AdapterList::RefreshNicList() {
    auto addresses = ReadLocalAddresses();
    if (!addresses) {
        return false;
    }
    Set(std::move(*addresses));
    return true;
}

std::vector<std::string> AdapterList::Addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::size_t AdapterList::Count() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

void AdapterList::Set(std::vector<std::string> addresses) {
    if (addresses.size() > kMaxAdapters) {
        addresses.resize(kMaxAdapters);
    }
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
}

std::vector<std::string> ListNicsHeader(int mode, const std::optional<std::string>& host_name,
                                        const std::optional<std::vector<std::string>>& addresses) {
    std::vector<std::string> lines;
    if (!host_name) {
        lines.push_back("> Warning: The host name of this machine could not be obtained.\r\n");
    }
    const std::string name = host_name.value_or("");
    const std::size_t count = addresses ? addresses->size() : 0;
    // Mode 3 with an unreadable list reports "0 NICs found"; an empty but readable list gives the
    // error line in either mode, as does an unreadable one in mode 1.
    if (count == 0 && !(mode == 3 && !addresses)) {
        lines.push_back("> Error: No NIC found on this machine (" + name + "):\r\n");
    } else {
        lines.push_back("> " + std::to_string(count) + " NICs found on this machine (" + name +
                        "):\r\n");
    }
    return lines;
}

std::string NicLine(std::size_t number, const std::string& address) {
    return "    - NIC" + std::to_string(number) + ": " + address + "\r\n";
}

std::string MessagePrefix(std::size_t adapter_count, const std::string& local_address) {
    return adapter_count > 1 ? "> [NIC " + local_address + "]" : ">";
}

}  // namespace tolvane
