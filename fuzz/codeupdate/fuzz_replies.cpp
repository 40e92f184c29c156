// The sender's handling of replies: a scripted transport feeds datagrams cut
// from the input (some from a stranger, some silent periods) to a transfer
// of either profile; and the device peer handles the same bytes as requests.
// A transfer ends with 1 or one of its documented codes, and never succeeds
// on replies that all came from another address than the unit's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codeupdate/code_update.h"
#include "sim/codeupdate/codeupdate_peer.h"

namespace {

using namespace fleetdesk;

class Script : public DatagramTransport {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int SendTo(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        return ++sends_ > 5000 ? -1 : static_cast<int>(bytes.size());
    }
    RecvResult ReceiveFrom(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        RecvResult r;
        if (pos_ + 2 > size_) {
            r.status = RecvStatus::Error;  // ends the transfer when the input runs out
            return r;
        }
        const std::uint8_t control = data_[pos_++];
        std::size_t length = data_[pos_++] % 40;
        if ((control & 3) == 0) {
            return r;  // a silent period
        }
        length = std::min(length, size_ - pos_);
        r.status = RecvStatus::Datagram;
        r.from = (control & 4) != 0 ? Endpoint{0x0A000002, 69} : Endpoint{0x0A000001, 69};
        from_unit_ = from_unit_ || (control & 4) == 0;
        r.length = std::min(length, buffer.size());
        std::copy_n(data_ + pos_, r.length, buffer.begin());
        pos_ += length;
        return r;
    }

    bool heard_unit() const { return from_unit_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 1;
    int sends_ = 0;
    bool from_unit_ = false;
};

std::vector<std::uint8_t> Microcode() {
    std::vector<std::uint8_t> data(3000 + codeupdate::kIdataSize, 0x33);
    std::vector<std::uint8_t> file(12);
    file[0] = 0x41;
    file[1] = 0x12;
    codeupdate::PutLe16(&file[10], CodeUpdateCrc16(std::span(data).first(3000)));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> file = Microcode();
    static const Pacing no_wait(0);
    if (size < 1) {
        return 0;
    }
    const auto profile = (data[0] & 1) != 0 ? CodeUpdateProfile::Tool : CodeUpdateProfile::Console;
    const int kinds[] = {2, 9, 10, 4, 6, 2, 9, 10};
    CCodeUpdate cu(profile, no_wait);
    cu.SetEncoded(true);
    cu.SetOnePage((data[0] & 2) != 0);
    cu.SetPassword("fuzz");
    if (cu.LoadConsole(file, 2) > 0) {
        Script script(data, size);
        const int rc = cu.TransferFile(script, "10.0.0.1", kinds[(data[0] >> 2) & 7]);
        const bool documented =
            rc == 1 || rc == codeupdate::kErrUploadLoad ||
            (rc <= codeupdate::kErrTimeout && rc >= codeupdate::kErrBadVersion && rc != -94);
        if (!documented || (rc == 1 && !script.heard_unit())) {
            __builtin_trap();
        }
    }
    // The peer takes the same bytes as one request.
    sim::CodeUpdateDevice device;
    device.Handle({data, size});
    return 0;
}
