// A real SMTP server for the mail tests: aiosmtpd on port 25 of a loopback
// address of its own (so parallel tests never share one; port 25 needs
// root). In "accept" mode each message is written to numbered files in the
// server's folder, its envelope ("env": sender, then one recipient per line)
// and its raw content after de-stuffing ("eml", renamed into place before the
// 250 reply goes out, so a file that exists is complete); in "refuse" mode
// every recipient gets 550.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/tcp_socket.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {

class SmtpSink {
  public:
    static constexpr const char* kPython = "/usr/bin/python3";

    // Whether python3 with aiosmtpd is there (scripts/setup.sh installs it).
    static bool Available() {
        return std::filesystem::exists(kPython) &&
               Run({kPython, "-c", "import aiosmtpd"}).exit_code == 0;
    }

    // `size_limit`: the largest message the server takes (aiosmtpd's own
    // default when not given).
    explicit SmtpSink(const std::string& mode = "accept",
                      std::optional<std::size_t> size_limit = std::nullopt) {
        WriteFile(dir_ / "fd_sink.py", kHandler);
        std::vector<std::string> args{kPython, "-m", "aiosmtpd", "-n", "-l", address() + ":25"};
        if (size_limit) {
            args.insert(args.end(), {"-s", std::to_string(*size_limit)});
        }
        args.insert(args.end(), {"-c", "fd_sink.Sink", dir_.path().string(), mode});
        process_ = std::make_unique<Process>(
            args, std::map<std::string, std::string>{{"PYTHONPATH", dir_.path().string()}});
        up_ = WaitFor(
            [&] {
                TcpSocket probe;
                return probe.ConnectTo(address(), 25, std::chrono::milliseconds(200)) == 1;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(20));
    }

    bool up() const { return up_; }
    const std::string& address() const { return ip_[0]; }
    // What the server wrote to its standard error (for failure messages).
    std::string output() const { return process_->Stderr(); }
    // The n-th delivered message ("eml") or its envelope ("env"); empty until
    // it has arrived.
    std::string Delivered(int n, const char* ext = "eml") const {
        return ReadFile(dir_ / ("msg" + std::to_string(n) + "." + ext));
    }
    bool AnyDelivered() const { return std::filesystem::exists(dir_ / "msg1.eml"); }

  private:
    static constexpr const char* kHandler = R"PY(
import os

class Sink:
    def __init__(self, directory, mode):
        self.directory = directory
        self.mode = mode
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        return cls(args[0], args[1])

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.mode == "refuse":
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "msg%d" % self.count)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"
)PY";

    LoopbackBlock ip_;
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool up_ = false;
};

}  // namespace fleetdesk::test
