// cupeer: one Code Update device peer on its own, for trying a sender by hand
// and for whole-program tests. Prints one line per request on stdout.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "sim/codeupdate/codeupdate_peer.h"

namespace {

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler. The main thread notices it in its polling loop and does the real shutdown there.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

constexpr const char* kUsage =
    "usage: cupeer --address A.B.C.D [options]\n"
    "Plays the Code Update side of a VardaBox unit on UDP port 69 of an address.\n"
    "\n"
    "  --address IP         address to listen on (required)\n"
    "  --port N             UDP port (default 69; below 1024 needs root)\n"
    "  --model N            model number reported to model queries (default 1)\n"
    "  --password-file F    the unit's password, first line of F; otherwise\n"
    "                       FLEETDESK_DEVICE_PASSWORD, otherwise empty\n"
    "  --model-nack R       refuse every model query with reason R (1, 2, 4, 8)\n"
    "  --refuse-version N   refuse the first N requests of version 0x0011 (-1: all)\n"
    "  --drop N[,N...]      drop these request numbers (counted from 1)\n"
    "  --wrong-page N,...   acknowledge these requests with a wrong page\n"
    "  --wrong-length N,... answer these requests with 24 bytes\n"
    "  --stranger N,...     answer these requests from another address\n"
    "  --silent             never answer\n"
    "  --quiet              print nothing per request\n"
    "Stops on SIGINT or SIGTERM. Prints \"ready\" once it listens.\n";

// Adds the numbers of a comma-separated list to `out`, so repeating an option accumulates: "2,5"
// and then "5,7" leave 2, 5 and 7. On a bad item it returns false with the earlier items already
// inserted; main exits in that case, so the partial set is not used.
bool ParseList(const std::string& text, std::set<int>& out) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        // strtol must consume the whole item, so "3x" fails, as does the empty item in "3,,5".
        // Zero and negatives are refused because request numbers start at 1 and would match no
        // packet.
        if (item.empty() || *end != '\0' || v <= 0) {
            return false;
        }
        out.insert(static_cast<int>(v));
    }
    return true;
}

// `out` is overwritten even when the result is false, so callers have to check the result before
// relying on it.
bool ParseNumber(const std::string& text, long lo, long hi, long& out) {
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    // strtol clamps a number too big for long to the limits of the type, so the range check turns
    // it away too. For a port, "70000" parses but exceeds 65535, and "69a" stops at the "a"; both
    // give false.
    return !text.empty() && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

// Exit status is 0 after a normal stop or --help, 1 when the socket cannot be bound and 2 for a
// bad command line.
int main(int argc, char** argv) {
    using namespace fleetdesk;
    sim::CodeUpdatePeerConfig config;
    // Read before the options, so that a --password-file given later replaces it.
    if (const char* env = std::getenv("FLEETDESK_DEVICE_PASSWORD")) {
        config.password = env;
    }
    std::string address;
    long port = codeupdate::kDevicePort;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the option's argument and advances `i`, captured by reference, so the loop does
        // not read that argument as an option. Returns false when the option is the last word.
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--address") {
            ok = value(address);
        } else if (arg == "--port") {
            ok = value(v) && ParseNumber(v, 0, 65535, port);
        } else if (arg == "--model") {
            ok = value(v) && ParseNumber(v, 0, 255, n);
            // Assigned even if parsing failed; the check of `ok` below ends the program before the
            // value can be used.
            config.model = static_cast<std::uint8_t>(n);
        } else if (arg == "--password-file") {
            ok = value(v);
            std::ifstream in(v);
            ok = ok && static_cast<bool>(in);
            if (ok) {
                // getline clears the string first, so an empty file gives an empty password
                // instead of keeping the one from the environment.
                std::getline(in, config.password);
            }
        } else if (arg == "--model-nack") {
            ok = value(v) && ParseNumber(v, 1, 255, n);
            config.faults.model_nack = static_cast<std::uint8_t>(n);
        } else if (arg == "--refuse-version") {
            ok = value(v) && ParseNumber(v, -1, 1000000, n);
            config.faults.refuse_version = static_cast<int>(n);
        } else if (arg == "--drop") {
            ok = value(v) && ParseList(v, config.faults.drop);
        } else if (arg == "--wrong-page") {
            ok = value(v) && ParseList(v, config.faults.wrong_page);
        } else if (arg == "--wrong-length") {
            ok = value(v) && ParseList(v, config.faults.wrong_length);
        } else if (arg == "--stranger") {
            ok = value(v) && ParseList(v, config.faults.from_stranger);
        } else if (arg == "--silent") {
            config.faults.silent = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "cupeer: bad option or value: " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (address.empty()) {
        std::cerr << "cupeer: --address is required\n" << kUsage;
        return 2;
    }
    // Installed before the socket opens: a signal during startup then sets the flag, and the loop
    // below ends at once instead of the process being killed.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    sim::CodeUpdatePeer peer(config);
    // Both hooks are set before Start, so even the first transfer is reported. They run on the
    // peer's receive thread, while request lines are printed by the main thread, so an image line
    // can appear before the line of the packet that closed it.
    peer.device().OnImage([](const sim::CodeUpdateImage& image) {
        std::printf("image end=%u pages %u-%u checksum 0x%04X bytes %zu\n", image.end_code,
                    image.start_page, image.end_page, image.checksum, image.stream.size());
        std::fflush(stdout);
    });
    peer.device().OnMicrocode([](const sim::CodeUpdateMicrocode& m) {
        std::printf("microcode complete model %u bytes %zu idata %zu\n", m.model,
                    m.microcode.stream.size(), m.idata ? m.idata->stream.size() : 0U);
        std::fflush(stdout);
    });
    // The cast loses nothing, as the option parser has limited the port to 0 through 65535.
    const int rc = peer.Start(address, static_cast<std::uint16_t>(port));
    if (rc < 0) {
        std::cerr << "cupeer: cannot listen on " << address << ":" << port << ": "
                  << std::strerror(-rc) << "\n";
        return 1;
    }
    // Prints the endpoint actually bound, which is how a caller learns the port chosen for --port
    // 0. The flush matters because stdout is buffered when it goes to a pipe, and a waiting test
    // would not see the line.
    std::printf("ready %s\n", peer.Local().ToString().c_str());
    std::fflush(stdout);
    // Index of the first packet not yet printed. It stays in step with the record because this
    // program leaves recording on and never clears it.
    std::size_t printed = 0;
    while (g_stop == 0 && peer.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (quiet) {
            continue;
        }
        // A copy of the whole record, so the receive thread can go on adding packets while this
        // one prints.
        const auto packets = peer.device().Packets();
        for (; printed < packets.size(); ++printed) {
            const auto& p = packets[printed];
            std::printf("#%d cmd=%u count=%u flags=0x%02X page=%u len=%zu%s%s reply=%s\n", p.number,
                        p.command, p.count, p.flags, p.page, p.payload.size(),
                        p.fault.empty() ? "" : " fault=", p.fault.c_str(),
                        p.reply ? (p.reply->command == codeupdate::TFTP_ACK     ? "ack"
                                   : p.reply->command == codeupdate::TFTP_NACK  ? "nack"
                                   : p.reply->command == codeupdate::TFTP_MODEL ? "model"
                                                                                : "other")
                                : "none");
        }
        std::fflush(stdout);
    }
    // Joins the receive thread, so no hook prints after this point.
    peer.Stop();
    return 0;
}
