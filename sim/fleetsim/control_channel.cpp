/*
 * Lets a client steer simulated units at run time by sending text lines over a Unix stream socket.
 * Start binds the socket and launches one thread in Serve, which polls a wake descriptor, the
 * listener and the clients. Received bytes go through Take, which cuts them into lines, runs each
 * with Execute and queues the answers in the client's outbox for Flush to send. Stop sets stop_,
 * wakes the poll and joins the thread before it closes the descriptors that the thread uses.
 */
#include "sim/fleetsim/control_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fleetsim/fleet.h"

namespace fleetdesk::sim {
namespace {
// A command line longer than this is refused (and the client dropped), so
// that a line without end cannot grow the channel's memory.
constexpr std::size_t kMaxLine = 4096;
// Connections served at once; one more is told so and closed.
constexpr std::size_t kMaxClients = 64;
}  // namespace

// The fleet is held by bare pointer and used from the serving thread, so it must outlive that
// thread. `restart` is the duration handed to Unit::Reboot by the restart command.
ControlChannel::ControlChannel(Fleet* fleet, Millis restart) : fleet_(fleet), restart_(restart) {}

ControlChannel::~ControlChannel() {
    // Needed even if the owner never called Stop: destroying a std::thread that is still joinable
    // terminates the program.
    Stop();
}

bool ControlChannel::Start(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too, as one byte is needed for the terminating zero.
    // That zero comes from the value-initialised struct, because the memcpy below copies only the
    // characters.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "control socket path \"" + path + "\" is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // A socket file left by an earlier run is replaced; any other file is not.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is left alone and bind then
    // fails.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0) {
        *error = "control socket " + path + ": " + std::strerror(errno);
        // Called after the message is built, since its system calls could change errno. It closes
        // whichever of the two descriptors was opened.
        Stop();
        return false;
    }
    // Set only once bind and listen have succeeded, because Stop unlinks the file named here, and
    // after a failed bind that file is not the channel's own.
    path_ = path;
    // Must be cleared before the thread starts, or Serve would leave its loop immediately after an
    // earlier Stop.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ControlChannel::Stop() {
    // The flag alone is not enough: Serve sleeps in poll without a timeout, and the eventfd write
    // is what makes it return. Each later step checks its own state, so a repeated call or one
    // after a partly failed Start does no harm.
    stop_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closed only after the join, as the thread polls these numbers and the system may reuse a
    // closed one for another file.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

// Runs one command line and returns the answer without a newline, which Take adds. Words missing
// from the line leave their strings empty, and that is how the checks below detect them.
std::string ControlChannel::Execute(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string command;
    std::string address;
    in >> command >> address;
    if (command.empty()) {
        return "error: empty command";
    }
    if (command != "offline" && command != "online" && command != "latency" &&
        command != "restart") {
        return "error: unknown command \"" + command +
               "\" (use offline, online, latency or restart)";
    }
    Unit* unit = address.empty() ? nullptr : fleet_->Find(address);
    if (unit == nullptr) {
        return "error: no unit \"" + address + "\"";
    }
    std::string argument;
    in >> argument;
    // Catches a surplus fourth word, so "latency ADDRESS 250 ms" is refused. The other commands
    // already fail on a third word.
    std::string rest;
    in >> rest;
    if (command == "latency") {
        int ms = -1;
        const auto [end, ec] =
            std::from_chars(argument.data(), argument.data() + argument.size(), ms);
        // from_chars stops at the first character that does not fit, so for "250ms" `end` falls
        // short of the end of the word and the value is refused. Overflow is reported through
        // `ec`.
        if (argument.empty() || ec != std::errc() || end != argument.data() + argument.size() ||
            ms < 0 || ms > 600000 || !rest.empty()) {
            return "error: latency takes ADDRESS and 0 to 600000 milliseconds";
        }
        unit->set_latency(Millis(ms));
    } else if (!argument.empty()) {
        return "error: " + command + " takes only ADDRESS";
    } else if (command == "offline") {
        unit->SetHeldOffline(true);
    } else if (command == "online") {
        unit->SetHeldOffline(false);
    } else {
        unit->Reboot(restart_);
    }
    // Reached only by commands that took effect; every error has returned earlier and is not
    // logged.
    if (fleet_->log().enabled()) {
        fleet_->log().Write(Event{address, "control", command, {}, argument, "ok", {}});
    }
    return "ok";
}

namespace {

// One connection of the poll loop. `pending` holds the start of a line not
// yet ended (at most kMaxLine bytes); `outbox` the replies the client has not
// yet taken. While replies wait, nothing more is read from the client, so a
// client that sends without reading holds at most one read's worth of them.
struct Client {
    int fd = -1;
    std::string pending;
    std::string outbox;
    bool closing = false;  // closed once the outbox is out
};

// Sends what the socket takes now. False when the connection is gone.
bool Flush(Client& client) {
    while (!client.outbox.empty()) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE, which
        // would by default kill the process. MSG_DONTWAIT keeps one slow client from stalling the
        // thread that serves them all.
        const ssize_t n = send(client.fd, client.outbox.data(), client.outbox.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // A full socket buffer is not a failure: the rest stays in the outbox, and Serve then
            // polls this client for POLLOUT.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        client.outbox.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void ControlChannel::Serve() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    char buffer[4096];
    while (!stop_) {
        // Rebuilt on each pass with a fixed layout: wake descriptor at 0, listener at 1, client i
        // at i + 2. The client loop depends on it, so clients are removed and added only after
        // that loop.
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client& client : clients) {
            fds.push_back(
                {client.fd, static_cast<short>(client.outbox.empty() ? POLLIN : POLLOUT), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (stop_ || (fds[0].revents & POLLIN) != 0) {
            break;
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            const short revents = fds[i + 2].revents;
            bool keep = true;
            if ((revents & POLLNVAL) != 0) {
                keep = false;
            } else if ((revents & (POLLOUT | POLLERR)) != 0 && !client.outbox.empty()) {
                keep = Flush(client);
            } else if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // One read per client and pass, so a busy client cannot hold up the others.
                const ssize_t n = read(client.fd, buffer, sizeof buffer);
                if (n < 0) {
                    keep = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
                } else if (n == 0) {
                    // The client has closed its end; an unfinished line in `pending` is dropped
                    // without being run.
                    keep = false;
                } else {
                    client.closing = !Take(&client.pending, &client.outbox,
                                           std::string_view(buffer, static_cast<std::size_t>(n)));
                    keep = Flush(client);
                }
            }
            // A client refused by Take stays until its error text is sent. It is not polled for
            // input meanwhile, because its outbox is not empty.
            if (!keep || (client.closing && client.outbox.empty())) {
                close(client.fd);
                client.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
        if ((fds[1].revents & POLLIN) != 0) {
            // One connection is accepted per pass; poll reports the listener again while others
            // wait. The count is taken after closed clients were erased, so their places are free
            // at once.
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && clients.size() >= kMaxClients) {
                const std::string reply = "error: too many control connections (at most " +
                                          std::to_string(kMaxClients) + ")\n";
                [[maybe_unused]] auto n =
                    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                close(fd);
            } else if (fd >= 0) {
                clients.push_back(Client{fd, {}, {}, false});
            }
        }
    }
    for (const Client& client : clients) {
        close(client.fd);
    }
}

// Splits a stream that may break anywhere: "online A\nlat" runs "online A" and keeps "lat" for the
// next read. On false, lines before the overlong one have already run and their answers remain in
// the outbox.
bool ControlChannel::Take(std::string* pending, std::string* outbox, std::string_view data) {
    while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        const std::string_view part = data.substr(0, nl);
        // Checked before appending, so `pending` cannot exceed the limit: 4000 bytes held plus 96
        // new ones pass, plus 97 are refused. A trailing carriage return counts, as it is stripped
        // only later.
        if (pending->size() + part.size() > kMaxLine) {
            pending->clear();
            *outbox += "error: line too long (more than " + std::to_string(kMaxLine) + " bytes)\n";
            return false;
        }
        pending->append(part);
        if (nl == std::string_view::npos) {
            break;
        }
        data.remove_prefix(nl + 1);
        std::string line;
        // Takes the line and leaves `pending` empty for the next one.
        line.swap(*pending);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        *outbox += Execute(line) + "\n";
    }
    return true;
}

}  // namespace fleetdesk::sim
