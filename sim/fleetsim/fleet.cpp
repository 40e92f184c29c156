/*
 * Builds simulated units from their setups and ties them to the SNMP, Code Update and web services
 * that answer for them. Start opens the log, creates the services, registers the units and only
 * then starts the web service and the event loop. The services are given plain pointers to units
 * the fleet owns, so Stop takes the services down while the units remain, still there for Find and
 * Dump.
 */
#include "sim/fleetsim/fleet.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "build_constants.h"
#include "common/udp_socket.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "sim/fleetsim/codeupdate_service.h"
#include "sim/fleetsim/snmp_agent.h"
#include "sim/fleetsim/web_service.h"

namespace fleetdesk::sim {

// options_ must be declared before pacing_, which reads the time scale from it; the parameter is
// already moved from by then.
Fleet::Fleet(FleetOptions options) : options_(std::move(options)), pacing_(options_.time_scale) {}

Fleet::~Fleet() {
    Stop();
}

bool Fleet::Start(const std::vector<UnitSetup>& setups, std::string* error) {
    if (!options_.event_log.empty() && !log_.Open(options_.event_log, error)) {
        return false;
    }
    loop_ = std::make_unique<EventLoop>();
    snmp_ = std::make_unique<SnmpAgentHost>(&log_, loop_.get());
    codeupdate_ = std::make_unique<CodeUpdateService>(&log_, loop_.get(), options_.reboot);
    WebUnit::Timing timing;
    timing.reboot = options_.reboot;
    timing.install = options_.install;
    web_ = std::make_unique<WebService>(&log_, pacing_, options_.http_port, timing);
    for (UnitSetup setup : setups) {
        // A latency given for the unit wins over the fleet's, while the jitter is always the
        // fleet's. The loop variable is a copy, so the caller's setups stay unchanged.
        if (!setup.latency_given) {
            setup.latency = options_.latency;
        }
        setup.jitter = options_.jitter;
        units_.push_back(std::make_unique<Unit>(setup, pacing_));
        Unit* unit = units_.back().get();
        if (!snmp_->AddUnit(unit, options_.snmp_port, error)) {
            return false;
        }
        if (options_.codeupdate_port > 0 && IsVardaBoxFamily(unit->kind()) &&
            !codeupdate_->AddUnit(unit, options_.codeupdate_port, error)) {
            return false;
        }
        if (options_.http_port > 0 && setup.web.enabled) {
            web_->AddUnit(unit);
        }
    }
    if (!web_->Start(error) || !loop_->Start(error)) {
        return false;
    }
    // Announced last, so that the units are already being served when a listener reacts. units_[i]
    // belongs to setups[i] only if units_ was empty when Start began.
    for (std::size_t i = 0; i < setups.size(); ++i) {
        if (!setups[i].announce_to.empty() && !setups[i].silent) {
            Announce(setups[i], *units_[i]);
        }
    }
    return true;
}

void Fleet::Announce(const UnitSetup& setup, const Unit& unit) {
    const auto self = Endpoint::Parse(setup.address);
    const auto target = Endpoint::Parse(setup.announce_to, 1810);
    if (!self || !target) {
        return;
    }
    std::array<std::uint8_t, 82> packet{};
    const auto& oui = build::kVendorOui;
    const std::uint32_t a = self->address;
    const std::uint8_t mac[6] = {oui[0],
                                 oui[1],
                                 oui[2],
                                 static_cast<std::uint8_t>(a >> 16),
                                 static_cast<std::uint8_t>(a >> 8),
                                 static_cast<std::uint8_t>(a)};
    std::memcpy(packet.data() + 8, mac, 6);
    const std::uint8_t ip[4] = {static_cast<std::uint8_t>(a >> 24),
                                static_cast<std::uint8_t>(a >> 16),
                                static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    std::memcpy(packet.data() + 14, ip, 4);
    // The name starts at byte 18 and at most 63 bytes are copied, up to byte 80, so byte 81 stays
    // zero.
    const std::string name = unit.name().substr(0, 63);
    std::memcpy(packet.data() + 18, name.data(), name.size());
    UdpSocket socket;
    UdpOptions options;
    options.broadcast = true;
    const bool sent =
        socket.Open(Endpoint{a, 0}, options) == 1 && socket.SendTo(*target, packet) == 82;
    std::fprintf(stderr, "fleetsim: %s %s its announcement to %s\n", setup.address.c_str(),
                 sent ? "sent" : "could not send", target->ToString().c_str());
}

void Fleet::Stop() {
    web_.reset();
    if (loop_) {
        // Joins the loop thread first, so that no handler runs while the endpoints it uses are
        // destroyed below.
        loop_->Stop();
    }
    // Endpoints close before the units they point at go away.
    codeupdate_.reset();
    snmp_.reset();
}

Unit* Fleet::Find(const std::string& address) const {
    for (const auto& u : units_) {
        if (u->address() == address) {
            return u.get();
        }
    }
    return nullptr;
}

std::string Fleet::DumpText(const Unit& unit) {
    std::string out = "# unit " + unit.address() + "\n";
    out += "# kind " + std::to_string(unit.kind()) + "\n";
    out += "# firmware " + unit.firmware() + "\n";
    out += unit.DumpConfiguration();
    return out;
}

int Fleet::Dump(std::string* error) const {
    if (options_.dump_dir.empty()) {
        *error = "no dump directory given (--dump-dir)";
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(options_.dump_dir, ec);
    int written = 0;
    for (const auto& u : units_) {
        const std::filesystem::path final_path =
            std::filesystem::path(options_.dump_dir) / (u->address() + ".cfg");
        // Written under a temporary name and renamed once closed, so the .cfg name does not show a
        // file still being written. If a later unit fails, the files already renamed stay.
        const std::filesystem::path temp_path = final_path.string() + ".tmp";
        {
            std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
            out << DumpText(*u);
            if (!out) {
                *error = temp_path.string() + ": " + std::strerror(errno);
                return -1;
            }
        }
        std::filesystem::rename(temp_path, final_path, ec);
        if (ec) {
            *error = final_path.string() + ": " + ec.message();
            return -1;
        }
        ++written;
    }
    return written;
}

}  // namespace fleetdesk::sim
