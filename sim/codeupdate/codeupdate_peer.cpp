/*
 * Plays the receiving unit of a code update over UDP, so that a sender can be run against it and
 * made to meet chosen faults. The peer's thread receives each datagram, passes it to the device's
 * Handle and sends back whatever that returns. Handle numbers and decodes the datagram, lets
 * Process change the transfer state, then bends the reply as the fault settings ask. A transfer
 * runs as data packets, an END that checks their range, and for microcode a closing END. One mutex
 * guards the device's settings, records and transfer state; hooks run outside it.
 */
#include "sim/codeupdate/codeupdate_peer.h"

#include <algorithm>
#include <cerrno>

#include "codeupdate/microcode_image.h"

namespace fleetdesk::sim {

using namespace codeupdate;

namespace {

// A refusal reason the peer uses for requests it cannot make sense of (a
// wrong payload length, an unknown command): any value other than 1, 4, 6
// and 8 is a plain refusal to the sender.
constexpr std::uint8_t kNackMalformed = 3;

std::array<std::uint8_t, kPasswordSize> PasswordField(const std::string& password) {
    // Going through RequestHeader gives the configured password the same field form as a
    // request's, so Handle can compare whole arrays.
    RequestHeader h;
    h.SetPassword(password);
    return h.password;
}

}  // namespace

// What Process hands back to Handle. The pointers keep the image or microcode alive after the lock
// is released, even if ClearRecord drops the record meanwhile.
struct CodeUpdateDevice::Outcome {
    std::optional<Reply> reply;
    std::shared_ptr<const CodeUpdateImage> image;          // for the image hook
    std::shared_ptr<const CodeUpdateMicrocode> microcode;  // for the microcode hook
};

CodeUpdateDevice::CodeUpdateDevice(CodeUpdatePeerConfig config) : config_(std::move(config)) {}

void CodeUpdateDevice::SetFaults(const CodeUpdateFaults& faults) {
    std::lock_guard lock(mutex_);
    config_.faults = faults;
    // Restarts the count of version refusals only; packet numbers run on, so numbered faults still
    // count from the last ClearRecord.
    version_refusals_ = 0;
}

void CodeUpdateDevice::SetModel(std::uint8_t model) {
    std::lock_guard lock(mutex_);
    config_.model = model;
}

void CodeUpdateDevice::SetPassword(const std::string& password) {
    std::lock_guard lock(mutex_);
    config_.password = password;
}

void CodeUpdateDevice::SetSilent(bool silent) {
    std::lock_guard lock(mutex_);
    config_.faults.silent = silent;
}

std::chrono::milliseconds CodeUpdateDevice::ReplyDelay() const {
    std::lock_guard lock(mutex_);
    return config_.faults.reply_delay;
}

CodeUpdatePeerConfig CodeUpdateDevice::Config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void CodeUpdateDevice::OnImage(std::function<void(const CodeUpdateImage&)> hook) {
    std::lock_guard lock(mutex_);
    on_image_ = std::move(hook);
}

void CodeUpdateDevice::OnMicrocode(std::function<void(const CodeUpdateMicrocode&)> hook) {
    std::lock_guard lock(mutex_);
    on_microcode_ = std::move(hook);
}

std::vector<CodeUpdatePacket> CodeUpdateDevice::Packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<CodeUpdateImage> CodeUpdateDevice::Images() const {
    std::lock_guard lock(mutex_);
    std::vector<CodeUpdateImage> out;
    for (const auto& image : images_) {
        out.push_back(*image);
    }
    return out;
}

std::vector<CodeUpdateMicrocode> CodeUpdateDevice::Microcodes() const {
    std::lock_guard lock(mutex_);
    std::vector<CodeUpdateMicrocode> out;
    for (const auto& m : microcodes_) {
        out.push_back(*m);
    }
    return out;
}

int CodeUpdateDevice::PacketCount() const {
    std::lock_guard lock(mutex_);
    // Counts every datagram handled, also malformed, dropped or unrecorded ones, so it can exceed
    // the size of Packets().
    return received_;
}

// Forgets the transfer as well as the record: pages received so far are lost, and a closing END
// sent next is refused because no accepted image is left. Numbering restarts, so the next datagram
// is number 1 for the faults again.
void CodeUpdateDevice::ClearRecord() {
    std::lock_guard lock(mutex_);
    received_ = 0;
    packets_.clear();
    images_.clear();
    microcodes_.clear();
    pending_.clear();
    last_image_.reset();
    last_idata_.reset();
}

std::vector<CodeUpdateOutgoing> CodeUpdateDevice::Handle(std::span<const std::uint8_t> datagram) {
    CodeUpdatePacket packet;
    std::function<void(const CodeUpdateImage&)> on_image;
    std::function<void(const CodeUpdateMicrocode&)> on_microcode;
    Outcome outcome;
    std::vector<CodeUpdateOutgoing> out;
    {
        std::lock_guard lock(mutex_);
        packet.number = ++received_;
        if (config_.record) {
            packet.raw.assign(datagram.begin(), datagram.end());
        }
        if (const auto h = RequestHeader::Decode(datagram)) {
            packet.well_formed = true;
            packet.command = h->command;
            packet.count = h->count;
            packet.flags = h->flags;
            packet.page = h->page;
            packet.version = h->version;
            packet.password_ok = h->password == PasswordField(config_.password);
            // Relies on Decode having succeeded only for a datagram of at least kHeaderSize bytes;
            // otherwise the range would start past its end.
            packet.payload.assign(datagram.begin() + kHeaderSize, datagram.end());
        }
        const CodeUpdateFaults& f = config_.faults;
        const int n = packet.number;
        // Silent and dropped packets never reach Process, so the unit's state stays as if they had
        // not arrived: a dropped data packet leaves its pages missing at the END.
        if (f.silent) {
            packet.fault = "silent";
        } else if (f.drop.count(n) != 0) {
            packet.fault = "drop";
        } else if (packet.well_formed) {
            outcome = Process(packet);
            if (outcome.reply) {
                // The faults below change only the answer. Process has already acted, so a data
                // packet answered with a forced refusal is still stored. Of these three faults the
                // first that applies wins.
                Reply reply = *outcome.reply;
                if (auto it = f.nack.find(n); it != f.nack.end()) {
                    reply = Reply{TFTP_NACK, it->second, packet.page};
                    packet.fault = "nack";
                } else if (auto c = f.command.find(n); c != f.command.end()) {
                    reply.command = c->second;
                    packet.fault = "command";
                } else if (f.wrong_page.count(n) != 0) {
                    // The sum is cut to 16 bits, so page 65534 is answered as page 2.
                    reply.page = static_cast<std::uint16_t>(packet.page + 4);
                    packet.fault = "wrong_page";
                }
                packet.reply = reply;
                CodeUpdateOutgoing o;
                const auto bytes = reply.Encode();
                o.bytes.assign(bytes.begin(), bytes.end());
                // Unlike the faults above, a wrong length and a strange sender can be combined
                // with them and each other; packet.fault then names the last one applied.
                if (f.wrong_length.count(n) != 0) {
                    o.bytes.push_back(0);
                    packet.fault = "wrong_length";
                }
                if (f.from_stranger.count(n) != 0) {
                    o.from_stranger = true;
                    packet.fault = "from_stranger";
                }
                out.push_back(std::move(o));
            }
        }
        if (config_.record) {
            packets_.push_back(std::move(packet));
        }
        // The hook is copied under the lock, since another thread may replace it before the call.
        if (outcome.image) {
            on_image = on_image_;
        }
        if (outcome.microcode) {
            on_microcode = on_microcode_;
        }
    }
    // Called after the lock is released: a hook may use the device's own methods, which would
    // deadlock on the mutex if it were still held.
    if (on_image) {
        on_image(*outcome.image);
    }
    if (on_microcode) {
        on_microcode(*outcome.microcode);
    }
    return out;
}

// The unit's reaction to one well-formed request. Called with the lock held.
CodeUpdateDevice::Outcome CodeUpdateDevice::Process(CodeUpdatePacket& p) {
    Outcome o;
    const auto nack = [&](std::uint8_t reason) {
        o.reply = Reply{TFTP_NACK, reason, p.page};
        return o;
    };
    const auto ack = [&] {
        o.reply = Reply{TFTP_ACK, config_.model, p.page};
        return o;
    };
    // This comes before the password check, so a wrong password does not spare a request from it.
    // A negative refuse_version refuses the current version every time; with 2, the first two such
    // requests are refused and the third goes on.
    if (p.version == kVersionCurrent &&
        (config_.faults.refuse_version < 0 || version_refusals_ < config_.faults.refuse_version)) {
        ++version_refusals_;
        return nack(kNackVersion);
    }
    if (!p.password_ok) {
        return nack(kNackPassword);
    }
    switch (p.command) {
        case TFTP_MODEL:
            if (config_.faults.model_nack != 0) {
                return nack(config_.faults.model_nack);
            }
            // A model request that gets this far starts a new transfer: pages left from an
            // unfinished one must not mix with the next. The last accepted image stays.
            pending_.clear();
            o.reply = Reply{TFTP_MODEL, config_.model, 0};
            return o;
        case TFTP_DATA: {
            std::size_t expected = static_cast<std::size_t>(p.count) * kPageSize;
            // Only a packet flagged as first and encoded carries the extra bytes: with a count of
            // 2 it must hold two pages plus kEncodedExtra, any other packet exactly two pages.
            if (p.flags == kFlagsFirstEncoded) {
                expected += kEncodedExtra;
            }
            if (p.count == 0 || p.payload.size() != expected) {
                return nack(kNackMalformed);
            }
            // A resent packet replaces its earlier copy. The record keeps its
            // own copy only when recording.
            PendingPages& pages = pending_[p.page];
            pages.count = p.count;
            pages.flags = p.flags;
            if (config_.record) {
                pages.payload = p.payload;
            } else {
                // Leaves p.payload empty, which is harmless here because Handle does not record
                // the packet.
                pages.payload = std::move(p.payload);
            }
            return ack();
        }
        case TFTP_END: {
            const auto end = EndPayload::Decode(p.payload);
            // end_page is exclusive, so equal pages are an empty range that passes this test.
            if (!end || p.payload.size() != kEndPayloadSize || end->end_page < end->start_page) {
                return nack(kNackMalformed);
            }
            if (p.count == kEndClose) {
                // Closes a microcode transfer: it must repeat the range and
                // checksum of the image accepted last.
                if (!last_image_ || last_image_->start_page != end->start_page ||
                    last_image_->end_page != end->end_page ||
                    last_image_->checksum != end->checksum) {
                    return nack(kNackChecksum);
                }
                auto m = std::make_shared<CodeUpdateMicrocode>();
                m->model = config_.model;
                // The IDATA image is optional; without one the microcode's idata keeps its
                // default.
                if (last_idata_) {
                    m->idata = *last_idata_;
                }
                m->microcode = *last_image_;
                if (config_.record) {
                    microcodes_.push_back(m);
                }
                o.microcode = std::move(m);
                // An IDATA image belongs to one microcode only; the next close must not pick it up
                // again.
                last_idata_.reset();
                return ack();
            }
            // Rebuild the stream of the range from the pages received; it
            // must be contiguous from the start page to the end page.
            auto made = std::make_shared<CodeUpdateImage>();
            CodeUpdateImage& image = *made;
            image.end_code = p.count;
            image.start_page = end->start_page;
            image.end_page = end->end_page;
            image.checksum = end->checksum;
            // The first pass only adds up sizes, so the stream is allocated once.
            std::size_t total = 0;
            for (auto it = pending_.lower_bound(end->start_page);
                 it != pending_.end() && it->first < end->end_page; ++it) {
                total += it->second.payload.size();
            }
            image.stream.reserve(total);
            // next is the page the following packet must start at. For range 16 to 32, packets at
            // 16 and 24 of 8 pages each take it to 24, then 32. If the one at 24 is missing, it
            // stays 24 and the END is refused.
            std::uint32_t next = end->start_page;
            for (auto it = pending_.lower_bound(end->start_page);
                 it != pending_.end() && it->first < end->end_page; ++it) {
                if (it->first != next) {
                    // The refusals here keep pending_, so the sender can resend the missing pages
                    // and repeat the END.
                    return nack(kNackChecksum);
                }
                if (it->first == end->start_page) {
                    image.encoded = it->second.flags == kFlagsFirstEncoded;
                }
                image.stream.insert(image.stream.end(), it->second.payload.begin(),
                                    it->second.payload.end());
                next = it->first + it->second.count;
            }
            // Catches a missing tail, and also a last packet that reaches beyond the end page.
            if (next != end->end_page) {
                return nack(kNackChecksum);
            }
            // The checksum covers whole pages only. An encoded stream is kEncodedExtra bytes
            // longer, and that many bytes at its end stay outside it. The size test must come
            // first, because first() may not ask for more than the stream holds.
            const std::size_t crc_bytes =
                static_cast<std::size_t>(end->end_page - end->start_page) * kPageSize;
            if (image.stream.size() < crc_bytes ||
                CodeUpdateCrc16(std::span(image.stream).first(crc_bytes)) != end->checksum) {
                return nack(kNackChecksum);
            }
            pending_.clear();
            // Told apart by its page range alone. It also becomes the last image below, until
            // another is accepted.
            if (image.start_page == kIdataFirstPage && image.end_page == kIdataEndPage) {
                last_idata_ = made;
            }
            // The last image, the record and the outcome share one object, which none of them
            // changes afterwards.
            last_image_ = made;
            if (config_.record) {
                images_.push_back(made);
            }
            o.image = std::move(made);
            return ack();
        }
        default:
            return nack(kNackMalformed);
    }
}

CodeUpdatePeer::CodeUpdatePeer(CodeUpdatePeerConfig config) : device_(std::move(config)) {}

CodeUpdatePeer::~CodeUpdatePeer() {
    // The thread must be joined before the members it uses go away; destroying a joinable
    // std::thread ends the program.
    Stop();
}

// Returns 1 once the thread runs, or a negative error. A running peer is stopped first, so this
// also restarts it on another address.
int CodeUpdatePeer::Start(const std::string& address, std::uint16_t port) {
    Stop();
    const auto local = Endpoint::Parse(address, port);
    if (!local) {
        return -EINVAL;
    }
    int rc = socket_.Open(*local);
    if (rc < 0) {
        return rc;
    }
    // Read back from the socket, so that port 0 shows up as the port the system picked.
    local_ = *socket_.LocalEndpoint();
    std::string stranger = device_.Config().stranger_address;
    if (stranger.empty()) {
        // The default must differ from the peer's own address, or the reply would not look like a
        // stranger's.
        stranger = address == "127.0.0.1" ? "127.0.0.254" : "127.0.0.1";
    }
    // The stranger socket is best effort: without it, replies meant to come
    // from elsewhere are simply not sent (the sender sees silence either way).
    if (const auto s = Endpoint::Parse(stranger, 0)) {
        stranger_.Open(*s);
    }
    // Both flags are set before the thread starts: Stop left stop_ true, which would end Loop at
    // once, and a later store to running_ could hide that Loop had already failed.
    stop_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { Loop(); });
    return 1;
}

void CodeUpdatePeer::Stop() {
    stop_.store(true);
    // Joins before closing, as Loop still uses the sockets. Must not be called from a hook: hooks
    // run on this thread, which cannot join itself.
    if (thread_.joinable()) {
        thread_.join();
    }
    socket_.Close();
    stranger_.Close();
    running_.store(false);
}

void CodeUpdatePeer::Loop() {
    // Large enough for any UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_.load()) {
        // The short timeout lets the loop notice stop_ within about 20 ms when nothing arrives.
        const RecvResult r = socket_.ReceiveFrom(buffer, std::chrono::milliseconds(20));
        if (r.status == RecvStatus::Error) {
            break;
        }
        if (r.status != RecvStatus::Datagram) {
            continue;
        }
        const auto replies = device_.Handle(std::span(buffer).first(r.length));
        // The delay is read after Handle, so a change made by a hook already applies to this
        // reply. Sleeping also holds up the datagrams that arrive meanwhile.
        if (const auto delay = device_.ReplyDelay(); delay.count() > 0 && !replies.empty()) {
            std::this_thread::sleep_for(delay);
        }
        for (const auto& o : replies) {
            if (o.from_stranger) {
                if (stranger_.IsOpen()) {
                    stranger_.SendTo(r.from, o.bytes);
                }
            } else {
                socket_.SendTo(r.from, o.bytes);
            }
        }
    }
    // Also reached after a receive error, so running_ turns false without a Stop; the thread still
    // has to be joined by one.
    running_.store(false);
}

}  // namespace fleetdesk::sim
