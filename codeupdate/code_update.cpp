#include "codeupdate/code_update.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "codeupdate/device_link.h"

namespace fleetdesk {

using namespace codeupdate;

// Message keys of the protocol; the texts differ per profile.
enum class CCodeUpdate::Msg {
    GettingModel,
    SendFailed,
    ReceiveFailed,
    WrongModelReplyLength,
    WrongModelFile,
    WrongSetPassword,
    UnknownModel,
    ModelNack,
    UnknownPacket,
    ModelReceiveTimeout,
    ReceiveTimeoutFatal,
    SendingPages,
    WrongPageReplyLength,
    BadCrc,
    BadVersion,
    VersionIs,
    PageNack,
    UnexpectedCommand,
    AckOfWrongPage,
    UnknownFileType,
    PageReceiveTimeout,
    FinishReceiveTimeout,
    FinishingMicrocode,
    ClearingSendFailed,
    FileSendFailed,
    FileTransferred,
    BadAddress,
    PastEnd,
    PageSendFailed,
};

// The outcome of one receive period.
struct CCodeUpdate::Received {
    enum class Kind { Datagram, Silent, Error } kind = Kind::Silent;
    std::size_t length = 0;
    Reply reply;
};

namespace {

struct MsgText {
    const char* tool;
    const char* console;
};

// Indexed by CCodeUpdate::Msg. Texts are the system's own, typos included.
constexpr std::array<MsgText, 29> kTexts = {{
    {"> Getting %s model...\n", "Getting Varda box model\n"},
    {"> transferFile sendto error\n", "transferFile sendto error\n"},
    {"> receiveCommand error!\n", "receiveCommand error!\n"},
    {"> Wrong receive length from Code Update wanted %d, got %d\n",
     "Wrong receive length from Code Update wanted %d, got %d\n"},
    {"> Error! Trying to update the microcode using incorrect vardaBox model update file\n",
     "Trying to update the microcode using incorrect vardaBox model update file\n"},
    {"> You entered the wrong Set Password\n", "You entered the wrong Set Password\n"},
    {"> Updating to an unknown vardaBox model\n", "Updating to an unknown vardaBox model\n"},
    {"> Received an NACK\n", "Received an NACK\n"},
    {"> Received an unknown packet: %d\n", "Received an unknown packet: %d\n"},
    {"> recv timout\n", "Receive Timeout (retry %d)\n"},
    {"", "Error: Receive Timeout !!!\n"},
    {"> Sending Code Update pages %d to %d\n", "Sending Code Update pages %d to %d\n"},
    {"> Wrong receive length from Code Update Packet %d wanted %d, got %d\n",
     "Wrong receive length from Code Update Packet %d wanted %d, got %d\n"},
    {"> Received bad CRC, exiting\n", "Received bad CRC, exiting\n"},
    {"> Received bad version, exiting\n", "Received bad version, exiting\n"},
    {"version is %x", ""},
    {"> Received a NACK from packet %d\n", "Received a NACK from packet %d\n"},
    {"> Did not get the correct command expected TFTP_ACK(%d), got %d\n",
     "Did not get the correct command expected TFTP_ACK(%d), got %d\n"},
    {"> Received ACK from wrong packet. Wanted packet %d, got packet %d\n",
     "Received ACK from wrong packet. Wanted packet %d, got packet %d\n"},
    {"> Unkhown file type", "Unknown file type\n"},
    {"> recv timeout\n", "recv timeout ( retry %d )\n"},
    {"> recv timeout..**\n", "recv timeout..** ( retry %d )\n"},
    {"> Finishing transfering microcode\n", "Finishing transfering microcode\n"},
    {"> clearing old idata: sendto error\n", "clearing old idata: sendto error\n"},
    {"", "transferFile sendto error"},
    {"> File Transfered (End transferFile)\n", "File Transfered\n"},
    // Refusals made before anything is sent: an address that is not dotted
    // IPv4, and an image whose pages would be read past its buffer.
    {"> Invalid device address: %s\n", "Invalid device address: %s\n"},
    {"> Wrong File size, the pages to send would run past the image (start 0x%x, length %u)\n",
     "Wrong File size, the pages to send would run past the image (start 0x%x, length %u)\n"},
    // A failed send of a data packet: silent in the tool.
    {"", "transferFile sendto error\n"},
}};

constexpr Millis kFlashWait{18000};
constexpr Millis kFlashStep{1000};
constexpr int kFlashSteps = 18;

Profile MakeToolProfile() {
    Profile p;
    p.tool_texts = true;
    p.receive_period = Millis(3000);
    p.tries = 15;
    p.finish_tries = 15;
    p.cycle_limit = 0;
    p.silent_query_cycle_fails = true;
    p.any_model_for_query = false;
    p.unknown_model_accepted = true;
    p.version_note = true;
    p.closing_nack_fatal = true;
    p.query_hooks = true;
    p.reports_progress = false;
    return p;
}

Profile MakeConsoleProfile() {
    Profile p;
    p.tool_texts = false;
    p.receive_period = Millis(500);
    p.tries = 5;
    p.finish_tries = 15;
    p.cycle_limit = 10;
    p.silent_query_cycle_fails = false;
    p.any_model_for_query = true;
    p.unknown_model_accepted = false;
    p.version_note = false;
    p.closing_nack_fatal = false;
    p.query_hooks = false;
    p.reports_progress = true;
    return p;
}

}  // namespace

namespace codeupdate {

const Profile& ToolProfile() {
    static const Profile profile = MakeToolProfile();
    return profile;
}

const Profile& ConsoleProfile() {
    static const Profile profile = MakeConsoleProfile();
    return profile;
}

const Profile& ProfileOf(CodeUpdateProfile profile) {
    return profile == CodeUpdateProfile::Tool ? ToolProfile() : ConsoleProfile();
}

}  // namespace codeupdate

// How an exchange takes one answer.
enum class CCodeUpdate::Verdict {
    Accept,   // the step is done
    Fail,     // the transfer ends with the code given
    Wait,     // not the answer looked for: the next receive period
    Restart,  // a new cycle at once, not counted (the version fallback)
};

// One step of a transfer as data for RunExchange: what goes out, how often
// it is sent per cycle and how many periods follow each send, and how an
// answer is judged. The header is encoded afresh for every send, so a judge
// that changes it (the version fallback) changes the next request.
struct CCodeUpdate::Exchange {
    std::span<const std::uint8_t> payload;  // after the header
    int sends_per_cycle = 1;                // the model query sends before each period
    int periods_per_send = 1;
    Msg send_failed;   // logged when a send fails (an empty text is no line)
    Msg silent_cycle;  // logged with the cycle number after a cycle that ended silent
    bool silent_cycle_fails = false;
    std::function<void()> before_send;  // called before every send, resends too
    std::function<int()> after_send;    // negative: the transfer ends with that code
    // Judges a datagram of the device; `code` is the result of a Fail.
    std::function<Verdict(const Received& answer, int& code)> judge;
};

CCodeUpdate::CCodeUpdate(CodeUpdateProfile profile, const Pacing& pacing)
    : CCodeUpdate(ProfileOf(profile), pacing) {}

CCodeUpdate::CCodeUpdate(const Profile& profile, const Pacing& pacing)
    : profile_(profile), pacing_(&pacing), receive_pacing_(&pacing), port_(profile.device_port) {
    factory_ = [](UdpOpenFailure& failure) -> std::unique_ptr<DatagramTransport> {
        auto socket = std::make_unique<UdpSocket>();
        if (socket->Open(Endpoint{}, UdpOptions{}, &failure) < 0) {
            return nullptr;
        }
        return socket;
    };
}

const char* CCodeUpdate::Text(Msg key) const {
    const MsgText& t = kTexts.at(static_cast<std::size_t>(key));
    return profile_.tool_texts ? t.tool : t.console;
}

void CCodeUpdate::LogText(const std::string& text) {
    if (log_ && !text.empty()) {
        log_(text);
    }
}

template <typename... Args>
void CCodeUpdate::Log(Msg key, Args... args) {
    // Every packet logs a line; without a sink nothing is formatted.
    const char* fmt = Text(key);
    if (!log_ || *fmt == '\0') {
        return;
    }
    if constexpr (sizeof...(Args) == 0) {
        LogText(fmt);
    } else {
        char text[512];
        std::snprintf(text, sizeof text, fmt, args...);
        LogText(text);
    }
}

void CCodeUpdate::Report(int percent, int stage) {
    percent_ = percent;
    stage_ = stage;
    if (progress_) {
        progress_(percent, stage);
    }
}

int CCodeUpdate::LoadConsole(std::span<const std::uint8_t> bytes, int expected_type) {
    expected_type_ = expected_type;
    return image_.LoadConsole(bytes, expected_type, encoded_, log_);
}

int CCodeUpdate::LoadTool(const ArchiveMemberReader& reader, int member_index,
                          const std::string& archive_path, int headerless_type) {
    return image_.LoadTool(reader, member_index, archive_path, encoded_, headerless_type, log_);
}

// One receive period: only datagrams from the device's address count;
// anything else is dropped without ending the period.
CCodeUpdate::Received CCodeUpdate::Receive() {
    // However short FLEETDESK_TIME_SCALE makes the period, it stays long
    // enough for an answer over a real link, as the SNMP time-out does.
    constexpr Millis kShortestPeriod{20};
    const auto period = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(receive_pacing_->Scaled(profile_.receive_period), kShortestPeriod));
    const auto deadline = std::chrono::steady_clock::now() + period;
    // Only the bytes of the datagram received are read: the 2 KiB buffer is
    // kept between periods instead of being cleared for every one.
    const std::span<std::uint8_t> buffer(receive_buffer_);
    Received out;
    if (stop_token_.stop_requested()) {
        out.kind = Received::Kind::Silent;  // a stopped job waits for nothing
        return out;
    }
    // The whole period for the first wait (the link keeps that time-out set
    // from one period to the next), what is left of it after a stranger.
    std::chrono::microseconds left = period;
    for (;;) {
        const RecvResult r = link_->Receive(buffer, left);
        if (r.status == RecvStatus::Error) {
            out.kind = Received::Kind::Error;
            return out;
        }
        if (r.status == RecvStatus::TimedOut) {
            out.kind = Received::Kind::Silent;
            return out;
        }
        if (r.from.address != device_.address) {
            // A stranger's datagram does not end the period.
            left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            continue;
        }
        out.kind = Received::Kind::Datagram;
        out.length = r.length;
        if (const auto reply = Reply::Decode(buffer.first(r.length))) {
            out.reply = *reply;
        }
        return out;
    }
}

int CCodeUpdate::Send(std::span<const std::uint8_t> payload) {
    // Header and payload leave as one datagram without being copied together.
    header_.Encode(header_bytes_);
    const int sent = link_->Send(device_, header_bytes_, payload);
    return sent == static_cast<int>(kHeaderSize + payload.size()) ? 1 : -1;
}

int CCodeUpdate::RunExchange(const Exchange& x) {
    int cycles = 0;
    for (;;) {
        bool last_silent = false;
        bool restart = false;
        for (int send = 0; send < x.sends_per_cycle && !restart; ++send) {
            if (x.before_send) {
                x.before_send();
            }
            if (Send(x.payload) < 0) {
                Log(x.send_failed);
                return kErrSend;
            }
            if (x.after_send) {
                if (const int rc = x.after_send(); rc < 0) {
                    return rc;
                }
            }
            for (int period = 0; period < x.periods_per_send && !restart; ++period) {
                const Received r = Receive();
                if (r.kind == Received::Kind::Error) {
                    Log(Msg::ReceiveFailed);
                    return kErrReceive;
                }
                if (r.kind == Received::Kind::Silent) {
                    last_silent = true;
                    if (StopRequested()) {
                        return kErrTimeout;
                    }
                    continue;
                }
                last_silent = false;
                int code = kErrNack;
                switch (x.judge(r, code)) {
                    case Verdict::Accept:
                        return 1;
                    case Verdict::Fail:
                        return code;
                    case Verdict::Wait:
                        break;
                    case Verdict::Restart:
                        restart = true;
                        break;
                }
            }
        }
        if (restart) {
            continue;
        }
        if (last_silent && x.silent_cycle_fails) {
            Log(x.silent_cycle);
            return kErrTimeout;
        }
        ++cycles;
        if (last_silent) {
            Log(x.silent_cycle, cycles);
        }
        if (profile_.cycle_limit > 0 && cycles >= profile_.cycle_limit) {
            Log(Msg::ReceiveTimeoutFatal);
            return kErrTimeout;
        }
    }
}

int CCodeUpdate::TransferFile(DatagramTransport& socket, const std::string& device_address,
                              int kind) {
    // Every send and receive of this transfer goes through `link`.
    DeviceLink link(socket);
    struct LinkInUse {
        DeviceLink*& slot;
        ~LinkInUse() { slot = nullptr; }
    } in_use{link_ = &link};
    const auto device = Endpoint::Parse(device_address, port_);
    if (!device) {
        Log(Msg::BadAddress, device_address.c_str());
        return kErrSend;
    }
    device_ = *device;
    header_ = RequestHeader{};
    header_.SetPassword(password_);
    header_.version = fallback_ ? kVersionFallback : kVersionCurrent;

    const auto plan = PlanTransfer(kind, image_);
    if (!plan) {
        Log(Msg::UnknownFileType);
        return kErrUnknownType;
    }
    if (!plan->fits) {
        Log(Msg::PastEnd, image_.min_hex_address(), image_.length());
        return kErrUnknownType;
    }
    if (plan->model_query) {
        const int rc = ModelQuery(kind);
        if (rc < 0) {
            return rc;
        }
        if (kind == static_cast<int>(TransferKind::ModelQuery)) {
            return 1;
        }
    }
    const std::span<const std::uint8_t> source =
        plan->from_idata ? image_.idata() : image_.buffer();
    std::uint16_t checksum = 0;
    int rc = PageLoop(*plan, source, checksum);
    if (rc < 0) {
        return rc;
    }
    std::array<std::uint8_t, kEndPayloadSize> end_payload{};
    const EndPayload end{plan->start_page, plan->end_page, checksum};
    end.Encode(end_payload);
    rc = EndPacket(*plan, end_payload);
    if (rc < 0) {
        return rc;
    }
    if (kind == static_cast<int>(TransferKind::Microcode)) {
        rc = Finish(end_payload);
        if (rc < 0) {
            return rc;
        }
    }
    if (kind != static_cast<int>(TransferKind::Idata)) {
        Log(Msg::FileTransferred);
    }
    return 1;
}

int CCodeUpdate::ModelQuery(int kind) {
    Log(Msg::GettingModel, "vardaBox");
    if (profile_.query_hooks && query_started_) {
        query_started_();
    }
    header_.command = TFTP_MODEL;
    header_.count = 0;
    header_.flags = 0;
    header_.page = 0;
    const bool kind9 = kind == static_cast<int>(TransferKind::Idata);
    bool succeeded = false;

    Exchange x;
    // Every try is a request of its own, answered within one period.
    x.sends_per_cycle = profile_.tries;
    x.periods_per_send = 1;
    x.send_failed = Msg::SendFailed;
    x.silent_cycle = Msg::ModelReceiveTimeout;
    x.silent_cycle_fails = profile_.silent_query_cycle_fails;
    x.judge = [&](const Received& r, int& code) {
        if (r.length != kReplySize) {
            Log(Msg::WrongModelReplyLength, static_cast<int>(kReplySize),
                static_cast<int>(r.length));
            code = kErrWrongLength;
            return Verdict::Fail;
        }
        switch (r.reply.command) {
            case TFTP_MODEL:
                if (r.reply.detail == image_.model() || (profile_.any_model_for_query && !kind9)) {
                    succeeded = true;
                    return Verdict::Accept;
                }
                Log(Msg::WrongModelFile);
                code = kErrWrongModel;
                return Verdict::Fail;
            case TFTP_ACK:
                if (r.reply.detail == image_.model()) {
                    succeeded = true;
                    return Verdict::Accept;
                }
                return Verdict::Wait;
            case TFTP_NACK:
                if (r.reply.detail == kNackPassword) {
                    Log(Msg::WrongSetPassword);
                    code = kErrPassword;
                    return Verdict::Fail;
                }
                if (r.reply.detail == kNackUnknownModel) {
                    Log(Msg::UnknownModel);
                    if (profile_.unknown_model_accepted) {
                        succeeded = true;
                        return Verdict::Accept;
                    }
                    code = kErrUnknownModel;
                    return Verdict::Fail;
                }
                if (fallback_) {
                    Log(Msg::ModelNack);
                    code = kErrNack;
                    return Verdict::Fail;
                }
                // An older unit refuses the current protocol version: fall
                // back and ask again (not counted as a cycle).
                fallback_ = true;
                header_.version = kVersionFallback;
                if (!kind9) {
                    succeeded = true;
                    return Verdict::Accept;
                }
                return Verdict::Restart;
            default:
                Log(Msg::UnknownPacket, static_cast<int>(r.reply.command));
                code = kErrUnknownPacket;
                return Verdict::Fail;
        }
    };
    const int rc = RunExchange(x);
    if (succeeded && profile_.query_hooks && query_finished_) {
        query_finished_();
    }
    return rc;
}

void CCodeUpdate::ReportStagePercent(int x, int d) {
    int percent = 0;
    switch (stage_) {
        case 6:
            percent = x * 16 / d + 33;
            break;
        case 7:
            percent = x * 14 / d;
            break;
        case 8:
            percent = x * 29 / d + 70;
            break;
        case 9:
            percent = 99;
            break;
        default:
            percent = 0;
            break;
    }
    Report(percent, stage_);
}

int CCodeUpdate::PageLoop(const TransferPlan& plan, std::span<const std::uint8_t> source,
                          std::uint16_t& checksum) {
    header_.command = TFTP_DATA;
    std::uint16_t page = plan.start_page;
    std::size_t offset = 0;
    int packets = 0;
    std::size_t extra = plan.extra;
    std::uint8_t flags = plan.extra > 0 ? kFlagsFirstEncoded : 0x00;
    bool first_sending = true;
    const std::size_t base = image_.min_hex_address();
    int count = 0;
    // The end packet's checksum covers (end page - start page) x 256 bytes
    // from nMinHexAddress: the pages sent, without the last 8 bytes when the
    // first packet carried 8 extra. Each packet's share is added right after
    // its first sending, while the unit is still answering, so the checksum
    // costs no time of its own; a resend adds nothing.
    const std::size_t crc_bytes =
        static_cast<std::size_t>(plan.end_page - plan.start_page) * kPageSize;
    std::size_t crc_done = 0;
    CodeUpdateCrc16Stream crc;
    const auto add_to_checksum = [&](std::size_t upto) {
        upto = std::min(upto, crc_bytes);
        if (upto > crc_done) {
            crc.Add(source.subspan(base + crc_done, upto - crc_done));
            crc_done = upto;
        }
    };

    Exchange x;
    x.periods_per_send = profile_.tries;
    x.send_failed = Msg::PageSendFailed;
    x.silent_cycle = Msg::PageReceiveTimeout;
    x.before_send = [&] { Log(Msg::SendingPages, static_cast<int>(page), page + count - 1); };
    x.after_send = [&] {
        add_to_checksum(offset + count * kPageSize + extra);
        if (flags == kFlagsFirstEncoded) {
            // The unit erases its flash before it acknowledges the first
            // packet of an encoded image.
            if (!profile_.reports_progress) {
                pacing_->SleepUnless(stop_, kFlashWait);
            } else {
                for (int step = 0; step < kFlashSteps; ++step) {
                    // A wait scaled to nothing is no wait: no timed wait is
                    // set up only to return at once.
                    const bool waits = pacing_->Scaled(kFlashStep).count() > 0;
                    if (stop_token_.stop_requested() ||
                        (waits && !pacing_->Sleep(kFlashStep, stop_token_))) {
                        return kErrTimeout;
                    }
                    if (first_sending) {
                        Report(15 + step, stage_);
                    }
                }
            }
        }
        first_sending = false;
        if (profile_.reports_progress) {
            ReportStagePercent(page - plan.start_page, plan.end_page - plan.start_page);
        }
        return 1;
    };
    x.judge = [&](const Received& r, int& code) {
        if (r.length != kReplySize) {
            Log(Msg::WrongPageReplyLength, static_cast<int>(page), static_cast<int>(kReplySize),
                static_cast<int>(r.length));
            return Verdict::Wait;
        }
        if (r.reply.command == TFTP_NACK) {
            switch (r.reply.detail) {
                case kNackPassword:
                    Log(Msg::WrongSetPassword);
                    code = kErrPassword;
                    return Verdict::Fail;
                case kNackChecksum:
                    Log(Msg::BadCrc);
                    code = kErrBadCrc;
                    return Verdict::Fail;
                case kNackVersion:
                    Log(Msg::BadVersion);
                    if (profile_.version_note) {
                        Log(Msg::VersionIs, static_cast<unsigned>(header_.version));
                    }
                    code = kErrBadVersion;
                    return Verdict::Fail;
                default:
                    Log(Msg::PageNack, static_cast<int>(r.reply.page));
                    return Verdict::Wait;
            }
        }
        if (r.reply.command != TFTP_ACK) {
            Log(Msg::UnexpectedCommand, static_cast<int>(TFTP_ACK),
                static_cast<int>(r.reply.command));
            return Verdict::Wait;
        }
        if (r.reply.page != page) {
            Log(Msg::AckOfWrongPage, static_cast<int>(page), static_cast<int>(r.reply.page));
            return Verdict::Wait;
        }
        return Verdict::Accept;
    };
    while (page < plan.end_page) {
        const int remaining = plan.end_page - page;
        count = one_page_ ? 1 : std::min(4, remaining);
        header_.count = static_cast<std::uint8_t>(count);
        header_.flags = flags;
        header_.page = page;
        // PlanTransfer checked that the whole range lies inside the source.
        x.payload = source.subspan(base + offset, count * kPageSize + extra);
        if (const int rc = RunExchange(x); rc < 0) {
            return rc;
        }
        page = static_cast<std::uint16_t>(page + count);
        offset += count * kPageSize + extra;
        ++packets;
        if (plan.extra > 0) {
            extra = 0;
            flags = (one_page_ && packets <= 3) ? kFlagsEncoded : 0x00;
        }
    }
    header_.flags = flags;
    checksum = crc.Value();
    return 1;
}

int CCodeUpdate::EndPacket(const TransferPlan& plan, std::span<const std::uint8_t> payload) {
    header_.command = TFTP_END;
    header_.count = plan.end_code;
    header_.page = 0;
    if (plan.extra > 0) {
        header_.flags = kFlagsEncoded;
    }
    Exchange x;
    x.payload = payload;
    x.periods_per_send = profile_.tries;
    x.send_failed = Msg::FileSendFailed;
    x.silent_cycle = Msg::FinishReceiveTimeout;
    x.judge = [&](const Received& r, int& code) {
        if (r.length != kReplySize) {
            Log(Msg::WrongPageReplyLength, 0, static_cast<int>(kReplySize),
                static_cast<int>(r.length));
            code = kErrWrongLength;
            return Verdict::Fail;
        }
        if (r.reply.command == TFTP_NACK) {
            if (r.reply.detail == kNackChecksum) {
                Log(Msg::BadCrc);
                code = kErrBadCrc;
                return Verdict::Fail;
            }
            Log(Msg::PageNack, static_cast<int>(r.reply.page));
            code = kErrNack;
            return Verdict::Fail;
        }
        return Verdict::Accept;
    };
    return RunExchange(x);
}

int CCodeUpdate::Finish(std::span<const std::uint8_t> end_payload) {
    Log(Msg::FinishingMicrocode);
    // Clearing packet: one page of zeros at page 1829, flags as the end
    // packet left them.
    header_.command = TFTP_DATA;
    header_.count = 1;
    header_.page = kClearingPage;
    const std::array<std::uint8_t, kPageSize> zeros{};
    Exchange clearing;
    clearing.payload = zeros;
    clearing.periods_per_send = profile_.finish_tries;
    clearing.send_failed = Msg::ClearingSendFailed;
    clearing.silent_cycle = Msg::PageReceiveTimeout;
    clearing.judge = [&](const Received& r, int& code) {
        if (r.length != kReplySize) {
            Log(Msg::WrongPageReplyLength, static_cast<int>(kClearingPage),
                static_cast<int>(kReplySize), static_cast<int>(r.length));
            code = kErrWrongLength;
            return Verdict::Fail;
        }
        return r.reply.command == TFTP_ACK ? Verdict::Accept : Verdict::Wait;
    };
    if (const int rc = RunExchange(clearing); rc < 0) {
        return rc;
    }
    // Closing end packet: end code 9 with the microcode's range and checksum.
    header_.command = TFTP_END;
    header_.count = kEndClose;
    header_.page = 0;
    if (image_.encoded()) {
        header_.flags = kFlagsEncoded;
    }
    Exchange closing;
    closing.payload = end_payload;
    closing.periods_per_send = profile_.finish_tries;
    closing.send_failed = Msg::FileSendFailed;
    closing.silent_cycle = Msg::PageReceiveTimeout;
    closing.judge = [&](const Received& r, int& code) {
        if (r.length != kReplySize) {
            Log(Msg::WrongPageReplyLength, 0, static_cast<int>(kReplySize),
                static_cast<int>(r.length));
            code = kErrWrongLength;
            return Verdict::Fail;
        }
        if (r.reply.command == TFTP_NACK) {
            if (r.reply.detail == kNackChecksum) {
                Log(Msg::BadCrc);
                code = kErrBadCrc;
                return Verdict::Fail;
            }
            Log(Msg::PageNack, static_cast<int>(r.reply.page));
            if (profile_.closing_nack_fatal) {
                code = kErrNack;
                return Verdict::Fail;
            }
            return Verdict::Wait;
        }
        return Verdict::Accept;
    };
    return RunExchange(closing);
}

int CCodeUpdate::Upload(std::span<const std::uint8_t> image, int kind) {
    expected_type_ = kind;
    UdpOpenFailure failure = UdpOpenFailure::None;
    std::unique_ptr<DatagramTransport> socket = factory_ ? factory_(failure) : nullptr;
    if (!socket) {
        if (failure == UdpOpenFailure::Bind) {
            LogText("Bind socket failed !!!\n");
            return kErrBindSocket;
        }
        LogText("Create socket failed !!!\n");
        return kErrCreateSocket;
    }
    // The socket closes with `socket` on every path below.
    if (!encoded_ && kind == kTypeMicrocode) {
        LogText("Not support Hex file format\n");
        return kErrUploadLoad;
    }
    if (image_.LoadConsole(image, kind, encoded_, log_) < 0) {
        return kErrUploadLoad;
    }
    int rc = 0;
    if (kind == kTypeMicrocode) {
        rc = TransferFile(*socket, address_, static_cast<int>(TransferKind::Idata));
        if (rc < 0) {
            return rc;
        }
        Report(33, 6);
    } else {
        fallback_ = false;
        rc = TransferFile(*socket, address_, static_cast<int>(TransferKind::ModelQuery));
        if (rc < 0) {
            return rc;
        }
    }
    rc = TransferFile(*socket, address_, kind);
    return rc < 0 ? rc : 1;
}

}  // namespace fleetdesk
