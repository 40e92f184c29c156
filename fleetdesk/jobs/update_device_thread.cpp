#include "fleetdesk/jobs/update_device_thread.h"

#include <optional>
#include <string>

#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace {
// Texts of the host list keep at most this many characters.
constexpr std::size_t kTextLimit = kSnmpTextCapacity - 1;

std::optional<std::string> ReadText(CSnmpSession& session, const std::string& oid) {
    SnmpValue value;
    if (session.Get(oid, &value) != 1 || value.type != kAsnOctetString) {
        return std::nullopt;
    }
    if (value.octets.size() > kTextLimit) {
        value.octets.resize(kTextLimit);
    }
    return value.octets;
}
}  // namespace

CUpdateDeviceThread::CUpdateDeviceThread(DeviceSnapshot devices, StatusCallback status,
                                         const Pacing& pacing)
    : devices_(std::move(devices)), pacing_(pacing), status_(std::move(status)) {}

CUpdateDeviceThread::~CUpdateDeviceThread() {
    Stop();
}

void CUpdateDeviceThread::Start() {
    if (!thread_.joinable()) {
        stop_ = std::stop_source();
        thread_ = std::thread([this] { Loop(); });
    }
}

void CUpdateDeviceThread::RequestStop() {
    stop_.request_stop();
}

void CUpdateDeviceThread::Stop() {
    SetStatusCallback(nullptr);
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CUpdateDeviceThread::SetStatusCallback(StatusCallback status) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    status_ = std::move(status);
}

void CUpdateDeviceThread::RunPass() {
    CSnmpSession session;
    session.Init();
    Pass(session);
    session.Cleanup();
}

void CUpdateDeviceThread::Pass(CSnmpSession& session) {
    const std::stop_token stop = stop_.get_token();
    session.SetStopToken(stop);
    for (const auto& device : devices_ ? devices_() : std::vector<std::shared_ptr<CQornDevice>>{}) {
        if (stop.stop_requested()) {
            break;
        }
        if (!CanStartOperation(device->state())) {
            continue;  // a job is working on the unit
        }
        // Host and password as the one-shot helpers take them.
        std::string peer = device->name().substr(0, kTextLimit);
        std::string community = device->password().substr(0, kTextLimit);
        session.SetPeer(peer);
        session.SetCommunity(community);
        auto description = ReadText(session, kSysDescrOid);
        auto system_name = ReadText(session, kSysNameOid);
        auto firmware = ReadText(session, FirmwareVersionOid());
        if (stop.stop_requested()) {
            break;  // a stopped request is no answer: keep the texts
        }
        device->SetTexts(std::move(description), std::move(system_name), std::move(firmware));
    }
    if (stop.stop_requested()) {
        return;
    }
    passes_.fetch_add(1);
    std::lock_guard<std::mutex> lock(callback_lock_);
    if (status_) {
        status_();
    }
}

void CUpdateDeviceThread::Loop() {
    // One session for the refresher's whole life; each host sets its peer.
    CSnmpSession session;
    session.Init();
    const std::stop_token stop = stop_.get_token();
    while (!stop.stop_requested()) {
        Pass(session);
        pacing_.Sleep(kPassInterval, stop);
    }
    session.Cleanup();
}

}  // namespace fleetdesk
