// A mail relay as sites run them, for the secure mail tests:
// tests/support/secure_smtp_relay.py (aiosmtpd) on a loopback address of its
// own, with STARTTLS or TLS on connect and a login required, its certificate
// made here by openssl. TestCertificates makes a test authority and a server
// certificate it signs for an IP address, and a self-signed certificate for
// the same address that no authority vouches for.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/tcp_socket.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {

class TestCertificates {
  public:
    // Certificates for `address` (a subjectAltName IP entry), valid for a day.
    explicit TestCertificates(const std::string& address) {
        const std::string subject_alt = "subjectAltName=IP:" + address;
        WriteFile(dir_ / "server.ext", subject_alt + "\n");
        const auto ssl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), FindProgram("openssl"));
            const RunResult r = Run(args);
            if (r.exit_code != 0) {
                problem_ += r.err;
            }
        };
        ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=fleetDesk test authority", "-keyout", dir_ / "ca.key", "-out", ca()});
        ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + address, "-keyout", key(),
             "-out", dir_ / "server.csr"});
        ssl({"x509", "-req", "-in", dir_ / "server.csr", "-CA", ca(), "-CAkey", dir_ / "ca.key",
             "-CAcreateserial", "-days", "1", "-extfile", dir_ / "server.ext", "-out",
             signed_cert()});
        ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=" + address, "-addext", subject_alt, "-keyout", self_signed_key(), "-out",
             self_signed_cert()});
    }

    // Empty when every certificate was made; openssl's complaint otherwise.
    const std::string& problem() const { return problem_; }
    std::string ca() const { return dir_ / "ca.crt"; }
    std::string key() const { return dir_ / "server.key"; }
    std::string signed_cert() const { return dir_ / "server.crt"; }
    std::string self_signed_key() const { return dir_ / "self.key"; }
    std::string self_signed_cert() const { return dir_ / "self.crt"; }

  private:
    TempDir dir_;
    std::string problem_;
};

class SecureSmtpRelay {
  public:
    // `mode`: "starttls" or "tls". The relay takes the login user/password.
    SecureSmtpRelay(const std::string& mode, const std::string& address, int port,
                    const std::string& cert, const std::string& key, const std::string& user,
                    const std::string& password)
        : address_(address), port_(port) {
        const std::string script =
            std::string(FLEETDESK_SOURCE_DIR) + "/tests/support/secure_smtp_relay.py";
        process_ = std::make_unique<Process>(
            std::vector<std::string>{SmtpSink::kPython, script, mode, address, std::to_string(port),
                                     cert, key, user, password, dir_.path().string()});
        up_ = WaitFor(
            [&] {
                if (!std::filesystem::exists(dir_ / "ready")) {
                    return false;
                }
                TcpSocket probe;
                return probe.ConnectTo(address_, static_cast<std::uint16_t>(port_),
                                       std::chrono::milliseconds(200)) == 1;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(20));
    }

    bool up() const { return up_; }
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    std::string output() const { return process_->Stderr(); }
    // The n-th delivered message ("eml") or its envelope ("env"); empty until
    // it has arrived.
    std::string Delivered(int n, const char* ext = "eml") const {
        return ReadFile(dir_ / ("msg" + std::to_string(n) + "." + ext));
    }
    bool AnyDelivered() const { return std::filesystem::exists(dir_ / "msg1.eml"); }
    // "USER ok" / "USER refused", one line per login attempt.
    std::string Logins() const { return ReadFile(dir_ / "auth.log"); }

  private:
    std::string address_;
    int port_;
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool up_ = false;
};

}  // namespace fleetdesk::test
