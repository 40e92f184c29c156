// Sends a 256 KiB encoded microcode (kinds 9 and 2, the console's Upload) to
// the Code Update device logic on loopback, with the 18-second flash wait
// scaled to zero, and compares the time with the floor: a minimal C
// request/answer loop with the same request sizes and 23-byte answers, sent
// and received as the protocol needs (addressed sends, senders checked).
//
// Both peers answer only their own client: each lives on a socket connected
// to its client's port (the kernel drops every other sender), every socket
// has a port of its own (no SO_REUSEADDR, so no socket can share a port and
// receive what is meant for another), and a peer answers only datagrams that
// are requests (a 23-byte header and a request command). Nothing here can
// answer an answer, so no two of them can echo each other.
//
// Every upload is checked: it must return 1, and the microcode and idata
// bytes the device received must equal the image. Every ping-pong answer is
// checked for its length. A run that fails ends the benchmark with exit 1.
// Each upload is stopped after kRunLimit (it then fails), and the whole
// program ends after kTotalLimit whatever happens, so it cannot hang.
//
// Prints the median of the runs with their spread (min, max) for both sides,
// the share of the upload spent in the device logic, the ratio of the
// medians and of the minimums, the spread of the ratio of each pair of runs
// (runs alternate, so that both sides see the same load), the same ratio
// without the time the simulated unit spends on its own work (the floor's
// peer does none), and the load.
//
// usage: codeupdate_bench [upload|floor|both] [runs]
// With `upload` or `floor` only that side is timed (after the one recording
// upload that learns the request sizes), so that `strace -c -f` counts the
// system calls of each on its own (bench/codeupdate/syscalls.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "codeupdate/code_update.h"
#include "sim/codeupdate/codeupdate_peer.h"

namespace {

using namespace fleetdesk;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 15;
// One upload is stopped after this long (it then returns -91 within one
// receive period and the run fails); a good one takes milliseconds.
constexpr std::chrono::seconds kRunLimit{20};
// The whole program ends after this long, whatever state it is in.
constexpr std::chrono::seconds kTotalLimit{280};
// How often a peer loop looks at its stop flag while no datagram comes.
constexpr std::chrono::milliseconds kServeTick{50};
// A ping-pong answer not back within this long fails the floor run.
constexpr std::chrono::milliseconds kFloorAnswerWait{1000};
constexpr const char* kPassword = "bench";

// The 256 KiB microcode file: a 12-byte header (model 1, type 2,
// nMinHexAddress 0) and pseudo-random data whose last 28,672 bytes are the
// idata block.
struct BenchImage {
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> microcode;  // the bytes the microcode pages carry
    std::vector<std::uint8_t> idata;      // the bytes the idata pages carry
};

BenchImage MakeImage() {
    std::vector<std::uint8_t> data(codeupdate::kImageBufferSize - codeupdate::kEncodedHeaderSize);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::size_t code_len = data.size() - codeupdate::kIdataSize;
    BenchImage image;
    image.file.assign(codeupdate::kEncodedHeaderSize, 0);
    image.file[0] = codeupdate::kMagicNumber;
    image.file[1] = 0x12;  // model 1, type 2
    codeupdate::PutLe16(&image.file[10], CodeUpdateCrc16(std::span(data).first(code_len)));
    image.file.insert(image.file.end(), data.begin(), data.end());
    // Microcode pages: ceil((length - 8) / 256) pages plus the 8 extra bytes
    // of the first packet, read from the image buffer, zeros past the code.
    const std::size_t pages =
        (code_len - codeupdate::kEncodedExtra + codeupdate::kPageSize - 1) / codeupdate::kPageSize;
    image.microcode.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(code_len));
    image.microcode.resize(pages * codeupdate::kPageSize + codeupdate::kEncodedExtra, 0);
    image.idata.assign(data.begin() + static_cast<std::ptrdiff_t>(code_len), data.end());
    return image;
}

// A UDP socket on 127.0.0.1 with a port of its own (no SO_REUSEADDR).
class LoopbackSocket {
  public:
    LoopbackSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Address(0);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            Close();
            return;
        }
        port_ = ntohs(sa.sin_port);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // From now on only datagrams from 127.0.0.1:port arrive, and send()
    // goes there.
    bool ConnectTo(std::uint16_t port) {
        const sockaddr_in sa = Address(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    // A blocking recv() returns EAGAIN after `timeout` without a datagram.
    bool SetReceiveTimeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    // 127.0.0.1:port.
    static sockaddr_in Address(std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }

  private:
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A request of the Code Update protocol: a whole header and a request
// command. Answers (TFTP_ACK, TFTP_NACK) and stray bytes are not.
bool IsRequest(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < codeupdate::kHeaderSize) {
        return false;
    }
    const std::uint8_t command = datagram[0];
    return command == codeupdate::TFTP_DATA || command == codeupdate::TFTP_END ||
           command == codeupdate::TFTP_MODEL;
}

// The loop of both peers: takes each datagram of the connected socket `fd`
// and, if it is a request, lets `answer` reply on `fd`; until `stop`.
void Serve(int fd, const std::atomic<bool>& stop,
           const std::function<void(std::span<const std::uint8_t>)>& answer) {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNREFUSED) {
                continue;
            }
            std::fprintf(stderr, "peer: recv failed: errno %d\n", errno);
            return;
        }
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (IsRequest(datagram)) {
            answer(datagram);
        }
    }
}

// Runs a peer loop on its own thread; Stop() (or the destructor) ends it.
class PeerThread {
  public:
    PeerThread(int fd, std::function<void(std::span<const std::uint8_t>)> answer)
        : answer_(std::move(answer)), thread_([this, fd] { Serve(fd, stop_, answer_); }) {}
    ~PeerThread() { Stop(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::function<void(std::span<const std::uint8_t>)> answer_;
    std::thread thread_;
};

// Calls `expired` once if it is not destroyed within `limit`.
class Deadline {
  public:
    Deadline(std::chrono::milliseconds limit, std::function<void()> expired)
        : thread_([this, limit, expired = std::move(expired)](std::stop_token cancelled) {
              std::unique_lock lock(mutex_);
              cv_.wait_for(lock, cancelled, limit, [] { return false; });
              if (!cancelled.stop_requested()) {
                  expired();
              }
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;  // last: stopped and joined before the others go
};

struct Run {
    bool ok = false;
    double ms = 0;
    double device_ms = 0;  // of an upload: the time the device logic took to answer
    std::string failure;
    std::vector<std::size_t> request_sizes;  // when recorded
};

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One console Upload of the image to a fresh device. `record` keeps every
// packet (to learn the request sizes); the timed runs keep none, as the
// simulator runs the device, and check the bytes through its hook.
Run RunUpload(const BenchImage& image, bool record) {
    Run run;
    sim::CodeUpdatePeerConfig config;
    config.model = 1;
    config.password = kPassword;
    config.record = record;
    sim::CodeUpdateDevice device(config);
    std::optional<sim::CodeUpdateMicrocode> received;  // written by the peer, read after Stop
    device.OnMicrocode([&](const sim::CodeUpdateMicrocode& m) { received = m; });

    // The uploader's socket is the production class, bound without address
    // sharing; the device's socket accepts only that socket's datagrams.
    auto uploader = std::make_unique<UdpSocket>();
    UdpOptions options;
    options.reuse_address = false;
    LoopbackSocket device_socket;
    if (uploader->Open(*Endpoint::Parse("127.0.0.1", 0), options) < 0 || !device_socket.ok() ||
        !device_socket.ConnectTo(uploader->LocalEndpoint()->port) ||
        !device_socket.SetReceiveTimeout(kServeTick)) {
        run.failure = "cannot open the upload sockets";
        return run;
    }
    const int fd = device_socket.fd();
    Clock::duration in_device{};  // written by the peer, read after Stop
    PeerThread peer(fd, [&device, &in_device, fd](std::span<const std::uint8_t> request) {
        const auto h0 = Clock::now();
        const auto replies = device.Handle(request);
        in_device += Clock::now() - h0;
        for (const auto& out : replies) {
            if (!out.from_stranger) {
                ::send(fd, out.bytes.data(), out.bytes.size(), 0);
            }
        }
    });

    static const Pacing no_waits(0);      // the 18-second flash wait scaled to zero
    static const Pacing real_receive(1);  // receive periods stay real time-outs
    CCodeUpdate cu(CodeUpdateProfile::Console, no_waits);
    cu.SetReceivePacing(real_receive);
    cu.SetDeviceAddress("127.0.0.1");
    cu.SetDevicePort(device_socket.port());
    cu.SetPassword(kPassword);
    cu.SetEncoded(true);
    cu.SetTransportFactory(
        [&uploader](UdpOpenFailure& failure) -> std::unique_ptr<DatagramTransport> {
            if (!uploader) {
                failure = UdpOpenFailure::Create;  // one socket, for one upload
            }
            return std::move(uploader);
        });
    std::stop_source stop_upload;
    cu.SetStopToken(stop_upload.get_token());
    int rc = 0;
    Clock::duration took{};
    {
        const Deadline deadline(kRunLimit, [&] { stop_upload.request_stop(); });
        const auto t0 = Clock::now();
        rc = cu.Upload(image.file, codeupdate::kTypeMicrocode);
        took = Clock::now() - t0;
    }
    peer.Stop();

    run.ms = Millis(took);
    run.device_ms = Millis(in_device);
    if (rc != 1) {
        run.failure = "upload returned " + std::to_string(rc) +
                      (stop_upload.stop_requested() ? " (stopped at the run limit)" : "");
        return run;
    }
    if (!received || !received->idata) {
        run.failure = "the device saw no complete microcode with its idata";
        return run;
    }
    if (received->microcode.stream != image.microcode) {
        run.failure = "the microcode bytes the device received differ from the image (" +
                      std::to_string(received->microcode.stream.size()) + " bytes, " +
                      std::to_string(image.microcode.size()) + " expected)";
        return run;
    }
    if (received->idata->stream != image.idata) {
        run.failure = "the idata bytes the device received differ from the image";
        return run;
    }
    for (const auto& p : device.Packets()) {
        run.request_sizes.push_back(p.raw.size());
    }
    run.ok = true;
    return run;
}

// One pass of the floor: each request size sent once to the echo peer, each
// answered with 23 bytes. The client side does the least any client of the
// protocol must: a unit may answer from another port, so the client's
// socket cannot be connected; each request is sent to the unit's address
// and each answer's sender is read and checked, as the upload does. (The
// peer's socket is connected to the client, as the simulated unit's is.)
Run RunFloor(const std::vector<std::size_t>& sizes) {
    Run run;
    LoopbackSocket client;
    LoopbackSocket server;
    if (!client.ok() || !server.ok() || !server.ConnectTo(client.port()) ||
        !client.SetReceiveTimeout(kFloorAnswerWait) || !server.SetReceiveTimeout(kServeTick)) {
        run.failure = "cannot open the ping-pong sockets";
        return run;
    }
    const int server_fd = server.fd();
    const std::vector<std::uint8_t> answer(codeupdate::kReplySize, codeupdate::TFTP_ACK);
    PeerThread echo(server_fd, [server_fd, &answer](std::span<const std::uint8_t>) {
        ::send(server_fd, answer.data(), answer.size(), 0);
    });
    std::vector<std::uint8_t> request(codeupdate::kReceiveBufferSize, 0x5A);
    request[0] = codeupdate::TFTP_DATA;
    std::vector<std::uint8_t> buffer(codeupdate::kReceiveBufferSize);
    const int fd = client.fd();
    const sockaddr_in unit = LoopbackSocket::Address(server.port());
    const auto t0 = Clock::now();
    for (const std::size_t size : sizes) {
        if (::sendto(fd, request.data(), size, 0, reinterpret_cast<const sockaddr*>(&unit),
                     sizeof unit) != static_cast<ssize_t>(size)) {
            run.failure = "ping-pong send failed";
            return run;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n != static_cast<ssize_t>(codeupdate::kReplySize) ||
            from.sin_addr.s_addr != unit.sin_addr.s_addr) {
            run.failure = n < 0 ? "ping-pong lost an answer" : "ping-pong answer of a wrong length";
            return run;
        }
    }
    run.ms = Millis(Clock::now() - t0);
    run.ok = true;
    return run;
}

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return in ? a + " " + b + " " + c : "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string side = argc > 1 ? argv[1] : "both";
    const int runs = argc > 2 ? std::atoi(argv[2]) : kDefaultRuns;
    if ((side != "upload" && side != "floor" && side != "both") || runs < 1) {
        std::fprintf(stderr, "usage: codeupdate_bench [upload|floor|both] [runs]\n");
        return 2;
    }
    // Whatever goes wrong, the benchmark ends.
    std::thread([] {
        std::this_thread::sleep_for(kTotalLimit);
        std::fprintf(stderr, "codeupdate_bench: still running after %lld s, ended\n",
                     static_cast<long long>(kTotalLimit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }).detach();

    const bool time_upload = side != "floor";
    const bool time_floor = side != "upload";
    const BenchImage image = MakeImage();
    const std::string load_before = LoadAverage();

    // The recording upload: learns the request sizes, and warms both up.
    const Run learn = RunUpload(image, true);
    if (!learn.ok) {
        std::fprintf(stderr, "recording upload failed: %s\n", learn.failure.c_str());
        return 1;
    }
    const std::vector<std::size_t>& sizes = learn.request_sizes;

    std::vector<double> upload_ms;
    std::vector<double> device_ms;
    std::vector<double> floor_ms;
    std::vector<double> ratios;
    std::vector<double> client_ratios;
    for (int round = 0; round < runs; ++round) {
        if (time_upload) {
            const Run u = RunUpload(image, false);
            if (!u.ok) {
                std::fprintf(stderr, "upload run %d failed after %.1f ms: %s\n", round + 1, u.ms,
                             u.failure.c_str());
                return 1;
            }
            upload_ms.push_back(u.ms);
            device_ms.push_back(u.device_ms);
        }
        if (time_floor) {
            const Run f = RunFloor(sizes);
            if (!f.ok) {
                std::fprintf(stderr, "floor run %d failed: %s\n", round + 1, f.failure.c_str());
                return 1;
            }
            floor_ms.push_back(f.ms);
        }
        if (time_upload && time_floor) {
            ratios.push_back(upload_ms.back() / floor_ms.back());
            client_ratios.push_back((upload_ms.back() - device_ms.back()) / floor_ms.back());
        }
    }
    const std::string load_after = LoadAverage();

    if (side != "both") {
        const Spread s = SpreadOf(time_upload ? upload_ms : floor_ms);
        std::printf(
            "%s only: %zu round trips per run, %d runs, median %.3f ms (min %.3f, max %.3f)\n",
            side.c_str(), sizes.size(), runs, s.median, s.min, s.max);
        return 0;
    }
    const Spread up = SpreadOf(upload_ms);
    const Spread dev = SpreadOf(device_ms);
    const Spread fl = SpreadOf(floor_ms);
    const Spread ra = SpreadOf(ratios);
    const Spread cr = SpreadOf(client_ratios);
    std::printf("Code Update upload of a 256 KiB encoded microcode (kinds 9 and 2), checked\n");
    std::printf("  runs:                        %d (each upload's bytes compared with the image)\n",
                runs);
    std::printf("  round trips per upload:      %zu\n", sizes.size());
    std::printf("  upload to device:            %8.3f ms median  (min %.3f, max %.3f)\n", up.median,
                up.min, up.max);
    std::printf("    of it in the device logic: %8.3f ms median  (min %.3f, max %.3f)\n",
                dev.median, dev.min, dev.max);
    std::printf("  C ping-pong floor:           %8.3f ms median  (min %.3f, max %.3f)\n", fl.median,
                fl.min, fl.max);
    std::printf("  ratio of the medians:        %8.3f\n", up.median / fl.median);
    // The fastest runs are those least disturbed by other load on the
    // machine: their ratio is the steadiest figure on a busy host.
    std::printf("  ratio of the minimums:       %8.3f\n", up.min / fl.min);
    std::printf("  ratio per pair of runs:      %8.3f median  (min %.3f, max %.3f)\n", ra.median,
                ra.min, ra.max);
    // The floor's peer answers at once; the simulated unit checks and keeps
    // every page first. Without that work the upload is the console's
    // side against the same exchange of datagrams: the figure to hold.
    std::printf(
        "  without the unit's own work: %8.3f median per pair  (min %.3f, max %.3f, "
        "target <= 1.2)\n",
        cr.median, cr.min, cr.max);
    std::printf("  per round trip (medians):    %8.1f us vs %.1f us\n",
                up.median * 1000 / static_cast<double>(sizes.size()),
                fl.median * 1000 / static_cast<double>(sizes.size()));
    std::printf("  load average before / after: %s / %s\n", load_before.c_str(),
                load_after.c_str());
    return 0;
}
