#include "sim/fleetsim/web_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>

namespace fleetdesk::sim {

namespace {

constexpr std::size_t kMaxWorkersPerUnit = 8;
constexpr Millis kWorkerIdle{2000};
constexpr std::size_t kMaxKeptBody = 32u << 20;  // forms, commands, backup files
constexpr Millis kBusyPeriod{5};                 // supervisor period while a unit changes
constexpr Millis kIdlePeriod{1000};

// Connection threads on demand: none while a unit is idle (hundreds of units
// share one process), at most `max` at once, each ending after `idle`
// without work.
class OnDemandQueue final : public httplib::TaskQueue {
  public:
    OnDemandQueue(std::size_t max, Millis idle) : max_(max), idle_time_(idle) {}
    ~OnDemandQueue() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        Reap();
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && workers_.size() < max_) {
            workers_.emplace_back();
            Worker* w = &workers_.back();
            w->thread = std::thread([this, w] { Work(w); });
        } else {
            wake_.notify_one();
        }
    }

    void shutdown() override {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
            workers.swap(workers_);  // list nodes keep their addresses
        }
        wake_.notify_all();
        for (auto& w : workers) {
            w.thread.join();
        }
    }

  private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    // Joins workers that have ended; they no longer need the lock.
    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Work(Worker* self) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!jobs_.empty()) {
                auto fn = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
                continue;
            }
            if (shutdown_) {
                break;
            }
            ++idle_;
            const bool woke =
                wake_.wait_for(lock, idle_time_, [&] { return shutdown_ || !jobs_.empty(); });
            --idle_;
            if (!woke) {
                break;
            }
        }
        self->done = true;
    }

    const std::size_t max_;
    const Millis idle_time_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::function<void()>> jobs_;
    std::list<Worker> workers_;
    std::size_t idle_ = 0;
    bool shutdown_ = false;
};

// Runs each job on the thread that hands it over.
class InlineQueue final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// httplib is a prebuilt library. The first request it serves builds the
// function-local statics of request parsing and route matching (regular
// expressions) on whichever connection thread serves it; every later
// connection thread reads them after a guard check inside the library, which
// ThreadSanitizer cannot see, and is reported against the first. Serving one
// request on the thread that starts the service, before any listener or
// connection thread of the process exists, builds them first, so every later
// thread starts after they were built. Once per process; a failure only
// leaves the statics to the first real request.
void BuildHttplibStatics() {
    static std::once_flag once;
    std::call_once(once, [] {
        httplib::Server server;
        server.new_task_queue = [] { return new InlineQueue; };
        server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return;
        }
        std::atomic<bool> listen_returned{false};
        std::thread client([&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                timeval limit{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    const std::string_view request =
                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
                    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size())) {
                        char answer[512];
                        while (recv(fd, answer, sizeof answer, 0) > 0) {
                        }
                    }
                }
                close(fd);
            }
            // stop() acts only on a running loop.
            while (!server.is_running() && !listen_returned) {
                std::this_thread::yield();
            }
            server.stop();
        });
        server.listen_after_bind();
        listen_returned = true;
        client.join();
    });
}

// The inode of the TCP socket with this address pair, from the kernel's
// socket table (addresses there are the raw network-order words in hex,
// ports in host order); 0 when there is none.
unsigned long SocketInode(const std::string& local_addr, int local_port,
                          const std::string& remote_addr, int remote_port) {
    in_addr local{};
    in_addr remote{};
    if (inet_pton(AF_INET, local_addr.c_str(), &local) != 1 ||
        inet_pton(AF_INET, remote_addr.c_str(), &remote) != 1) {
        return 0;
    }
    char want_local[32];
    char want_remote[32];
    std::snprintf(want_local, sizeof want_local, "%08X:%04X", local.s_addr,
                  static_cast<unsigned>(local_port));
    std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", remote.s_addr,
                  static_cast<unsigned>(remote_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, own, peer, skip;
        unsigned long inode = 0;
        fields >> slot >> own >> peer >> skip >> skip >> skip >> skip >> skip >> skip >> inode;
        if (fields && own == want_local && peer == want_remote) {
            return inode;
        }
    }
    return 0;
}

// Ends the connection a request arrived on without an answer. httplib does
// not hand the socket to handlers, so its descriptor is found through the
// socket's inode: the descriptor links of /proc/self/fd are read, never the
// descriptors themselves, because other threads open and close theirs (the
// supervisor closes listeners) while a handler runs. The connection's own
// descriptor stays open until its handler returns, so the one found is it.
bool DropConnection(const httplib::Request& req) {
    const unsigned long inode =
        SocketInode(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
    if (inode == 0) {
        return false;
    }
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (end == nullptr || *end != '\0') {
            continue;
        }
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() != target || link_ec) {
            continue;
        }
        shutdown(static_cast<int>(fd), SHUT_RDWR);
        return true;
    }
    return false;
}

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

struct WebService::Endpoint {
    Unit* unit = nullptr;
    std::unique_ptr<WebUnit> web;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::atomic<bool> listening{false};
    std::atomic<bool> kick{false};
    bool busy = false;           // supervisor only: the unit wants ticks
    bool reported_fail = false;  // supervisor only: a reopen failure was reported
};

WebService::WebService(EventLog* log, const Pacing& pacing, int port, WebUnit::Timing timing)
    : log_(log), pacing_(pacing), port_(port), timing_(timing) {}

WebService::~WebService() {
    Stop();
}

void WebService::AddUnit(Unit* unit) {
    auto e = std::make_unique<Endpoint>();
    e->unit = unit;
    e->web = std::make_unique<WebUnit>(unit, pacing_, timing_);
    Endpoint* raw = e.get();
    e->web->OnReboot([this, raw](const std::string& why) {
        if (log_ != nullptr && log_->enabled()) {
            log_->Write(Event{raw->unit->address(), "http", "reboot", why, {}, "ok", {}});
        }
        raw->kick = true;
        Kick();
    });
    endpoints_.push_back(std::move(e));
}

void WebService::Kick() {
    {
        std::lock_guard lock(mutex_);
        kicked_ = true;
    }
    wake_.notify_all();
}

WebUnit* WebService::Find(const Unit* unit) const {
    for (const auto& e : endpoints_) {
        if (e->unit == unit) {
            return e->web.get();
        }
    }
    return nullptr;
}

bool WebService::Listening(const Unit* unit) const {
    for (const auto& e : endpoints_) {
        if (e->unit == unit) {
            return e->listening;
        }
    }
    return false;
}

bool WebService::Start(std::string* error) {
    signal(SIGPIPE, SIG_IGN);
    BuildHttplibStatics();
    for (auto& e : endpoints_) {
        if (e->unit->Online() && !Open(*e, error)) {
            Stop();
            return false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    supervisor_ = std::thread([this] { Supervise(); });
    return true;
}

void WebService::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (supervisor_.joinable()) {
        supervisor_.join();
    }
    for (auto& e : endpoints_) {
        if (e->server) {
            Close(*e);
        }
    }
}

bool WebService::Open(Endpoint& e, std::string* error) {
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new OnDemandQueue(kMaxWorkersPerUnit, kWorkerIdle); };
    // One request per connection: a restart never leaves a connection behind
    // that still reaches the unit of before.
    server->set_keep_alive_max_count(1);
    server->set_read_timeout(10);
    server->set_write_timeout(10);
    // Not SO_REUSEPORT: a second simulator on the same address must fail.
    server->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    Endpoint* ep = &e;
    // A slow unit: each answer waits for the unit's reply delay. Every
    // connection has its own worker, so the wait holds up no other one.
    server->set_post_routing_handler([ep](const httplib::Request&, httplib::Response&) {
        std::this_thread::sleep_until(ep->unit->ReplyDue());
    });

    auto serve = [this, ep](const httplib::Request& req, httplib::Response& res, WebRequest w) {
        w.method = req.method;
        w.path = req.path;
        w.cookie = req.get_header_value("Cookie");
        for (const auto& [k, v] : req.params) {
            w.form.emplace(k, v);
        }
        const WebResponse r = ep->web->Handle(w);
        std::string result;
        if (r.drop) {
            result = r.note == "offline" ? "offline" : "dropped";
            if (!DropConnection(req)) {
                result += " (connection not found)";
            }
            res.status = 503;
        } else {
            res.status = r.status;
            for (const auto& [k, v] : r.headers) {
                res.set_header(k.c_str(), v);
            }
            res.set_content(r.body, r.content_type.c_str());
            result = std::to_string(r.status);
        }
        // The supervisor ticks a unit while it has something due (an
        // installation this request may have started) and looks at a unit
        // that turned away a request; a unit at rest needs nothing from it.
        // Waking it for every request would cost a thread switch per request
        // across the whole fleet.
        if (ep->web->Tick() || r.drop) {
            ep->kick = true;
            Kick();
        }
        if (log_ != nullptr && log_->enabled()) {
            log_->Write(
                Event{ep->unit->address(), "http", req.method, req.path, r.note, result, {}});
        }
    };

    server->Get(".*", [serve](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, WebRequest{});
    });
    server->Post(".*", [this, ep, serve](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        WebRequest w;
        const std::string path = WebUnit::NormalPath(req.path);
        const std::size_t length =
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        const std::optional<std::size_t> drop_after = ep->web->DropUploadAfter(length);
        std::size_t kept = 0;
        bool dropped = false;
        std::unique_ptr<UploadHasher> hasher;
        // True when a streamed upload must be cut here (the drop-upload fault).
        auto cut = [&](std::size_t incoming) {
            if (drop_after && hasher && hasher->size() + incoming >= *drop_after) {
                dropped = true;
                DropConnection(req);
                return true;
            }
            return false;
        };
        bool ok = true;
        if (req.is_multipart_form_data()) {
            std::string* sink = nullptr;
            auto finish = [&] {
                if (hasher) {
                    w.upload = hasher->Finish();
                    hasher.reset();
                }
            };
            ok = reader(
                [&](const httplib::MultipartFormData& part) {
                    finish();
                    sink = nullptr;
                    if (WebUnit::StreamsPart(path, part.name)) {
                        hasher = std::make_unique<UploadHasher>();
                    } else {
                        sink = part.filename.empty() ? &w.form[part.name] : &w.files[part.name];
                    }
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (hasher) {
                        if (cut(n)) {
                            return false;
                        }
                        hasher->Feed(data, n);
                        return true;
                    }
                    kept += n;
                    if (sink == nullptr || kept > kMaxKeptBody) {
                        return false;
                    }
                    sink->append(data, n);
                    return true;
                });
            finish();
        } else {
            if (WebUnit::StreamsBody(path)) {
                hasher = std::make_unique<UploadHasher>();
            }
            ok = reader([&](const char* data, std::size_t n) {
                if (hasher) {
                    if (cut(n)) {
                        return false;
                    }
                    hasher->Feed(data, n);
                    return true;
                }
                kept += n;
                if (kept > kMaxKeptBody) {
                    return false;
                }
                w.body.append(data, n);
                return true;
            });
            if (hasher) {
                w.upload = hasher->Finish();
            } else if (EndsWith(path, ".php")) {
                for (auto& [k, v] : ParseForm(w.body)) {
                    w.form.emplace(k, v);
                }
            }
        }
        if (!ok || dropped) {
            res.status = 413;
            if (log_ != nullptr && log_->enabled()) {
                log_->Write(Event{ep->unit->address(),
                                  "http",
                                  req.method,
                                  req.path,
                                  dropped ? "upload cut after half of the body" : "body too large",
                                  dropped ? "dropped" : "413",
                                  {}});
            }
            return;
        }
        serve(req, res, std::move(w));
    });

    if (!server->bind_to_port(e.unit->address(), port_)) {
        *error = e.unit->address() + ":" + std::to_string(port_) +
                 ": cannot open the web port (in use, or below 1024 without root)";
        return false;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    e.thread = std::thread([raw, done] {
        raw->listen_after_bind();
        *done = true;
    });
    e.server = std::move(server);
    e.done = std::move(done);
    e.listening = true;
    return true;
}

void WebService::Close(Endpoint& e) {
    // stop() only acts on a running loop; the thread may not have got there.
    while (!e.server->is_running() && !*e.done) {
        std::this_thread::yield();
    }
    e.server->stop();
    e.thread.join();
    e.server.reset();
    e.listening = false;
}

void WebService::Supervise() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        kicked_ = false;
        lock.unlock();
        bool due = false;
        for (auto& ep : endpoints_) {
            Endpoint& e = *ep;
            const bool kicked = e.kick.exchange(false);
            // A unit can also go offline through another protocol (a Code
            // Update transfer restarts it): an idle listener is looked at on
            // every round.
            if (e.listening && !e.busy && !kicked && e.unit->Online()) {
                continue;
            }
            e.busy = e.web->Tick();
            const bool online = e.unit->Online();
            if (online && !e.listening) {
                std::string error;
                if (Open(e, &error)) {
                    e.reported_fail = false;
                } else if (!e.reported_fail) {
                    std::fprintf(stderr, "fleetsim: %s\n", error.c_str());
                    e.reported_fail = true;
                }
            } else if (!online && e.listening) {
                Close(e);
            }
            due = due || e.busy || !e.listening;
        }
        lock.lock();
        if (stop_) {
            break;
        }
        wake_.wait_for(lock, due ? kBusyPeriod : kIdlePeriod, [&] { return stop_ || kicked_; });
    }
}

}  // namespace fleetdesk::sim
