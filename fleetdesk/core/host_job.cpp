/*
 * Runs one CHttpThread job on a worker thread and keeps its latest progress and log text under
 * lock_ for other threads to read. The job's callbacks store into this object; progress changes
 * and the end are passed on through the notify callback, while new log text is not announced.
 */
#include "fleetdesk/core/host_job.h"

namespace fleetdesk::core {

HostJob::HostJob(NotifyCallback notify) : notify_(std::move(notify)) {}

std::unique_ptr<HostJob> HostJob::Start(HostJobRequest request, NotifyCallback notify) {
    std::unique_ptr<HostJob> job(new HostJob(std::move(notify)));
    HostJob* self = job.get();
    job->job_ = std::make_unique<CHttpThread>(
        request.op, std::move(request.address), std::move(request.password),
        std::move(request.file), request.kind,
        [self](int value, int step) { self->OnProgress(value, step); }, request.settings);
    job->job_->SetLogCallback(
        [self](const std::string& text, int append) { self->OnLog(text, append); });
    // Started last, once job_ and its log callback are in place, because the thread uses them at
    // once.
    job->worker_ = std::thread([self] {
        self->job_->Run();
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->progress_.ended = true;
        }
        // Called after the lock is released, so the callback may call Progress or LogText. It runs
        // on the worker thread and must not destroy the job, whose destructor joins that thread.
        self->Notify();
    });
    return job;
}

HostJob::~HostJob() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void HostJob::Notify() const {
    if (notify_) {
        notify_();
    }
}

void HostJob::OnProgress(int value, int step) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (final_) {
            // A cancel that races the job's end reports after the final
            // value; the final value stands.
            return;
        }
        final_ = value < 0 || value >= 100;
        progress_.value = value;
        progress_.step = step > 0 ? static_cast<UpgradeStep>(step) : UpgradeStep::Unknown;
    }
    Notify();
}

void HostJob::OnLog(const std::string& text, int append) {
    std::lock_guard<std::mutex> hold(lock_);
    if (append != 0) {
        log_ += text;
    } else {
        log_ = text;
    }
}

HostJobProgress HostJob::Progress() const {
    std::lock_guard<std::mutex> hold(lock_);
    return progress_;
}

int HostJob::Cancel() {
    if (Progress().ended) {
        return -1;
    }
    return job_->Cancel();
}

std::string HostJob::LogText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

}  // namespace fleetdesk::core
