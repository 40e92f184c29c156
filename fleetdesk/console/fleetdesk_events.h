// The notifications that the model and the progress trackers post to the
// main window. Worker threads hand over to the GUI thread only by posting
// these with wxQueueEvent (a heap clone queued for the GUI thread); no worker
// touches a window.
//
// The receiver matches type and id together, for example
//   Bind(EVT_UPDATE_DEVICE, &MainWindow::OnUpdateDevice, this, kUpdateDeviceId);
// with a handler taking FleetDeskEvent& (HistoryEvent& for
// EVT_HISTORY_CHANGED).
#pragma once

#include <wx/event.h>

namespace fleetdesk {

// An event with no fields of its own: a text (GetString) and an integer
// (GetInt). It derives from the toolkit's thread event, the event class of
// the base library made for this hand-over: its copy, and so Clone(), copies
// the text deeply, so nothing is shared between the posting worker thread and
// the GUI thread. (The command and notify events live in the toolkit's GUI
// library, which this library does not link.)
class FleetDeskEvent : public wxThreadEvent {
  public:
    explicit FleetDeskEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxThreadEvent(type, id) {}
    wxEvent* Clone() const override { return new FleetDeskEvent(*this); }
};

// The same shape, used only for history notifications.
class HistoryEvent : public wxThreadEvent {
  public:
    explicit HistoryEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxThreadEvent(type, id) {}
    wxEvent* Clone() const override { return new HistoryEvent(*this); }
};

// Event ids.
inline constexpr int kUpdateDeviceId = 802;       // text "UpdateDevice"
inline constexpr int kUpdateProgressId = 803;     // text "UpdateProgress", integer = host id
inline constexpr int kDeviceFinishedId = 805;     // integer = host id (item -> its tracker)
inline constexpr int kOperationFinishedId = 806;  // integer = tracker kind 0, 1 or 2
inline constexpr int kHistoryChangedId = 810;     // integer = host id

// Event types, each created once at program start.
wxDECLARE_EVENT(EVT_UPDATE_DEVICE, FleetDeskEvent);
wxDECLARE_EVENT(EVT_UPDATE_PROGRESS, FleetDeskEvent);
wxDECLARE_EVENT(EVT_DEVICE_FINISHED, FleetDeskEvent);
wxDECLARE_EVENT(EVT_OPERATION_FINISHED, FleetDeskEvent);
wxDECLARE_EVENT(EVT_HISTORY_CHANGED, HistoryEvent);

}  // namespace fleetdesk
