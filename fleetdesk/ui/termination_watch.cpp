#include "termination_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace fleetdesk::ui {
namespace {

constexpr char kTerminate = 'T';
constexpr char kQuit = 'Q';

// Written by the signal handler; set before the handler is installed.
volatile sig_atomic_t g_writeFd = -1;

extern "C" void NoteTerminate(int) {
    const int saved = errno;
    const char byte = kTerminate;
    // A full pipe already holds a pending request: nothing is lost.
    [[maybe_unused]] const ssize_t written = write(g_writeFd, &byte, 1);
    errno = saved;
}

}  // namespace

TerminationWatch::TerminationWatch(std::function<void()> onTerminate)
    : onTerminate_(std::move(onTerminate)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    fcntl(writeFd_, F_SETFL, O_NONBLOCK);
    g_writeFd = writeFd_;
    thread_ = std::thread(&TerminationWatch::Run, this);

    struct sigaction action {};
    action.sa_handler = &NoteTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // A mask inherited from the starter would hold the signal back for good.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

TerminationWatch::~TerminationWatch() {
    if (thread_.joinable()) {
        std::signal(SIGTERM, SIG_DFL);
        const char byte = kQuit;
        while (write(writeFd_, &byte, 1) != 1 && errno == EINTR) {
        }
        thread_.join();
        g_writeFd = -1;
    }
    if (readFd_ >= 0) {
        close(readFd_);
        close(writeFd_);
    }
}

void TerminationWatch::Run() {
    for (;;) {
        char byte = 0;
        const ssize_t got = read(readFd_, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || byte == kQuit) {
            return;
        }
        onTerminate_();
    }
}

}  // namespace fleetdesk::ui
