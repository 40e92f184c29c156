/*
 * Holds the single definition of each event type, which linking needs besides the declarations in
 * the header.
 */
#include "fleetdesk/console/fleetdesk_events.h"

namespace fleetdesk {

wxDEFINE_EVENT(EVT_UPDATE_DEVICE, FleetDeskEvent);
wxDEFINE_EVENT(EVT_UPDATE_PROGRESS, FleetDeskEvent);
wxDEFINE_EVENT(EVT_DEVICE_FINISHED, FleetDeskEvent);
wxDEFINE_EVENT(EVT_OPERATION_FINISHED, FleetDeskEvent);
wxDEFINE_EVENT(EVT_HISTORY_CHANGED, HistoryEvent);

}  // namespace fleetdesk
