/*
 * Plays the server side of one SMTP conversation on a background thread. The constructor is
 * listening before it starts the thread, so a client may connect as soon as it returns. Serve then
 * accepts one client, sends the greeting and answers each item from the script. The recorded
 * commands and message are shared with the test thread under mutex_.
 */
#include "tests/support/scripted_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fleetdesk::test {
namespace {

// Loops because send may take only part of the text. MSG_NOSIGNAL makes a vanished client an error
// return instead of a SIGPIPE that would end the test program.
void SendRaw(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Whether a reply (possibly split by "|") starts with `code`.
bool StartsWithCode(std::string reply, const std::string& code) {
    // Dropping the split mark first lets a script entry "3|54 go" still count as a 354.
    std::erase(reply, '|');
    return reply.rfind(code, 0) == 0;
}

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(const std::string& address, std::vector<std::string> replies,
                                       bool close_when_done)
    : replies_(std::move(replies)), close_when_done_(close_when_done) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("scripted server: socket");
    }
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    sa.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("scripted server: bind/listen on " + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    // Serve polls for at most 20 ms at a time, so it soon sees the flag. The listening socket is
    // closed only after the join, when the thread no longer uses it.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listen_fd_);
}

std::vector<std::string> ScriptedSmtpServer::Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string ScriptedSmtpServer::Message() const {
    std::lock_guard lock(mutex_);
    return message_;
}

void ScriptedSmtpServer::Serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) {
            fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    if (fd < 0) {
        finished_ = true;
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::size_t next = 0;
    bool in_data = false;
    // Sends the next reply; false when the script is over and the server
    // should hang up.
    auto reply = [&]() -> bool {
        // With close_when_done_ the hang-up comes on the first request beyond the script, not
        // right after the last reply.
        if (next >= replies_.size()) {
            return !close_when_done_;
        }
        const std::string& text = replies_[next++];
        const std::size_t cut = text.find('|');
        if (cut == std::string::npos) {
            SendRaw(fd, text);
        } else {
            SendRaw(fd, text.substr(0, cut));
            // Give the first piece time to be read on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SendRaw(fd, text.substr(cut + 1));
        }
        return true;
    };

    bool open = reply();
    std::string buffer;
    while (open && !stop_) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        // One recv may bring several commands or part of one: take every complete item and leave
        // the rest in buffer.
        for (;;) {
            if (in_data) {
                const std::size_t end = buffer.find("\r\n.\r\n");
                if (end == std::string::npos) {
                    break;
                }
                {
                    std::lock_guard lock(mutex_);
                    // The 5 characters of the terminator are kept: "Hi\r\n.\r\n" gives end 2 and a
                    // message of 7.
                    message_ = buffer.substr(0, end + 5);
                    commands_.push_back(kMessageMarker);
                }
                buffer.erase(0, end + 5);
                in_data = false;
            } else {
                const std::size_t eol = buffer.find("\r\n");
                if (eol == std::string::npos) {
                    break;
                }
                const std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 2);
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            // Must be worked out before reply() advances next. With replies 220, 250, 354, 250 and
            // commands HELO, DATA, next is 2 at DATA, so the 354 is seen and the following bytes
            // are read as a message.
            const bool answers_data = commands_.back() == "DATA" && next < replies_.size() &&
                                      StartsWithCode(replies_[next], "354");
            open = reply();
            in_data = in_data || answers_data;
            if (!open) {
                break;
            }
        }
    }
    ::close(fd);
    finished_ = true;
}

}  // namespace fleetdesk::test
