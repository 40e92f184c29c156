/*
 * Runs a small HTTP/1.1 server on a background thread and splits multipart bodies into parts. The
 * constructor opens the listening socket and starts the thread, which takes one connection at a
 * time: it reads the head, picks an answer by target, reads the body, records the request, then
 * answers, closes or stalls. The test fills the answer tables and reads the records from its own
 * thread, so both sides share one mutex. An answer must be registered before its request arrives,
 * or the request gets status 599. Waits for connections and input are short polls that check the
 * stop flag, so the destructor can join the thread.
 */
#include "tests/support/http_canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fleetdesk::test {
namespace {

std::string Lower(std::string s) {
    for (auto& c : s) {
        // tolower is undefined for negative values, which a plain char above 0x7F can be, hence
        // the step through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads more bytes into buf; false on EOF, error, stop or a 5 s silence.
bool ReadMore(int fd, std::string& buf, const std::atomic<bool>& stop) {
    // Waits in slices of 100 ms, so a stop is noticed within about one slice. The 5 s count starts
    // afresh with each call: a slow client is cut off for silence, not for its total time.
    for (int waited = 0; waited < 5000 && !stop.load(); waited += 100) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

// One send may take only part of the data, so it goes on from the offset reached. A peer that has
// gone ends the loop quietly; MSG_NOSIGNAL turns that case into an error return, where SIGPIPE
// would end the whole test program.
void SendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<std::string> CannedRequest::Header(const std::string& name) const {
    const std::string wanted = Lower(name);
    // Headers stay in a vector as they came, duplicates included, so the scan from the front finds
    // the first one.
    for (const auto& [k, v] : headers) {
        if (Lower(k) == wanted) {
            return v;
        }
    }
    return std::nullopt;
}

CannedAnswer Answer(int status, std::string body) {
    CannedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Walks from delimiter to delimiter until the closing one, which has "--" after it. A part whose
// head or data has no end stops the walk; the parts completed before it are still returned.
std::vector<MultipartPart> ParseMultipart(const CannedRequest& request) {
    std::vector<MultipartPart> parts;
    const auto type = request.Header("Content-Type");
    if (!type || type->find("multipart/form-data") == std::string::npos) {
        return parts;
    }
    const auto b = type->find("boundary=");
    if (b == std::string::npos) {
        return parts;
    }
    // 9 is the length of "boundary=", so "boundary=XY" gives the delimiter "--XY".
    const std::string delimiter = "--" + type->substr(b + 9);
    const std::string& body = request.body;
    auto pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) {
            break;
        }
        pos += 2;  // CRLF after the delimiter
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            break;
        }
        MultipartPart part;
        std::size_t line_start = pos;
        while (line_start < head_end) {
            auto line_end = body.find("\r\n", line_start);
            if (line_end == std::string::npos || line_end > head_end) {
                line_end = head_end;
            }
            const std::string line = body.substr(line_start, line_end - line_start);
            part.header_lines.push_back(line);
            const std::string lower = Lower(line);
            if (lower.rfind("content-disposition:", 0) == 0) {
                // Returns the quoted text after key. In `Content-Disposition: form-data; name="f"`
                // the key " name" is found at 31, so start is 31 + 5 + 2 = 38, the f, and the
                // closing quote at 39 makes the length 1.
                auto field = [&](const std::string& key) -> std::optional<std::string> {
                    const auto k = line.find(key + "=\"");
                    if (k == std::string::npos) {
                        return std::nullopt;
                    }
                    const auto start = k + key.size() + 2;
                    return line.substr(start, line.find('"', start) - start);
                };
                // The space in front of the key keeps "name" from matching inside "filename". A
                // missing filename stays null, which tells a plain field from a file with an empty
                // name.
                part.name = field(" name").value_or("");
                part.filename = field(" filename");
            } else if (lower.rfind("content-type:", 0) == 0) {
                part.content_type = Trim(line.substr(13));
            }
            line_start = line_end + 2;
        }
        const auto data_start = head_end + 4;
        // The CRLF before a delimiter belongs to the delimiter, not to the data, so it is searched
        // for together with it and left out of the part. Line breaks within the data are kept.
        const auto next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string::npos) {
            break;
        }
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Skips that CRLF and lands on the delimiter itself, where the top of the loop expects
        // pos.
        pos = next + 2;
    }
    return parts;
}

// If any step fails, fd_ stays -1 and no thread starts; Listening() is how the caller learns of
// it.
CannedHttpServer::CannedHttpServer(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because Serve polls fd_ without a lock.
    fd_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer() {
    // The order matters: the flag ends the loops in Serve, the join waits for them, and only then
    // is the socket closed, so the thread does not poll a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void CannedHttpServer::Queue(const std::string& target, CannedAnswer answer) {
    std::lock_guard guard(mutex_);
    queues_[target].push_back(std::move(answer));
}

void CannedHttpServer::Always(const std::string& target, CannedAnswer answer) {
    std::lock_guard guard(mutex_);
    always_[target] = std::move(answer);
}

std::vector<CannedRequest> CannedHttpServer::Requests() const {
    std::lock_guard guard(mutex_);
    // Returns a copy, which the test can inspect while the server thread goes on adding requests.
    return requests_;
}

std::vector<std::string> CannedHttpServer::Lines() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
        out.push_back(r.Line());
    }
    return out;
}

std::vector<std::string> CannedHttpServer::Unexpected() const {
    std::lock_guard guard(mutex_);
    return unexpected_;
}

// Connections are handled one after the other, so a stalled one keeps later clients waiting until
// its client gives up or the server stops. The 50 ms poll is what lets the loop see stop_ while
// nobody connects.
void CannedHttpServer::Serve() {
    while (!stop_.load()) {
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

void CannedHttpServer::Handle(int client) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(client, buf, stop_)) {
            return;
        }
    }
    CannedRequest req;
    {
        std::size_t line_end = buf.find("\r\n");
        const std::string request_line = buf.substr(0, line_end);
        const auto s1 = request_line.find(' ');
        const auto s2 = request_line.find(' ', s1 + 1);
        req.method = request_line.substr(0, s1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from 4 on, "/a".
        req.target = request_line.substr(s1 + 1, s2 - s1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < head_end) {
            auto e = buf.find("\r\n", pos);
            const std::string line = buf.substr(pos, e - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
            }
            pos = e + 2;
        }
    }
    // The answer is chosen before the body is read: it may cut the body short.
    CannedAnswer answer;
    bool expected = true;
    {
        std::lock_guard guard(mutex_);
        auto q = queues_.find(req.target);
        // A used-up queue stays in the map as an empty vector, so finding the target is not
        // enough. Queued answers are moved out and serve once; the one from always_ is copied and
        // stays.
        if (q != queues_.end() && !q->second.empty()) {
            answer = std::move(q->second.front());
            q->second.erase(q->second.begin());
        } else if (auto a = always_.find(req.target); a != always_.end()) {
            answer = a->second;
        } else {
            expected = false;
            unexpected_.push_back(req.Line());
        }
    }
    if (!expected) {
        answer = Answer(599, "SENTINEL: nothing queued for this request\n");
    }
    // Copies req as it is at the call, so the body must be complete by then. The lock is released
    // on return, which lets on_request call the server's own methods without a deadlock.
    auto record = [&] {
        std::lock_guard guard(mutex_);
        requests_.push_back(req);
    };
    // Reads do not stop at the blank line, so buf may already hold the start of the body.
    std::string rest = buf.substr(head_end + 4);
    if (answer.action == CannedAnswer::Action::Close && answer.close_after_body_bytes) {
        while (rest.size() < *answer.close_after_body_bytes) {
            if (!ReadMore(client, rest, stop_)) {
                break;
            }
        }
        req.body = rest;
        record();
        return;  // closing with unread bytes resets the connection
    }
    // A client that sent this header may hold its body back until the interim response arrives, so
    // it has to go out before the body is read.
    if (auto expect = req.Header("Expect"); expect && Lower(*expect) == "100-continue") {
        SendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (auto te = req.Header("Transfer-Encoding"); te && Lower(*te) == "chunked") {
        req.chunked = true;
        std::size_t pos = 0;
        for (;;) {
            auto e = rest.find("\r\n", pos);
            while (e == std::string::npos) {
                if (!ReadMore(client, rest, stop_)) {
                    return;
                }
                e = rest.find("\r\n", pos);
            }
            // Chunk sizes are hexadecimal. With "5\r\nhello\r\n0\r\n\r\n", e is 1 and size 5, so 1
            // + 2 + 5 + 2 = 10 bytes are needed, the data starts at 3 and the next size line at
            // 10. The zero chunk ends the body once its blank line is in.
            const std::size_t size = std::stoul(rest.substr(pos, e - pos), nullptr, 16);
            while (rest.size() < e + 2 + size + 2) {
                if (!ReadMore(client, rest, stop_)) {
                    return;
                }
            }
            req.body.append(rest, e + 2, size);
            pos = e + 2 + size + 2;
            if (size == 0) {
                break;
            }
        }
    } else if (auto cl = req.Header("Content-Length")) {
        const std::size_t size = std::stoul(*cl);
        while (rest.size() < size) {
            if (!ReadMore(client, rest, stop_)) {
                return;
            }
        }
        req.body = rest.substr(0, size);
    }

    record();
    if (answer.on_request) {
        answer.on_request(req);
    }
    switch (answer.action) {
        case CannedAnswer::Action::Close:
            return;
        case CannedAnswer::Action::Stall:
            // Input is read and thrown away, because only a recv of 0 or less shows that the
            // client has closed.
            while (!stop_.load()) {
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char sink[4096];
                    if (::recv(client, sink, sizeof sink, 0) <= 0) {
                        return;  // the client gave up
                    }
                }
            }
            return;
        case CannedAnswer::Action::Answer:
            break;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    for (const auto& [k, v] : answer.headers) {
        out += k + ": " + v + "\r\n";
    }
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // An answer to HEAD keeps the Content-Length of the full body but must not carry the body.
    if (req.method != "HEAD") {
        out += answer.body;
    }
    SendAll(client, out);
}

}  // namespace fleetdesk::test
