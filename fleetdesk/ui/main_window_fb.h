// MainWindowFB: the layout of the console's main frame. It only builds the
// controls, sizers, menus and status bar and routes each control event to a
// protected virtual handler that lets the event go on (skips it); MainWindow
// overrides the handlers with the behaviour.
//
// Thread: GUI thread only. Controls are owned by the frame (toolkit
// parent/child ownership); the pointers below stay valid for its lifetime.
#pragma once

#include <functional>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

// Identifiers that the behaviour relies on.
enum MainWindowId : int {
    kHostListId = 1000,
    kConfigHostListId = 1001,
    kFirmwareHostListId = 1002,
    kExitId = 1003,
    kAddHostsId = 1004,
    kRemoveHostsId = 1005,
    kSetPasswordId = 1006,
    kConfigureHostId = 1007,
    kEmailSettingsId = 1008,
    kAboutId = 1009,
};

// Notebook page indices.
inline constexpr int kConfigurationPage = 0;
inline constexpr int kFirmwarePage = 1;
inline constexpr int kHistoryPage = 2;

class MainWindowFB : public wxFrame {
  public:
    MainWindowFB(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "fleetDesk",
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(786, 621),
                 long style = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL);
    ~MainWindowFB() override;

  protected:
    // The frame's status bar draws a changed text with the next paint
    // rather than at once: several texts set in one turn cost one paint.
    wxStatusBar* OnCreateStatusBar(int number, long style, wxWindowID id,
                                   const wxString& name) override;

    wxSplitterWindow* splitter;
    wxPanel* leftPanel;
    wxSearchCtrl* hostFilterText;
    wxListCtrl* hostList;
    wxPanel* rightPanel;
    wxNotebook* notebook;

    wxPanel* configPanel;
    wxRadioBox* operationRadio;
    wxButton* configAddButton;
    wxButton* configRemoveButton;
    wxButton* configRemoveAllButton;
    wxButton* configShowLogButton;
    wxButton* configActionButton;
    wxListCtrl* configHostList;
    wxStaticText* sendFileLabel;
    wxTextCtrl* configFileText;
    wxButton* configFileBrowseButton;
    wxCheckBox* restoreDefaultCheck;
    wxStaticText* backupDirLabel;
    wxTextCtrl* backupDirText;
    wxButton* backupDirBrowseButton;

    wxPanel* firmwarePanel;
    wxButton* firmwareAddButton;
    wxButton* firmwareRemoveButton;
    wxButton* firmwareRemoveAllButton;
    wxButton* firmwareShowLogButton;
    wxButton* firmwareSendButton;
    wxButton* firmwareCancelButton;
    wxListCtrl* firmwareHostList;
    wxTextCtrl* firmwareFileText;
    wxButton* firmwareFileBrowseButton;

    wxMenuBar* menuBar;
    wxMenu* fileMenu;
    wxMenu* hostsMenu;
    wxMenu* settingsMenu;
    wxMenu* helpMenu;
    wxStatusBar* statusBar;
    // Where the sash goes once the first layout is done (350 unless the
    // window sets another before its first idle time).
    int initialSashPosition = 350;

    // The slots, in this order.
    virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
    virtual void OnKeyDown(wxKeyEvent& event) { event.Skip(); }
    virtual void OnHostListDClick(wxMouseEvent& event) { event.Skip(); }
    virtual void OnHostListBeginDrag(wxListEvent& event) { event.Skip(); }
    virtual void OnListColEndDrag(wxListEvent& event) { event.Skip(); }
    virtual void OnHostListSelectionChanged(wxListEvent& event) { event.Skip(); }
    virtual void OnHostListRightDown(wxMouseEvent& event) { event.Skip(); }
    virtual void OnHostListSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnNotebookPageChanged(wxNotebookEvent& event) { event.Skip(); }
    virtual void OnOperationSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigAddHosts(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigRemove(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigRemoveAll(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigShowLog(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigAction(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigListSelectionChanged(wxListEvent& event) { event.Skip(); }
    virtual void OnConfigListSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnConfigFileTextSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnConfigFileBrowse(wxCommandEvent& event) { event.Skip(); }
    virtual void OnRestoreDefaultChecked(wxCommandEvent& event) { event.Skip(); }
    virtual void OnBackupDirTextSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnBackupDirBrowse(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwarePanelSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnFirmwareAddHosts(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareRemove(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareRemoveAll(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareShowLog(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareSend(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareCancel(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFirmwareListSelectionChanged(wxListEvent& event) { event.Skip(); }
    virtual void OnFirmwareListSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnFirmwareFileTextSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnFirmwareFileBrowse(wxCommandEvent& event) { event.Skip(); }
    virtual void OnNewWorkspace(wxCommandEvent& event) { event.Skip(); }
    virtual void OnOpenWorkspace(wxCommandEvent& event) { event.Skip(); }
    virtual void OnExit(wxCommandEvent& event) { event.Skip(); }
    virtual void OnAddHosts(wxCommandEvent& event) { event.Skip(); }
    virtual void OnRemoveHosts(wxCommandEvent& event) { event.Skip(); }
    virtual void OnUpdateHostItems(wxUpdateUIEvent& event) { event.Skip(); }
    virtual void OnSetPassword(wxCommandEvent& event) { event.Skip(); }
    virtual void OnConfigureHost(wxCommandEvent& event) { event.Skip(); }
    virtual void OnEmailSettings(wxCommandEvent& event) { event.Skip(); }
    virtual void OnAbout(wxCommandEvent& event) { event.Skip(); }

  private:
    // Binds `source`'s events of type `tag` (and `id`) to a slot; the
    // destructor undoes every binding made here.
    template <typename Tag, typename Event>
    void Route(wxEvtHandler* source, const Tag& tag, void (MainWindowFB::*slot)(Event&),
               int id = wxID_ANY) {
        source->Bind(tag, slot, this, id);
        unbinders_.push_back([=, this] { source->Unbind(tag, slot, this, id); });
    }
    void OnSplitterFirstIdle(wxIdleEvent& event);

    // The "Selected Hosts" box shared by both operation pages; `column`
    // receives the button column.
    wxStaticBoxSizer* MakeSelectedHostsBox(wxPanel* page, wxBoxSizer*& column, wxButton*& add,
                                           wxButton*& remove, wxButton*& removeAll,
                                           wxButton*& showLog);
    void BuildMenus();
    void BuildConfigurationPage();
    void BuildFirmwarePage();
    void ConnectEvents();

    std::vector<std::function<void()>> unbinders_;
};

}  // namespace fleetdesk::ui
