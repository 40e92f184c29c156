// UnitLock: keeps the configuration operations (backup, restore, restore
// defaults) of one VardaBox unit apart across every process of the user
// (the console, a cron job's fleetdesk-cli, ...). A backup switches the
// unit's port types while it walks the tables; two walks at once would
// read each other's switches and leave the unit with a wrong port type.
//
// The lock is an advisory flock() on "unit-ADDRESS.lock" in
// $XDG_RUNTIME_DIR/fleetdesk, or, without a usable runtime folder, in the
// user's data folder ($XDG_DATA_HOME, else ~/.local/share, then
// "fleetdesk"). Folders are created 0700 and files 0600; neither is opened
// through a symbolic link. The kernel drops the lock when its holder ends,
// also after kill -9, so a dead process never blocks a unit.
//
// Threads: one object belongs to one thread; any number of objects (of any
// process) may wait for one unit.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace fleetdesk {

class UnitLock {
  public:
    enum class Outcome {
        Locked,    // held until the object goes away
        Busy,      // another holder kept it for the whole wait
        Stopped,   // the stop token ended the wait
        NoFolder,  // no lock file could be made; `error` holds the errno
    };

    UnitLock() = default;
    ~UnitLock();
    UnitLock(const UnitLock&) = delete;
    UnitLock& operator=(const UnitLock&) = delete;

    // Takes the lock of `address`, waiting up to `wait` for another holder
    // (checked every 50 ms; a stop request ends the wait at once).
    Outcome Acquire(const std::string& address, std::chrono::milliseconds wait,
                    std::stop_token stop = {});
    void Release();
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }
    // The lock file of `address` (for messages and tests); empty when no
    // folder is known.
    static std::string PathFor(const std::string& address);

  private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace fleetdesk
