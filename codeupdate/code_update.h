// CCodeUpdate: one Code Update transfer at a time against one VardaBox unit,
// in the tool profile or the console profile (chosen at construction; each
// deliverable uses its own; a profile is data, codeupdate::Profile). It asks
// the unit for its model, sends an image in numbered 256-byte pages, each
// acknowledged, closes it with an end packet carrying the page range and a
// checksum, and, for microcode, clears the old idata and closes the transfer.
//
// Threads: a transfer runs on one worker thread and blocks it. Only
// RequestStop()/ClearStop() and the stop token's owner act from another
// thread. Log, progress and hook calls are made on the worker thread.
//
// Stopping: the tool's RequestStop ends a transfer at its next empty receive
// period. A job's stop token (SetStopToken) also ends it: once stopped, every
// receive period counts as empty without waiting and the flash waits end, so
// the transfer returns -91 within one receive period.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "codeupdate/code_update_wire.h"
#include "codeupdate/microcode_image.h"
#include "codeupdate/transfer_plan.h"
#include "common/pacing.h"
#include "common/udp_socket.h"

namespace fleetdesk {

enum class CodeUpdateProfile {
    Tool,     // 3 s receive period, 15 tries, no cycle limit, stop request, "> " lines
    Console,  // 0.5 s receive period, 5 tries, 10 cycles, progress, result codes
};

namespace codeupdate {

class DeviceLink;

// Everything the tool's and the console's use of the protocol differ in, as
// data: one exchange routine sends every request and judges every answer,
// and reads its limits and decisions from here. The bytes on the wire are
// the same in both.
struct Profile {
    // The "> " lines of the tool, else the console's plain texts.
    bool tool_texts = false;
    // How long one receive waits for an answer (scaled by the receive pacing).
    Millis receive_period{500};
    // Requests of one model-query cycle, and receive periods after each page,
    // end packet or resend: 15 (tool) or 5 (console).
    int tries = 5;
    // Receive periods of the clearing packet and of the closing end packet.
    int finish_tries = 15;
    // Cycles (resends) before a wait gives up with "Error: Receive Timeout"
    // (-91); 0 resends without limit until a stop is requested.
    int cycle_limit = 10;
    // A model-query cycle whose last period was silent ends the query.
    bool silent_query_cycle_fails = false;
    // A kind-10 query accepts a TFTP_MODEL reply naming another model.
    bool any_model_for_query = true;
    // An unknown-model refusal is a warning and the query goes on.
    bool unknown_model_accepted = false;
    // A bad-version refusal is followed by the version field sent.
    bool version_note = false;
    // A plain refusal of the closing end packet ends the transfer (else the
    // wait goes on).
    bool closing_nack_fatal = false;
    // The query hooks are called around the model query.
    bool query_hooks = false;
    // Progress is reported, and the flash wait runs in one-second steps.
    bool reports_progress = true;
    // The unit's Code Update port.
    std::uint16_t device_port = kDevicePort;
};

// The tool's profile: 3 s periods, 15 tries, no cycle limit, "> " texts.
const Profile& ToolProfile();
// The console's profile: 0.5 s periods, 5 tries, 10 cycles, progress.
const Profile& ConsoleProfile();
const Profile& ProfileOf(CodeUpdateProfile profile);

// Results of the console's transfers and upload (none has an entry in the
// device library's message table; -94 is not used). The tool profile returns
// the same codes; its callers only look at the sign.
inline constexpr int kErrUploadLoad = -85;  // not encoded microcode, or the loader refused
inline constexpr int kErrTimeout = -91;     // ten cycles without an answer (tool: stopped)
inline constexpr int kErrCreateSocket = -92;
inline constexpr int kErrBindSocket = -93;
inline constexpr int kErrSend = -95;
inline constexpr int kErrReceive = -96;
inline constexpr int kErrWrongLength = -97;
inline constexpr int kErrWrongModel = -98;
inline constexpr int kErrPassword = -99;
inline constexpr int kErrUnknownModel = -100;
inline constexpr int kErrNack = -101;
inline constexpr int kErrUnknownPacket = -102;
inline constexpr int kErrUnknownType = -103;
inline constexpr int kErrBadCrc = -104;
inline constexpr int kErrBadVersion = -105;

// Opens the socket of a console upload (bound to any address and port).
// Returns nullptr and sets `failure` when it cannot.
using TransportFactory = std::function<std::unique_ptr<DatagramTransport>(UdpOpenFailure& failure)>;
using ProgressSink = std::function<void(int percent, int stage)>;

}  // namespace codeupdate

class CCodeUpdate {
  public:
    // `pacing` scales every fixed wait and receive period (production: 1).
    explicit CCodeUpdate(CodeUpdateProfile profile, const Pacing& pacing = Pacing::Production());
    // A profile given as data (a test's own limits).
    explicit CCodeUpdate(const codeupdate::Profile& profile,
                         const Pacing& pacing = Pacing::Production());
    CCodeUpdate(const CCodeUpdate&) = delete;
    CCodeUpdate& operator=(const CCodeUpdate&) = delete;

    const codeupdate::Profile& profile() const { return profile_; }

    // Receive periods may be paced apart from the fixed waits (a benchmark
    // scales the 18-second wait to zero but keeps real receive periods).
    void SetReceivePacing(const Pacing& pacing) { receive_pacing_ = &pacing; }

    void SetDeviceAddress(std::string dotted) { address_ = std::move(dotted); }
    const std::string& DeviceAddress() const { return address_; }
    void SetPassword(std::string password) { password_ = std::move(password); }
    const std::string& Password() const { return password_; }
    // The profile's port (69) unless a test says otherwise.
    void SetDevicePort(std::uint16_t port) { port_ = port; }
    void SetOnePage(bool one_page) { one_page_ = one_page; }
    void SetEncoded(bool encoded) { encoded_ = encoded; }
    bool Encoded() const { return encoded_; }
    void SetVersionFallback(bool set) { fallback_ = set; }
    bool VersionFallback() const { return fallback_; }

    // Tool profile: ends the running upgrade at its next empty receive period.
    void RequestStop() { stop_.store(true); }
    void ClearStop() { stop_.store(false); }
    // The stop token of the job that owns this transfer; set before it runs.
    void SetStopToken(std::stop_token stop) { stop_token_ = std::move(stop); }
    bool StopRequested() const { return stop_.load() || stop_token_.stop_requested(); }

    // Console profile: the current upgrade step (1 to 9) and last percentage.
    int Stage() const { return stage_; }
    int Percent() const { return percent_; }
    void SetStage(int stage) { stage_ = stage; }
    void SetPercent(int percent) { percent_ = percent; }
    // Sets percent and stage, then calls the progress sink (if any).
    void Report(int percent, int stage);

    void SetLogSink(codeupdate::LogSink sink) { log_ = std::move(sink); }
    void SetProgressSink(codeupdate::ProgressSink sink) { progress_ = std::move(sink); }
    // Tool profile: called when the model query starts and after it succeeded.
    void SetQueryHooks(std::function<void()> started, std::function<void()> finished) {
        query_started_ = std::move(started);
        query_finished_ = std::move(finished);
    }
    // Console profile: how Upload opens its socket (default: a UdpSocket).
    void SetTransportFactory(codeupdate::TransportFactory factory) {
        factory_ = std::move(factory);
    }
    // The console's driver checks that the socket layer started; POSIX
    // sockets need no start-up, so this is always true here.
    bool SocketLayerStarted() const { return true; }

    MicrocodeImage& image() { return image_; }
    const MicrocodeImage& image() const { return image_; }

    // The console loader on this object's image, with the encoded flag set on
    // the object; the result is that of MicrocodeImage::LoadConsole.
    int LoadConsole(std::span<const std::uint8_t> bytes, int expected_type);
    // The tool loader; result as MicrocodeImage::LoadTool.
    int LoadTool(const codeupdate::ArchiveMemberReader& reader, int member_index,
                 const std::string& archive_path, int headerless_type);

    // Runs one transfer of `kind` (2, 4, 6, 9, 10) to address:port on the
    // caller's socket. Returns 1, or a negative code of the list above.
    int TransferFile(DatagramTransport& socket, const std::string& device_address, int kind);

    // Console profile: the upload of one image (the caller set the encoded
    // flag, the address and the password). Opens and closes its own socket.
    // Returns 1 or a negative code (-85, -91 to -105).
    int Upload(std::span<const std::uint8_t> image, int kind);

  private:
    enum class Msg;
    struct Received;
    enum class Verdict;
    struct Exchange;

    const char* Text(Msg key) const;
    template <typename... Args>
    void Log(Msg key, Args... args);
    void LogText(const std::string& text);

    Received Receive();
    int Send(std::span<const std::uint8_t> payload);
    // The one send/receive loop of every step of a transfer: sends, waits,
    // judges each answer, resends in cycles and gives up as the profile says.
    // Returns 1 when an answer was accepted, else a negative code.
    int RunExchange(const Exchange& exchange);
    int ModelQuery(int kind);
    // Sends the pages; on success `checksum` is that of the end packet.
    int PageLoop(const codeupdate::TransferPlan& plan, std::span<const std::uint8_t> source,
                 std::uint16_t& checksum);
    int EndPacket(const codeupdate::TransferPlan& plan, std::span<const std::uint8_t> payload);
    int Finish(std::span<const std::uint8_t> end_payload);
    void ReportStagePercent(int x, int d);

    const codeupdate::Profile profile_;
    const Pacing* pacing_;
    const Pacing* receive_pacing_;
    std::string address_;
    std::string password_;
    std::uint16_t port_ = codeupdate::kDevicePort;
    bool one_page_ = false;
    bool encoded_ = false;
    bool fallback_ = false;
    std::atomic<bool> stop_{false};
    std::stop_token stop_token_;
    int stage_ = 1;
    int percent_ = 0;
    int expected_type_ = 0;
    codeupdate::LogSink log_;
    codeupdate::ProgressSink progress_;
    std::function<void()> query_started_;
    std::function<void()> query_finished_;
    codeupdate::TransportFactory factory_;
    MicrocodeImage image_;

    // State of the running transfer.
    Endpoint device_;
    codeupdate::RequestHeader header_;
    std::array<std::uint8_t, codeupdate::kHeaderSize> header_bytes_{};
    codeupdate::DeviceLink* link_ = nullptr;  // set while TransferFile runs
    std::array<std::uint8_t, codeupdate::kReceiveBufferSize> receive_buffer_{};
};

}  // namespace fleetdesk
