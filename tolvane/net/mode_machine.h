// The mode state machine of the tool: which steps a click on a mode button
// runs in each mode. The dialog carries the steps out in the order given.
// No wx.
#pragma once

#include <vector>

#include "status_log.h"

namespace tolvane {

enum class ModeButton { Automatic, Manual, Recovery, FirmwareUpgrade };

enum class ModeStep {
    SetModeAutomatic,
    SetModeManual,
    SetModeRecovery,
    StartAutomatic,  // StartAuto: listeners on every adapter
    StartWatcher,
    StopRecovery,
    StopListeners,
    HideFirmwareControls,
    StopUpgrade,  // request the upgrade to stop and wait until it has ended
    ManualSetup,
    ClearRoutingText,
    IpFieldsToSpace,
    ClearDeviceAddress,
    SetBannerInstruction,  // SetBanner(1)
    StartRecovery,
    EnterFirmwareMode,  // the hidden firmware-upgrade button
};

// The steps of a click on `button` while in `from`; empty when the click
// changes nothing (the button of the current mode, and every pair the table
// does not name).
std::vector<ModeStep> TransitionSteps(Mode from, ModeButton button);

}  // namespace tolvane
