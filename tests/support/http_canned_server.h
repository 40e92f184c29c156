// A canned HTTP/1.1 server for the session tests: it listens on one loopback
// address (port 80, as the unit URLs carry no port), answers each request
// target from a queue of prepared answers, and records every request byte for
// byte. A request for which nothing was queued gets a sentinel answer (status
// 599) and is listed by Unexpected(), which catches unwanted retries.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fleetdesk::test {

struct CannedRequest {
    std::string method;
    std::string target;  // exactly as sent, double slashes included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // after chunked decoding, when the client used it
    bool chunked = false;

    // Value of the first header of that name (case-insensitive).
    std::optional<std::string> Header(const std::string& name) const;
    std::string Line() const { return method + " " + target; }
};

struct CannedAnswer {
    enum class Action {
        Answer,  // send the answer below
        Close,   // close the connection without a byte of answer
        Stall,   // keep the connection open and say nothing
    };
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Action action = Action::Answer;
    // With Action::Close: close the connection as soon as this many bytes of
    // the request body have arrived, not after the whole body (a unit that
    // drops an upload part-way). The request is recorded with what came.
    std::optional<std::size_t> close_after_body_bytes;
    // Runs on the server thread after the request was recorded, before the
    // answer goes out (to act while the client waits, e.g. to cancel).
    std::function<void(const CannedRequest&)> on_request;
};

CannedAnswer Answer(int status, std::string body = {});

struct MultipartPart {
    std::vector<std::string> header_lines;
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// Parts of a multipart/form-data body in order; empty when it is not one.
std::vector<MultipartPart> ParseMultipart(const CannedRequest& request);

class CannedHttpServer {
  public:
    explicit CannedHttpServer(const std::string& address, int port = 80);
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    bool Listening() const { return fd_ >= 0; }

    // Answers requests for `target`, in the order queued.
    void Queue(const std::string& target, CannedAnswer answer);
    // Answers every request for `target` once its queue is empty.
    void Always(const std::string& target, CannedAnswer answer);

    std::vector<CannedRequest> Requests() const;
    // "METHOD target" of every request, in arrival order.
    std::vector<std::string> Lines() const;
    // Requests that found nothing queued (answered with the sentinel).
    std::vector<std::string> Unexpected() const;

  private:
    void Serve();
    void Handle(int client);

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<CannedAnswer>> queues_;
    std::map<std::string, CannedAnswer> always_;
    std::vector<CannedRequest> requests_;
    std::vector<std::string> unexpected_;
    std::thread thread_;
};

}  // namespace fleetdesk::test
