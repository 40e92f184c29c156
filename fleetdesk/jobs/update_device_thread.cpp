#include "fleetdesk/jobs/update_device_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace {
// Texts of the host list keep at most this many characters.
constexpr std::size_t kTextLimit = kSnmpTextCapacity - 1;

// `*silent` is set when the unit let the request time out.
std::optional<std::string> ReadText(CSnmpSession& session, const std::string& oid, bool* silent) {
    SnmpValue value;
    const int rc = session.Get(oid, &value);
    if (rc == err::kSnmpTimeout) {
        *silent = true;
    }
    if (rc != 1 || value.type != kAsnOctetString) {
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
    SetProgressCallback(nullptr);
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CUpdateDeviceThread::SetStatusCallback(StatusCallback status) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    status_ = std::move(status);
}

void CUpdateDeviceThread::SetProgressCallback(StatusCallback progress) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    progress_ = std::move(progress);
}

void CUpdateDeviceThread::RunPass() {
    Pass();
}

void CUpdateDeviceThread::AskHost(CSnmpSession& session, CQornDevice& device,
                                  const std::stop_token& stop) {
    if (!CanStartOperation(device.state())) {
        return;  // a job is working on the unit
    }
    // Host and password as the one-shot helpers take them.
    session.SetPeer(device.name().substr(0, kTextLimit));
    session.SetCommunity(device.password().substr(0, kTextLimit));
    // The three requests of one host go out in this order, each after the
    // answer (or the time-out) of the one before.
    // A unit that let one of them time out is taken as unreachable for this
    // pass: the rest are not asked (its texts are cleared all the same), so
    // a silent unit costs the pass one time-out, not three.
    bool silent = false;
    std::optional<std::string> description, system_name, firmware;
    description = ReadText(session, kSysDescrOid, &silent);
    if (!silent) {
        system_name = ReadText(session, kSysNameOid, &silent);
    }
    if (!silent) {
        firmware = ReadText(session, FirmwareVersionOid(), &silent);
    }
    if (stop.stop_requested()) {
        return;  // a stopped request is no answer: keep the texts
    }
    const bool answering = system_name.has_value();
    if (device.description() != description || device.system_name() != system_name ||
        device.firmware_version() != firmware) {
        changed_.store(true);
    }
    device.SetTexts(std::move(description), std::move(system_name), std::move(firmware));
    if (answering && write_tests_.load()) {
        const int tested = SnmpWriteTest(session);
        if (tested == err::kCancelledByUser || stop.stop_requested()) {
            return;  // a stopped test is no verdict
        }
        if (device.password_verdict() != std::optional<bool>(tested > 0)) {
            changed_.store(true);
        }
        device.SetPasswordVerdict(tested > 0);
    }
    // A unit expected to restart is also asked how long it has been up: a
    // restart that fell between two passes shows as an uptime that began
    // after its job ended.
    if (const auto since = device.RestartWatchSince()) {
        CQornDevice::RestartSigns signs;
        signs.gone = !answering;
        std::uint32_t ticks = 0;
        if (answering && session.GetTimeTicks(kSysUpTimeOid, &ticks) == 1) {
            const auto up = std::chrono::milliseconds(static_cast<long long>(ticks) * 10);
            signs.rebooted = up < CQornDevice::Clock::now() - *since;
        }
        device.NoteRestartSigns(signs);
    }
}

void CUpdateDeviceThread::Pass() {
    const std::stop_token stop = stop_.get_token();
    const auto devices = devices_ ? devices_() : std::vector<std::shared_ptr<CQornDevice>>{};
    // Hosts are asked by up to kMaxInFlight workers at once, each with its
    // own session, taking the next host as it becomes free: silent units
    // cost their time-outs side by side instead of one after the other.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        CSnmpSession session;
        session.Init();
        session.SetStopToken(stop);
        for (std::size_t i = next.fetch_add(1); i < devices.size() && !stop.stop_requested();
             i = next.fetch_add(1)) {
            AskHost(session, *devices[i], stop);
        }
        session.Cleanup();
    };
    const std::size_t workers = std::min(devices.size(), kMaxInFlight);
    changed_.store(false);
    if (workers <= 1) {
        work();
    } else {
        // This thread tells what the workers found, a few times a second,
        // while they wait for the slow and silent units.
        std::mutex done_lock;
        std::condition_variable done;
        std::size_t running = workers;
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                work();
                std::lock_guard<std::mutex> lock(done_lock);
                if (--running == 0) {
                    done.notify_all();
                }
            });
        }
        const Millis every = std::max(pacing_.Scaled(kProgressInterval), Millis{20});
        std::unique_lock<std::mutex> lock(done_lock);
        while (!done.wait_for(lock, every, [&] { return running == 0; })) {
            lock.unlock();
            if (!stop.stop_requested() && changed_.exchange(false)) {
                std::lock_guard<std::mutex> callback(callback_lock_);
                if (progress_) {
                    progress_();
                }
            }
            lock.lock();
        }
        lock.unlock();
        for (auto& t : threads) {
            t.join();
        }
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

void CUpdateDeviceThread::RequestPass() {
    {
        std::lock_guard<std::mutex> lock(wake_lock_);
        wake_requested_ = true;
    }
    wake_.notify_all();
}

void CUpdateDeviceThread::Loop() {
    const std::stop_token stop = stop_.get_token();
    while (!stop.stop_requested()) {
        {
            // A request made during the pass is for the hosts as they are
            // now: it starts the next pass at once.
            std::lock_guard<std::mutex> lock(wake_lock_);
            wake_requested_ = false;
        }
        Pass();
        std::unique_lock<std::mutex> lock(wake_lock_);
        wake_.wait_for(lock, stop, pacing_.Scaled(kPassInterval),
                       [this] { return wake_requested_; });
    }
}

}  // namespace fleetdesk
