// Network namespaces made by a test: `ip netns add` with a name of the test
// process's own, veth pairs between them, and entering one from the test's
// thread (the tool's code then runs there, and so do the commands it starts).
// Every namespace and its links go when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tolvane::test {

// Runs `ip ARGS...`; the exit status and outputs come back.
inline fleetdesk::test::RunResult Ip(std::vector<std::string> args) {
    static const std::string ip = fleetdesk::test::FindProgram("ip");
    args.insert(args.begin(), ip);
    return fleetdesk::test::Run(args);
}

class NetNamespace {
  public:
    explicit NetNamespace(const std::string& tag) {
        static std::atomic<int> serial{0};
        name_ = "tvt" + std::to_string(getpid()) + "-" + tag + std::to_string(serial++);
        const auto r = Ip({"netns", "add", name_});
        ok_ = r.exit_code == 0;
        why_ = r.err;
        if (ok_) {
            Ip({"-n", name_, "link", "set", "lo", "up"});
        }
    }
    ~NetNamespace() {
        if (ok_) {
            Ip({"netns", "del", name_});
        }
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }

    // `ip -n NAME ARGS...`
    fleetdesk::test::RunResult Run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-n", name_});
        return Ip(args);
    }

  private:
    std::string name_;
    std::string why_;
    bool ok_ = false;
};

// A veth pair: `near` in namespace `a` with `near_cidr`, `far` in `b` with
// `far_cidr` (empty: no address), both up. True when every step worked.
inline bool Link(const NetNamespace& a, const std::string& near, const std::string& near_cidr,
                 const NetNamespace& b, const std::string& far, const std::string& far_cidr) {
    bool ok = a.Run({"link", "add", near, "type", "veth", "peer", "name", far, "netns", b.name()})
                  .exit_code == 0;
    if (!near_cidr.empty()) {
        ok = ok && a.Run({"addr", "add", near_cidr, "dev", near}).exit_code == 0;
    }
    if (!far_cidr.empty()) {
        ok = ok && b.Run({"addr", "add", far_cidr, "dev", far}).exit_code == 0;
    }
    ok = ok && a.Run({"link", "set", near, "up"}).exit_code == 0;
    ok = ok && b.Run({"link", "set", far, "up"}).exit_code == 0;
    return ok;
}

// The calling thread's network namespace becomes `ns` until destruction.
class EnterNamespace {
  public:
    explicit EnterNamespace(const NetNamespace& ns) {
        saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
    }
    ~EnterNamespace() {
        if (saved_ >= 0) {
            setns(saved_, CLONE_NEWNET);
            close(saved_);
        }
    }
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;
    bool ok() const { return ok_; }

  private:
    int saved_ = -1;
    bool ok_ = false;
};

// The MAC address of `device` in `ns`, as XX-XX-XX-XX-XX-XX (upper case).
inline std::string MacOf(const NetNamespace& ns, const std::string& device) {
    const auto r = ns.Run({"-br", "link", "show", "dev", device});
    // "NAME@IF  UP  aa:bb:cc:dd:ee:ff <...>"
    std::string mac;
    for (std::size_t at = 0; at + 17 <= r.out.size(); ++at) {
        const std::string candidate = r.out.substr(at, 17);
        bool match = true;
        for (std::size_t i = 0; i < 17 && match; ++i) {
            match = i % 3 == 2 ? candidate[i] == ':'
                               : std::isxdigit(static_cast<unsigned char>(candidate[i]));
        }
        if (match) {
            mac = candidate;
            break;
        }
    }
    for (char& c : mac) {
        c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return mac;
}

// A simulated unit (tolvane_unit_peer at `peer`) waiting on `device` of `ns`
// for its address; nullptr when it did not come up.
inline std::unique_ptr<fleetdesk::test::Process> StartUnit(const NetNamespace& ns,
                                                           const std::string& device,
                                                           const std::string& peer) {
    auto unit = std::make_unique<fleetdesk::test::Process>(std::vector<std::string>{
        fleetdesk::test::FindProgram("ip"), "netns", "exec", ns.name(), peer, device, "24"});
    if (!fleetdesk::test::WaitFor([&] { return unit->Stdout().find("ready") != std::string::npos; },
                                  std::chrono::seconds(10))) {
        return nullptr;
    }
    return unit;
}

}  // namespace tolvane::test
