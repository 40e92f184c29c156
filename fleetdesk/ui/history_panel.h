// HistoryPanel: the History page of the main window. It lists the history
// records of the open workspace, newest first, limited to the hosts the main
// window hands it (SetHostFilter) and to the actions ticked in its three
// check boxes. It asks the model (FleetDeskModel::QueryHistory), which
// builds the condition and the texts as every front end does; the panel
// never writes the log. When the workspace can no longer be read (its file
// removed, or overwritten by another program), the panel says so in an
// error line above the empty list instead of showing an empty history.
//
// A selected record of a successful backup offers its configuration
// version: "Compare with previous" opens the difference from the unit's
// version before it (ConfigDiffDialog), "Restore this version" writes that
// version's backup file into the workspace's folder and hands its path to
// the restore handler (the main window fills the Configuration page's send
// file with it).
//
// Thread: GUI thread only. The model is not owned and outlives the panel.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <functional>
#include <vector>

#include "fleetdesk/console/fleetdesk_model.h"

namespace fleetdesk::ui {

class HistoryPanel : public wxPanel {
  public:
    HistoryPanel(FleetDeskModel& model, wxWindow* parent, wxWindowID id = wxID_ANY,
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(553, 392),
                 long style = wxTAB_TRAVERSAL);

    // Replaces the host filter (empty: every host) and refreshes the list.
    void SetHostFilter(const std::vector<int>& hostIds);
    const std::vector<int>& HostFilter() const { return hostFilter_; }
    // Re-reads the records matching the filter (nothing without a workspace).
    void RefreshList();

    wxListCtrl* List() const { return list_; }
    // The error line: shown only while the last refresh found the workspace
    // unreadable; its text says why.
    wxStaticText* ErrorText() const { return errorText_; }
    bool ShowsError() const { return errorRow_ != nullptr && errorText_->IsShown(); }
    // Shows `text` in the error line; an empty text hides it.
    void ShowError(const wxString& text);
    wxCheckBox* GetConfigurationBox() const { return getConfigurationCheck_; }
    wxCheckBox* SendConfigurationBox() const { return sendConfigurationCheck_; }
    wxCheckBox* SendFirmwareBox() const { return sendFirmwareCheck_; }
    wxButton* CompareButton() const { return compareButton_; }
    wxButton* RestoreVersionButton() const { return restoreVersionButton_; }
    // Receives the path of a version's file written by "Restore this version".
    using RestoreHandler = std::function<void(const wxString& path)>;
    void SetRestoreHandler(RestoreHandler handler) { restoreHandler_ = std::move(handler); }

  private:
    void OnCheckBox(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnColEndDrag(wxListEvent& event);
    void OnSelectionChanged(wxListEvent& event);
    void OnCompare(wxCommandEvent& event);
    void OnRestoreVersion(wxCommandEvent& event);
    // The one selected record when it is a successful backup, else null.
    const FleetDeskModel::HistoryEntry* SelectedBackup() const;
    void UpdateVersionButtons();

    FleetDeskModel& model_;
    std::vector<int> hostFilter_;
    wxCheckBox* getConfigurationCheck_ = nullptr;
    wxCheckBox* sendConfigurationCheck_ = nullptr;
    wxCheckBox* sendFirmwareCheck_ = nullptr;
    wxListCtrl* list_ = nullptr;
    wxSizer* errorRow_ = nullptr;
    wxStaticText* errorText_ = nullptr;
    wxButton* compareButton_ = nullptr;
    wxButton* restoreVersionButton_ = nullptr;
    std::vector<FleetDeskModel::HistoryEntry> entries_;  // the list's rows, in order
    RestoreHandler restoreHandler_;
};

}  // namespace fleetdesk::ui
