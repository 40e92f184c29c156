// ChecksumQuery: the modal dialog opened when a firmware package carries no
// MD5 checksum of its own. The operator types the checksum; "Ok" has the
// model verify the file against it and ends with wxID_OK only when it
// matches; a wrong one shows why and leaves the text selected for another
// try, without limit. The support link opens the desktop's mail program with
// a prepared request for the checksum.
//
// Thread: GUI thread only.
#pragma once

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/checksum_query_fb.h"

namespace fleetdesk::ui {

class ChecksumQuery : public ChecksumQueryFB {
  public:
    ChecksumQuery(wxWindow* parent, FleetDeskModel& model, const DeviceData& host,
                  const wxString& firmwarePath);

    // The mailto address the support link opens: the support address, the
    // subject "MD5 Checksum" and a body naming the file (the text after the
    // path's last "/" or "\"), each percent-encoded for the URL.
    static wxString SupportMailLink(const wxString& supportAddress, const wxString& firmwarePath);

  protected:
    void OnOk(wxCommandEvent& event) override;
    void OnCancel(wxCommandEvent& event) override;
    void OnSupportLinkDown(wxMouseEvent& event) override;

  private:
    FleetDeskModel& model_;
    int kind_;
    wxString firmwarePath_;
    wxString supportAddress_;
};

}  // namespace fleetdesk::ui
