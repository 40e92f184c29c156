// Sends a 256 KiB encoded microcode (kinds 9 and 2, the console's Upload) to
// the Code Update device peer on loopback with the 18-second flash wait
// scaled to zero, and compares the time with the floor: the same number of
// request/acknowledge round trips, with the same request sizes, over a bare
// UDP ping-pong measured in the same run. Prints times and the ratio.
//
// usage: codeupdate_bench [upload|floor]
// With an argument only that side runs (after the one recording upload that
// learns the request sizes), so that `strace -c -f` counts the system calls
// of each on its own (bench/codeupdate/syscalls.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codeupdate/code_update.h"
#include "sim/codeupdate/codeupdate_peer.h"

namespace {

using namespace fleetdesk;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> MakeMicrocode() {
    // 262,144 bytes in all: 12-byte header + data.
    std::vector<std::uint8_t> data(codeupdate::kImageBufferSize - codeupdate::kEncodedHeaderSize);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::size_t crc_len = data.size() - codeupdate::kIdataSize;
    std::vector<std::uint8_t> file(12);
    file[0] = codeupdate::kMagicNumber;
    file[1] = 0x12;  // model 1, type 2
    codeupdate::PutLe16(&file[10], CodeUpdateCrc16(std::span(data).first(crc_len)));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// The request sizes of one upload, taken from a recording peer.
std::vector<std::size_t> RequestSizes(const std::vector<std::uint8_t>& file) {
    sim::CodeUpdatePeerConfig config;
    config.password = "bench";
    sim::CodeUpdatePeer peer(config);
    std::vector<std::size_t> sizes;
    if (peer.Start("127.0.0.1", 0) < 0) {
        return sizes;
    }
    const Pacing no_waits(0);
    const Pacing real_receive(1);
    CCodeUpdate cu(CodeUpdateProfile::Console, no_waits);
    cu.SetReceivePacing(real_receive);
    cu.SetDeviceAddress("127.0.0.1");
    cu.SetDevicePort(peer.Local().port);
    cu.SetPassword("bench");
    cu.SetEncoded(true);
    cu.Upload(file, 2);
    for (const auto& p : peer.device().Packets()) {
        sizes.push_back(p.raw.size());
    }
    return sizes;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kRounds = 21;
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "upload" && only != "floor") {
        std::fprintf(stderr, "usage: codeupdate_bench [upload|floor]\n");
        return 2;
    }
    const bool run_upload = only != "floor";
    const bool run_floor = only != "upload";
    const auto file = MakeMicrocode();

    sim::CodeUpdatePeerConfig config;
    config.model = 1;
    config.password = "bench";
    // As the simulator runs it: hooks only, no packet record kept (the first
    // round records, to learn the request sizes for the floor).
    config.record = std::getenv("CODEUPDATE_BENCH_RECORD") != nullptr;
    sim::CodeUpdatePeer peer(config);
    if (peer.Start("127.0.0.1", 0) < 0) {
        std::fprintf(stderr, "cannot start the peer\n");
        return 1;
    }
    const Pacing no_waits(0);      // the 18-second flash wait scaled to zero
    const Pacing real_receive(1);  // receive periods stay real time-outs

    // The floor: an echo server answering 23 bytes to every datagram.
    UdpSocket server;
    UdpSocket client;
    if (server.Open(*Endpoint::Parse("127.0.0.1", 0)) < 0 ||
        client.Open(*Endpoint::Parse("127.0.0.1", 0)) < 0) {
        std::fprintf(stderr, "cannot open the ping-pong sockets\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(65536);
        const std::vector<std::uint8_t> reply(codeupdate::kReplySize, 1);
        while (!stop.load()) {
            const auto r = server.ReceiveFrom(buffer, std::chrono::milliseconds(20));
            if (r.status == RecvStatus::Datagram) {
                server.SendTo(r.from, reply);
            }
        }
    });
    const Endpoint to = *server.LocalEndpoint();
    std::vector<std::uint8_t> request(2048, 0x5A);
    std::vector<std::uint8_t> buffer(codeupdate::kReceiveBufferSize);

    // Rounds alternate between the two, so that both see the same load.
    std::vector<double> upload_ms;
    std::vector<double> floor_ms;
    std::vector<std::size_t> request_sizes;
    request_sizes = RequestSizes(file);
    for (int round = 0; round < kRounds; ++round) {
        peer.device().ClearRecord();
        CCodeUpdate cu(CodeUpdateProfile::Console, no_waits);
        cu.SetReceivePacing(real_receive);
        cu.SetDeviceAddress("127.0.0.1");
        cu.SetDevicePort(peer.Local().port);
        cu.SetPassword("bench");
        cu.SetEncoded(true);
        const auto t0 = Clock::now();
        const int rc = run_upload ? cu.Upload(file, 2) : 1;
        const auto t1 = Clock::now();
        if (rc != 1) {
            std::fprintf(stderr, "upload failed: %d\n", rc);
            return 1;
        }
        if (run_upload) {
            upload_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        const auto f0 = Clock::now();
        for (const std::size_t size : run_floor ? request_sizes : std::vector<std::size_t>{}) {
            client.SendTo(to, std::span(request).first(size));
            if (client.ReceiveFrom(buffer, std::chrono::seconds(1)).status !=
                RecvStatus::Datagram) {
                std::fprintf(stderr, "ping-pong lost a reply\n");
            }
        }
        const auto f1 = Clock::now();
        floor_ms.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());
    }
    stop.store(true);
    echo.join();
    peer.Stop();

    if (!only.empty()) {
        const auto& times = run_upload ? upload_ms : floor_ms;
        std::printf("%s only: %zu round trips per run, %d runs, median %.3f ms\n", only.c_str(),
                    request_sizes.size(), kRounds, Median(times));
        return 0;
    }
    const double upload = Median(upload_ms);
    const double floor = Median(floor_ms);
    std::printf("Code Update upload of a 256 KiB encoded microcode (kinds 9 and 2), peer %s\n",
                config.record ? "recording every packet" : "as the simulator runs it");
    std::printf("  round trips per upload:      %zu\n", request_sizes.size());
    std::printf("  upload to peer (median):     %8.3f ms\n", upload);
    std::printf("  bare UDP ping-pong (median): %8.3f ms\n", floor);
    std::printf("  ratio upload / floor:        %8.3f (target <= 1.2)\n", upload / floor);
    std::printf("  per round trip:              %8.1f us vs %8.1f us\n",
                upload * 1000 / static_cast<double>(request_sizes.size()),
                floor * 1000 / static_cast<double>(request_sizes.size()));
    return 0;
}
