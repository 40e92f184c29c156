// The instruction banner: which image shows, whether it is the clickable
// link, and the page it links to. The images are drawn by the dialog from the
// captions and colours here. No wx.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "status_log.h"

namespace tolvane {

inline constexpr int kBannerWidth = 432;
inline constexpr int kBannerHeight = 29;

struct BannerImage {
    int id;               // 144 .. 162
    const char* caption;  // white text on the bar
    std::uint8_t red, green, blue;
};

// The ten images; nullptr for an unknown id.
const BannerImage* FindBannerImage(int id);

struct BannerFrame {
    int image = 0;          // the image to show now
    bool link = false;      // true: the clickable button (1012); false: the picture (1043)
    bool reloaded = false;  // the pair changed on this tick
};

// Guarded by the banner lock; every member may be called from any thread.
class BannerState {
  public:
    // kind 2: in mode 3 the path becomes "/", ready and link set; kind 3: path
    // "/", ready cleared, link set; any other: ready set, link cleared. The
    // path is first reset to "/" in mode 4 and "/QuickStart/Qlogin.php"
    // otherwise.
    void SetBanner(int kind, Mode mode);

    // One tick of the 500 ms blink timer: reloads the pair when it changed,
    // returns the image of the current phase and inverts the phase.
    BannerFrame Tick(Mode mode);

    bool link() const;
    bool ready() const;
    std::string link_path() const;

  private:
    mutable std::mutex mutex_;
    std::string path_ = "/QuickStart/Qlogin.php";
    bool changed_ = true;
    bool link_ = false;
    bool ready_ = true;
    int phase_ = 0;
    int pair_[2] = {144, 146};
    bool pair_is_link_ = false;
};

}  // namespace tolvane
