// A web unit gone wrong, for the tests of the answer bounds: an HTTP/1.1
// server on one loopback address (port 80) that answers some targets with
// fixed answers (the mode probe and the login, say) and others with a body
// that never ends, until the client stops reading. Every answer closes its
// connection. It records the request lines and counts the body bytes that
// each endless answer got into the socket, so a test can see that the client
// stopped it and near which size.
//
// An endless answer gives up by itself after `cap` bytes (default 256 MiB),
// so a client without any bound fails its test instead of running it for
// ever.
//
// Threads: one server thread; the public functions may be called from any
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleetdesk::test {

class FloodingHttpServer {
  public:
    // How a body is framed.
    enum class Framing {
        Declared,  // Content-Length (an endless body announces 1 TiB)
        Chunked,   // Transfer-Encoding: chunked, 64 KiB chunks
        Close,     // neither: the body ends when the connection does
    };

    explicit FloodingHttpServer(const std::string& address,
                                std::uint64_t cap = std::uint64_t{256} << 20)
        : cap_(cap) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FloodingHttpServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FloodingHttpServer(const FloodingHttpServer&) = delete;
    FloodingHttpServer& operator=(const FloodingHttpServer&) = delete;

    bool Listening() const { return fd_ >= 0; }

    // Every request for `target` gets this status, header lines and body.
    void Answer(const std::string& target, int status, std::string body = {},
                std::vector<std::string> header_lines = {}, Framing framing = Framing::Declared) {
        std::lock_guard guard(mutex_);
        plans_[target] = Plan{status, std::move(body), std::move(header_lines), framing, false};
    }
    // Every request for `target` gets status 200 and a body of `start`
    // followed by filler without end.
    void Flood(const std::string& target, Framing framing, std::string start = {}) {
        std::lock_guard guard(mutex_);
        plans_[target] = Plan{200, std::move(start), {}, framing, true};
    }

    // "METHOD target" of every request, in arrival order.
    std::vector<std::string> Lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // Body bytes the endless answers got into their sockets, in order; an
    // entry appears once the client has stopped reading (or the cap hit).
    std::vector<std::uint64_t> Floods() const {
        std::lock_guard guard(mutex_);
        return floods_;
    }

  private:
    struct Plan {
        int status = 200;
        std::string body;
        std::vector<std::string> header_lines;
        Framing framing = Framing::Declared;
        bool endless = false;
    };

    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            Handle(client);
            ::close(client);
        }
    }

    // Waits up to 5 s for the socket to be ready; false on stop or time-out.
    bool Ready(int fd, short events) const {
        for (int waited = 0; waited < 5000 && !stop_; waited += 50) {
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, 50);
            if (r < 0) {
                return false;
            }
            if (r > 0) {
                return true;
            }
        }
        return false;
    }

    bool SendAll(int fd, const char* data, std::size_t size) const {
        while (size > 0) {
            if (!Ready(fd, POLLOUT)) {
                return false;
            }
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void Handle(int client) {
        // The request head, then as much body as it announces.
        std::string in;
        std::size_t head_end = std::string::npos;
        char chunk[65536];
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!Ready(client, POLLIN)) {
                return;
            }
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            in.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, head_end);
        std::size_t length = 0;
        for (std::size_t at = 0; at < head.size();) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos) {
                end = head.size();
            }
            std::string line = head.substr(at, end - at);
            for (auto& c : line) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (line.rfind("content-length:", 0) == 0) {
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
            }
            at = end + 2;
        }
        while (in.size() - head_end - 4 < length) {
            if (!Ready(client, POLLIN)) {
                return;
            }
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            in.append(chunk, static_cast<std::size_t>(n));
        }
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        const std::string method = head.substr(0, first);
        const std::string target = head.substr(first + 1, second - first - 1);
        Plan plan;
        {
            std::lock_guard guard(mutex_);
            lines_.push_back(method + " " + target);
            const auto found = plans_.find(target);
            if (found == plans_.end()) {
                plan.status = 404;
            } else {
                plan = found->second;
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(plan.status) + " Status\r\n";
        for (const auto& line : plan.header_lines) {
            out += line + "\r\n";
        }
        out += "Connection: close\r\n";
        switch (plan.framing) {
            case Framing::Declared:
                out += "Content-Length: " +
                       std::to_string(plan.endless ? std::uint64_t{1} << 40 : plan.body.size()) +
                       "\r\n";
                break;
            case Framing::Chunked:
                out += "Transfer-Encoding: chunked\r\n";
                break;
            case Framing::Close:
                break;
        }
        out += "\r\n";
        if (method == "HEAD") {
            SendAll(client, out.data(), out.size());
            return;
        }
        const bool chunked = plan.framing == Framing::Chunked;
        auto body = [&](const std::string& data) {
            if (chunked && !data.empty()) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                out += size + data + "\r\n";
            } else {
                out += data;
            }
        };
        body(plan.body);
        if (!plan.endless) {
            if (chunked) {
                out += "0\r\n\r\n";
            }
            SendAll(client, out.data(), out.size());
            ::shutdown(client, SHUT_WR);
            // Let the client read it all before the close.
            while (Ready(client, POLLIN) && ::recv(client, chunk, sizeof chunk, 0) > 0) {
            }
            return;
        }
        std::uint64_t sent = 0;
        bool open = SendAll(client, out.data(), out.size());
        out.clear();
        body(std::string(65536, 'z'));
        while (open && sent < cap_) {
            open = SendAll(client, out.data(), out.size());
            if (open) {
                sent += 65536;
            }
        }
        std::lock_guard guard(mutex_);
        floods_.push_back(sent);
    }

    const std::uint64_t cap_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Plan> plans_;
    std::vector<std::string> lines_;
    std::vector<std::uint64_t> floods_;
    std::thread thread_;
};

}  // namespace fleetdesk::test
