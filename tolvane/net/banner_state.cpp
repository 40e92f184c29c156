/*
 * Keeps the banner's state and turns it into blinking frames. SetBanner stores the path and the
 * flags and marks the state as changed; the next Tick chooses the matching pair of image ids, and
 * later Ticks alternate between the two. FindBannerImage maps such an id to its caption and
 * colours. One mutex covers the state, so the setter, the timer and the readers may run on
 * different threads.
 */
#include "banner_state.h"

#include <array>

namespace tolvane {

namespace {

// Each pair differs only in its bar colour, so alternating makes it blink.
constexpr std::array<BannerImage, 10> kImages{{
    {144, "Press and release the Reset button on the back of the device", 0, 51, 102},
    {146, "Press and release the Reset button on the back of the device", 0, 102, 204},
    {148, "Click here to set up the device", 0, 102, 51},
    {150, "Click here to set up the device", 0, 153, 76},
    {155, "Enter the MAC address and the IP address, then press Set", 76, 0, 102},
    {156, "Enter the MAC address and the IP address, then press Set", 128, 0, 170},
    {159, "Hold the Reset button on the back down while powering the device up", 128, 0, 0},
    {160, "Hold the Reset button on the back down while powering the device up", 204, 0, 0},
    {161, "Click here to see the status of the system update", 0, 90, 90},
    {162, "Click here to see the status of the system update", 0, 140, 140},
}};

}  // namespace

const BannerImage* FindBannerImage(int id) {
    for (const auto& image : kImages) {
        if (image.id == id) {
            return &image;
        }
    }
    return nullptr;
}

void BannerState::SetBanner(int kind, Mode mode) {
    std::lock_guard lock(mutex_);
    path_ = mode == Mode::Firmware ? "/" : "/QuickStart/Qlogin.php";
    changed_ = true;
    if (kind == 2) {
        // Kind 2 keeps the path chosen above in the other modes; only recovery needs its own
        // override to "/".
        if (mode == Mode::Recovery) {
            path_ = "/";
        }
        ready_ = true;
        link_ = true;
    } else if (kind == 3) {
        path_ = "/";
        ready_ = false;
        link_ = true;
    } else {
        ready_ = true;
        link_ = false;
    }
}

BannerFrame BannerState::Tick(Mode mode) {
    std::lock_guard lock(mutex_);
    BannerFrame frame;
    // The pair follows the mode given to this Tick, not the one SetBanner received. A different
    // mode alone reloads nothing until SetBanner runs again.
    if (changed_) {
        changed_ = false;
        frame.reloaded = true;
        pair_is_link_ = link_;
        int first = 144;
        if (link_) {
            // No image of its own exists for a link in firmware mode: it
            // offers the device's status page like recovery does.
            first = ((mode == Mode::Recovery && !ready_) || mode == Mode::Firmware) ? 161 : 148;
        } else if (mode == Mode::Manual) {
            first = 155;
        } else if (mode == Mode::Recovery || mode == Mode::Firmware) {
            first = 159;
        }
        pair_[0] = first;
        // The partner is one id further for 155, 159 and 161, and two for the rest: 148 gives 150,
        // but 161 gives 162.
        pair_[1] = first == 155 ? 156 : first == 161 ? 162 : first == 159 ? 160 : first + 2;
    }
    frame.image = pair_[phase_];
    frame.link = pair_is_link_;
    // The phase survives a reload, so a new pair may begin with its second image.
    phase_ ^= 1;
    return frame;
}

bool BannerState::link() const {
    std::lock_guard lock(mutex_);
    return link_;
}

bool BannerState::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::string BannerState::link_path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

}  // namespace tolvane
