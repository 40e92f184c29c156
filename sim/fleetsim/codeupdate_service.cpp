#include "sim/fleetsim/codeupdate_service.h"

#include <array>
#include <chrono>
#include <cstring>

#include "codeupdate/code_update_wire.h"

namespace fleetdesk::sim {

namespace {

// The device keeps a record of every packet for tests of the protocol; the
// simulator reads none of it, so it is dropped whenever a transfer that the
// unit acts on has completed (a microcode, the web pages, the logo), and as
// a last resort when a client sends endless traffic without completing one.
constexpr int kRecordLimit = 8192;

const char* CommandName(std::uint8_t command) {
    switch (command) {
        case codeupdate::TFTP_DATA:
            return "data";
        case codeupdate::TFTP_END:
            return "end";
        case codeupdate::TFTP_MODEL:
            return "model";
        default:
            return "unknown";
    }
}

std::string ReplyText(const std::vector<CodeUpdateOutgoing>& replies) {
    if (replies.empty()) {
        return "none";
    }
    const auto r = codeupdate::Reply::Decode(replies.front().bytes);
    if (!r) {
        return "malformed";
    }
    switch (r->command) {
        case codeupdate::TFTP_ACK:
            return "ack";
        case codeupdate::TFTP_NACK:
            return "nack " + std::to_string(r->detail);
        case codeupdate::TFTP_MODEL:
            return "model " + std::to_string(r->detail);
        default:
            return "reply " + std::to_string(r->command);
    }
}

}  // namespace

struct CodeUpdateService::Endpoint {
    Unit* unit = nullptr;
    bool completed = false;  // set by the device's hooks
    UdpSocket socket;
    std::unique_ptr<CodeUpdateDevice> device;
};

CodeUpdateService::CodeUpdateService(EventLog* log, EventLoop* loop, Millis reboot)
    : log_(log), loop_(loop), reboot_(reboot) {}

CodeUpdateService::~CodeUpdateService() = default;

bool CodeUpdateService::AddUnit(Unit* unit, int port, std::string* error) {
    auto e = std::make_unique<Endpoint>();
    e->unit = unit;
    const auto local =
        fleetdesk::Endpoint::Parse(unit->address(), static_cast<std::uint16_t>(port));
    if (!local) {
        *error = unit->address() + ": not an IPv4 address";
        return false;
    }
    if (const int rc = e->socket.Open(*local); rc < 0) {
        *error =
            local->ToString() + ": cannot bind the Code Update port (" + std::strerror(-rc) + ")";
        return false;
    }
    CodeUpdatePeerConfig config;
    // The Code Update model is not the SNMP model number: a VardaBox2 answers
    // 2 and a VardaBox8 answers 1, the model field of their main code images.
    config.model = static_cast<std::uint8_t>(unit->kind() == 1 ? 2 : 1);
    config.password = unit->password();
    e->device = std::make_unique<CodeUpdateDevice>(config);
    // Runs on the loop thread inside Handle(), after the closing end packet
    // was accepted (its acknowledgement is still to be sent).
    Endpoint* raw = e.get();
    e->device->OnImage([raw](const CodeUpdateImage& image) {
        // Web pages and logo end a transfer; a microcode image is followed
        // by its closing end packet.
        if (image.end_code == codeupdate::kEndWebPages ||
            image.start_page == codeupdate::kLogoFirstPage) {
            raw->completed = true;
        }
    });
    e->device->OnMicrocode([this, unit, raw](const CodeUpdateMicrocode&) {
        raw->completed = true;
        const std::string next = unit->NextFirmware();
        if (log_ && log_->enabled()) {
            log_->Write(Event{unit->address(), "codeupdate", "reboot", "firmware", next, "ok", {}});
        }
        unit->Reboot(reboot_, next);
    });
    endpoints_.push_back(std::move(e));
    return loop_->Watch(
        raw->socket.fd(), [this, raw] { Read(raw); }, error);
}

CodeUpdateDevice* CodeUpdateService::DeviceOf(const Unit* unit) {
    for (auto& e : endpoints_) {
        if (e->unit == unit) {
            return e->device.get();
        }
    }
    return nullptr;
}

void CodeUpdateService::Read(Endpoint* e) {
    std::array<std::uint8_t, 4096> buffer;
    const RecvResult r = e->socket.ReceiveFrom(buffer, std::chrono::milliseconds(0));
    if (r.status != RecvStatus::Datagram) {
        return;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), r.length);
    const auto header = codeupdate::RequestHeader::Decode(datagram);
    const std::string object = header ? "page " + std::to_string(header->page) : "short packet";
    const char* op = header ? CommandName(header->command) : "unknown";
    const std::string value = header ? std::to_string(header->count) : std::string();
    if (!e->unit->Online()) {
        if (log_ && log_->enabled()) {
            log_->Write(Event{e->unit->address(), "codeupdate", op, object, value, "offline", {}});
        }
        return;
    }
    e->device->SetPassword(e->unit->password());
    const std::vector<CodeUpdateOutgoing> replies = e->device->Handle(datagram);
    if (log_ && log_->enabled()) {
        const std::string result = ReplyText(replies);
        log_->Write(Event{e->unit->address(), "codeupdate", op, object, value, result, {}});
    }
    const auto due = e->unit->ReplyDue();
    if (due <= std::chrono::steady_clock::now()) {
        for (const auto& out : replies) {
            e->socket.SendTo(r.from, out.bytes);
        }
    } else if (!replies.empty()) {
        // A slow unit: the replies leave later from the loop.
        loop_->At(due, [e, from = r.from, replies] {
            for (const auto& out : replies) {
                e->socket.SendTo(from, out.bytes);
            }
        });
    }
    if (e->completed || e->device->PacketCount() > kRecordLimit) {
        e->completed = false;
        e->device->ClearRecord();
    }
}

}  // namespace fleetdesk::sim
