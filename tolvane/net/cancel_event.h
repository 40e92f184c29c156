// Cancelling a thread's blocking socket wait from another thread: every wait
// of the tool's listeners and servers polls its socket together with a
// CancelEvent, which the stop operation signals. No wx.
#pragma once

#include <chrono>
#include <string>

namespace tolvane {

// An eventfd that stays signalled once signalled (until Reset). Signal may
// be called from any thread.
class CancelEvent {
  public:
    CancelEvent();
    ~CancelEvent();
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;

    void Signal();
    bool signalled() const;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

enum class WaitResult { Readable, TimedOut, Cancelled, Error };

// Waits until `socket_fd` is readable, `cancel` is signalled or `timeout`
// passed (negative: no time-out). A cancel wins over data.
WaitResult WaitReadable(int socket_fd, const CancelEvent& cancel,
                        std::chrono::milliseconds timeout);

// A UDP socket bound to 0.0.0.0:`port` that receives only what arrives on the
// interface holding `local_address` (SO_BINDTODEVICE), broadcasts included: a
// socket bound to the address itself would never see a broadcast. Where the
// interface cannot be bound (no CAP_NET_RAW on an older kernel) the socket
// stays on every interface. Returns the descriptor or -errno.
//
// PortUse::Exclusive sets neither SO_REUSEADDR nor SO_REUSEPORT, so the bind
// fails (-EADDRINUSE) while another socket holds the port on that interface
// (or on every interface): a server must notice a second server on its
// segment instead of sharing its requests. PortUse::Shared lets several
// receivers bind the port.
enum class PortUse { Shared, Exclusive };
int OpenBroadcastReceiver(const std::string& local_address, unsigned short port, bool broadcast,
                          PortUse use = PortUse::Shared);

}  // namespace tolvane
