// A canned SMTP peer for tests: a thread that accepts one connection on a
// loopback address, answers with the queued replies in order and records
// every line the client sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleetdesk::test {

class ScriptedSmtpServer {
  public:
    // The first reply goes out right after accept (the greeting); each later
    // one answers one command line. After a "DATA" line answered by a 354
    // reply, the message up to "\r\n.\r\n" counts as one command, recorded as
    // kMessageMarker in Commands() and kept whole in Message(). A "|" inside a
    // reply splits it into two separate writes. When the replies run out the
    // server goes silent but keeps reading, unless `close_when_done`.
    ScriptedSmtpServer(const std::string& address, std::vector<std::string> replies,
                       bool close_when_done = false);
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    static constexpr const char* kMessageMarker = "<message>";

    std::uint16_t port() const { return port_; }
    // Command lines received so far, without their CR LF.
    std::vector<std::string> Commands() const;
    // The raw DATA bytes, end-of-message line included.
    std::string Message() const;
    // True once the client closed its side (or the server closed).
    bool Finished() const { return finished_; }

  private:
    void Serve();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::string> replies_;
    bool close_when_done_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string message_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace fleetdesk::test
