/*
 * Looks up the ordered steps for a clicked button in the current mode, keeping no state of its
 * own. The outer switch picks the mode to enter and the inner one the mode being left, so each row
 * names just the workers and controls that the old mode has to give up. Rows that stop workers set
 * the new mode first, and start new workers only after the old ones were told to stop.
 */
#include "mode_machine.h"

namespace tolvane {

std::vector<ModeStep> TransitionSteps(Mode from, ModeButton button) {
    using S = ModeStep;
    switch (button) {
        case ModeButton::Automatic:
            switch (from) {
                case Mode::Manual:
                    return {S::SetModeAutomatic, S::StartAutomatic, S::StartWatcher};
                case Mode::Recovery:
                    return {S::SetModeAutomatic, S::StopRecovery, S::StartAutomatic,
                            S::StartWatcher};
                case Mode::Firmware:
                    return {S::SetModeAutomatic, S::HideFirmwareControls, S::StopUpgrade,
                            S::StartAutomatic, S::StartWatcher};
                // Covers Automatic itself and Restarting, so a click during an adapter restart
                // changes nothing.
                default:
                    return {};
            }
        case ModeButton::Manual:
            switch (from) {
                case Mode::Automatic:
                    return {S::SetModeManual, S::StopListeners, S::ManualSetup};
                case Mode::Recovery:
                    return {S::ClearRoutingText, S::SetModeManual, S::StopRecovery, S::ManualSetup};
                case Mode::Firmware:
                    return {S::SetModeManual, S::HideFirmwareControls, S::IpFieldsToSpace,
                            S::StopUpgrade, S::ManualSetup};
                default:
                    return {};
            }
        case ModeButton::Recovery:
            switch (from) {
                case Mode::Automatic:
                    return {S::SetModeRecovery, S::StopListeners, S::ClearDeviceAddress,
                            S::SetBannerInstruction, S::StartRecovery};
                case Mode::Manual:
                    return {S::SetModeRecovery, S::SetBannerInstruction, S::StartRecovery};
                // Firmware mode has no direct way here; Manual or Automatic has to come first.
                default:
                    return {};
            }
        case ModeButton::FirmwareUpgrade:
            if (from == Mode::Automatic || from == Mode::Manual) {
                // A single step, because EnterFirmwareMode sets the mode and stops the listeners
                // itself.
                return {S::EnterFirmwareMode};
            }
            return {};
    }
    return {};
}

}  // namespace tolvane
