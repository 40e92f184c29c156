/*
 * Builds the whole widget tree of the main frame in the constructor and connects its events to the
 * virtual slots. The order is fixed: panes and notebook pages come first, then menus and status
 * bar, and ConnectEvents last, because it dereferences the controls and looks up items of the
 * finished File menu. Each Route call also stores its own undo step in unbinders_, which the
 * destructor runs while the controls still exist. The sash position is applied twice, once in the
 * constructor and once in a one-shot idle handler that then unbinds itself.
 */
#include "main_window_fb.h"

#include <wx/srchctrl.h>
#include <wx/statbox.h>
#include <wx/statusbr.h>

#include "fleetdesk/ui/host_list_ctrl.h"

namespace fleetdesk::ui {

namespace {

// Local to this file: other code gets the bar from OnCreateStatusBar as a plain wxStatusBar
// pointer.
class PaintLaterStatusBar : public wxStatusBar {
  public:
    PaintLaterStatusBar(wxWindow* parent, wxWindowID id, long style, const wxString& name)
        : wxStatusBar(parent, id, style, name) {}

  protected:
    // The toolkit's own version also paints the field at once, a paint of
    // the whole frame on this platform.
    void DoUpdateStatusText(int number) override {
        // The new text is already stored in the bar when this is called, so marking the field's
        // rectangle as stale is enough for the next paint to show it. Marks made before that paint
        // merge into one. For a field number that has no rectangle, GetFieldRect returns false and
        // nothing is marked.
        wxRect rect;
        if (GetFieldRect(number, rect)) {
            Refresh(true, &rect);
        }
    }
};

}  // namespace

// The hook that CreateStatusBar calls to make the bar. The constructor triggers it, and virtual
// calls made there stop at this class, so an override in a derived window would not be used for
// that call.
wxStatusBar* MainWindowFB::OnCreateStatusBar(int number, long style, wxWindowID id,
                                             const wxString& name) {
    // Passing the frame as parent gives it ownership, so nothing here deletes the bar.
    auto* bar = new PaintLaterStatusBar(this, id, style, name);
    bar->SetFieldsCount(number);
    return bar;
}

// While this runs the derived window does not exist yet. Building the controls can raise events,
// such as a page change when a page is added selected, but they reach no slot because the bindings
// are made at the very end.
MainWindowFB::MainWindowFB(wxWindow* parent, wxWindowID id, const wxString& title,
                           const wxPoint& pos, const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style) {
    // Default sizes on both sides set neither a minimum nor a maximum for the frame.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);

    splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D);
    // A minimum above zero also keeps a pane from being closed: with zero, dragging the sash to
    // the edge would unsplit the window.
    splitter->SetMinimumPaneSize(10);

    // Both panels must be children of the splitter, since SplitVertically accepts only its own
    // children as panes.
    leftPanel = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* leftSizer = new wxBoxSizer(wxVERTICAL);
    // Keeps the rows whose address, name, description or firmware holds
    // the typed text.
    hostFilterText =
        new wxSearchCtrl(leftPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    // The name lets the control be found by window name; ConnectEvents routes none of its events.
    hostFilterText->SetName("hostFilter");
    hostFilterText->SetDescriptiveText("Filter hosts");
    hostFilterText->ShowCancelButton(true);
    hostFilterText->Enable(false);
    leftSizer->Add(hostFilterText, 0, wxEXPAND | wxBOTTOM, 2);
    hostList =
        new HostListCtrl(leftPanel, kHostListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    hostList->Enable(false);
    // The border width counts only for sides named in the flags. Here wxEXPAND names none, so the
    // 5 adds no gap, while the wxBOTTOM above gives the filter its 2 pixels. The same holds for
    // the other items added with wxEXPAND alone.
    leftSizer->Add(hostList, 1, wxEXPAND, 5);
    leftPanel->SetSizer(leftSizer);
    leftPanel->Layout();
    leftSizer->Fit(leftPanel);

    rightPanel = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* rightSizer = new wxBoxSizer(wxVERTICAL);
    rightSizer->Add(new wxBoxSizer(wxVERTICAL), 0, wxEXPAND, 5);
    notebook = new wxNotebook(rightPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0);
    // The order of these two calls sets the page indices: Configuration becomes 0 and Firmware 1,
    // matching kConfigurationPage and kFirmwarePage. Swapping them would break code that compares
    // against those constants.
    BuildConfigurationPage();
    BuildFirmwarePage();
    rightSizer->Add(notebook, 1, wxEXPAND, 5);
    rightPanel->SetSizer(rightSizer);
    rightPanel->Layout();
    rightSizer->Fit(rightPanel);

    // The member initializer has already run, so the position is 350 here, measured from the left
    // edge. A value set by a derived constructor comes too late for this call and takes effect in
    // OnSplitterFirstIdle.
    splitter->SplitVertically(leftPanel, rightPanel, initialSashPosition);
    frameSizer->Add(splitter, 1, wxEXPAND, 5);

    BuildMenus();
    statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP, wxID_ANY);

    // The frame takes ownership of the sizer and from now on lays out the splitter with it on each
    // resize.
    SetSizer(frameSizer);
    Layout();
    ConnectEvents();
}

// The derived part is already gone when this runs, and the base class destroys the child controls
// only afterwards. Unbinding in between keeps events sent during that teardown from calling slots
// on a half-destroyed object.
MainWindowFB::~MainWindowFB() {
    // Each entry holds a raw pointer to its source, so a control bound through Route must not be
    // destroyed on its own before the frame.
    for (auto& unbind : unbinders_) {
        unbind();
    }
}

// Creates the box with its four common buttons and returns them through the reference parameters,
// which the callers bind to their own members. The column is deliberately not yet in the box: the
// caller first appends its page's action buttons, then must add the column to the returned sizer,
// followed by the host list, which places the buttons left of the list.
wxStaticBoxSizer* MainWindowFB::MakeSelectedHostsBox(wxPanel* page, wxBoxSizer*& column,
                                                     wxButton*& add, wxButton*& remove,
                                                     wxButton*& removeAll, wxButton*& showLog) {
    auto* box =
        new wxStaticBoxSizer(new wxStaticBox(page, wxID_ANY, "Selected Hosts"), wxHORIZONTAL);
    // The buttons are children of the static box, not of the page, so disabling or hiding the box
    // affects them too. Callers fetch the same owner for the controls they add.
    wxWindow* owner = box->GetStaticBox();
    column = new wxBoxSizer(wxVERTICAL);
    // An empty label keeps the buttons below the box caption.
    column->Add(new wxStaticText(owner, wxID_ANY, wxEmptyString), 0, wxALL, 5);
    add = new wxButton(owner, wxID_ANY, ">>", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    column->Add(add, 0, wxEXPAND | wxALL, 5);
    remove =
        new wxButton(owner, wxID_ANY, "Remove", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    column->Add(remove, 0, wxEXPAND | wxALL, 5);
    removeAll = new wxButton(owner, wxID_ANY, "Remove All", wxDefaultPosition, wxDefaultSize,
                             wxBU_EXACTFIT);
    column->Add(removeAll, 0, wxEXPAND | wxALL, 5);
    showLog =
        new wxButton(owner, wxID_ANY, "Show Log", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    // Show Log is the only one of the four that starts disabled; derived code has to enable it.
    showLog->Enable(false);
    column->Add(showLog, 0, wxEXPAND | wxALL, 5);
    return box;
}

// Fills the page from top to bottom: operation choice, host box, file box. Only the host box has a
// proportion of 1, so it takes all the extra height when the window grows.
void MainWindowFB::BuildConfigurationPage() {
    configPanel =
        new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);

    // The position in this array is the selection index: 0 sends, 1 gets. The count passed below
    // must match the array's length.
    const wxString operations[] = {"Send Configuration to Host", "Get Configuration from Host"};
    // One column as the major dimension stacks the two choices in two rows.
    operationRadio = new wxRadioBox(configPanel, wxID_ANY, "Select Operation", wxDefaultPosition,
                                    wxDefaultSize, 2, operations, 1, wxRA_SPECIFY_COLS);
    // Setting the selection from code raises no wxEVT_RADIOBOX, so OnOperationSelected runs only
    // for the operator's own choice.
    operationRadio->SetSelection(0);
    pageSizer->Add(operationRadio, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);

    wxBoxSizer* column = nullptr;
    auto* hostsBox = MakeSelectedHostsBox(configPanel, column, configAddButton, configRemoveButton,
                                          configRemoveAllButton, configShowLogButton);
    wxWindow* hostsOwner = hostsBox->GetStaticBox();
    auto* actionRow = new wxBoxSizer(wxHORIZONTAL);
    configActionButton = new wxButton(hostsOwner, wxID_ANY, "Get Now", wxDefaultPosition,
                                      wxDefaultSize, wxBU_EXACTFIT);
    configActionButton->Enable(false);
    // The row takes the column's leftover height through its proportion of 1, and wxALIGN_BOTTOM
    // then drops the button to the bottom of it. The button's own proportion of 1 makes it fill
    // the row's width.
    actionRow->Add(configActionButton, 1, wxALL | wxALIGN_BOTTOM, 5);
    column->Add(actionRow, 1, wxEXPAND, 5);
    hostsBox->Add(column, 0, wxEXPAND, 5);
    configHostList = new wxListCtrl(hostsOwner, kConfigHostListId, wxDefaultPosition, wxDefaultSize,
                                    wxLC_REPORT);
    configHostList->Enable(false);
    hostsBox->Add(configHostList, 1, wxEXPAND | wxALL, 5);
    pageSizer->Add(hostsBox, 1, wxEXPAND | wxALL, 5);

    auto* fileBox = new wxStaticBoxSizer(
        new wxStaticBox(configPanel, wxID_ANY, "Select File or Directory"), wxHORIZONTAL);
    wxWindow* fileOwner = fileBox->GetStaticBox();
    // Cells fill row by row in the order of the Add calls, so the nine calls below are the layout:
    // label, text, button; gap, check box, gap; label, text, button. Leaving out or reordering one
    // shifts all that follow.
    auto* grid = new wxFlexGridSizer(3, 3, 0, 0);
    // Column 1, counted from zero, holds the text fields and takes all the extra width; the labels
    // and Browse buttons keep theirs.
    grid->AddGrowableCol(1);
    grid->SetFlexibleDirection(wxBOTH);
    // Applies only when one direction is not flexible; with wxBOTH set above it changes nothing.
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

    sendFileLabel = new wxStaticText(fileOwner, wxID_ANY, "Send  File");
    grid->Add(sendFileLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    configFileText = new wxTextCtrl(fileOwner, wxID_ANY, wxEmptyString);
    grid->Add(configFileText, 0, wxEXPAND | wxALL | wxALIGN_CENTER_VERTICAL, 5);
    configFileBrowseButton =
        new wxButton(fileOwner, wxID_ANY, "Browse", wxDefaultPosition, wxDefaultSize, 0);
    grid->Add(configFileBrowseButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    // Placeholder for column 0, so that the check box lands in column 1 under the text field; the
    // one after it fills column 2.
    grid->Add(0, 0, 1, wxEXPAND, 5);
    restoreDefaultCheck = new wxCheckBox(fileOwner, wxID_ANY, "Restore Default Configuration",
                                         wxDefaultPosition, wxDefaultSize, 0);
    grid->Add(restoreDefaultCheck, 0, wxEXPAND | wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(0, 0, 1, wxEXPAND, 5);

    backupDirLabel = new wxStaticText(fileOwner, wxID_ANY, "Get to Directory");
    grid->Add(backupDirLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    backupDirText = new wxTextCtrl(fileOwner, wxID_ANY, wxEmptyString);
    grid->Add(backupDirText, 0, wxEXPAND | wxALL | wxALIGN_CENTER_VERTICAL, 5);
    backupDirBrowseButton =
        new wxButton(fileOwner, wxID_ANY, "Browse", wxDefaultPosition, wxDefaultSize, 0);
    grid->Add(backupDirBrowseButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    fileBox->Add(grid, 1, wxEXPAND, 5);
    pageSizer->Add(fileBox, 0, wxEXPAND | wxBOTTOM | wxRIGHT | wxLEFT, 5);

    configPanel->SetSizer(pageSizer);
    configPanel->Layout();
    pageSizer->Fit(configPanel);
    // The last argument selects the page, so the window opens on it.
    notebook->AddPage(configPanel, "Configuration", true);
}

// Has the same host box as the configuration page, but with separate buttons and list, so each
// page keeps its own set of controls.
void MainWindowFB::BuildFirmwarePage() {
    firmwarePanel =
        new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* column = nullptr;
    auto* hostsBox =
        MakeSelectedHostsBox(firmwarePanel, column, firmwareAddButton, firmwareRemoveButton,
                             firmwareRemoveAllButton, firmwareShowLogButton);
    wxWindow* hostsOwner = hostsBox->GetStaticBox();
    // A stretching gap that pushes Send Now and Cancel to the bottom of the column, away from the
    // common buttons.
    column->Add(0, 0, 1, wxEXPAND, 5);
    firmwareSendButton = new wxButton(hostsOwner, wxID_ANY, "Send Now", wxDefaultPosition,
                                      wxDefaultSize, wxBU_EXACTFIT);
    firmwareSendButton->Enable(false);
    column->Add(firmwareSendButton, 0, wxEXPAND | wxALL, 5);
    firmwareCancelButton = new wxButton(hostsOwner, wxID_ANY, "Cancel", wxDefaultPosition,
                                        wxDefaultSize, wxBU_EXACTFIT);
    firmwareCancelButton->Enable(false);
    column->Add(firmwareCancelButton, 0, wxEXPAND | wxALL, 5);
    hostsBox->Add(column, 0, wxEXPAND, 5);

    auto* listColumn = new wxBoxSizer(wxVERTICAL);
    firmwareHostList = new wxListCtrl(hostsOwner, kFirmwareHostListId, wxDefaultPosition,
                                      wxDefaultSize, wxLC_REPORT);
    firmwareHostList->Enable(false);
    listColumn->Add(firmwareHostList, 1, wxEXPAND | wxALL, 5);
    hostsBox->Add(listColumn, 1, wxEXPAND, 5);
    pageSizer->Add(hostsBox, 1, wxEXPAND | wxALL, 5);

    auto* fileBox = new wxStaticBoxSizer(new wxStaticBox(firmwarePanel, wxID_ANY, "Firmware File"),
                                         wxHORIZONTAL);
    wxWindow* fileOwner = fileBox->GetStaticBox();
    firmwareFileText = new wxTextCtrl(fileOwner, wxID_ANY, wxEmptyString);
    fileBox->Add(firmwareFileText, 1, wxALL, 5);
    firmwareFileBrowseButton =
        new wxButton(fileOwner, wxID_ANY, "Browse", wxDefaultPosition, wxDefaultSize, 0);
    fileBox->Add(firmwareFileBrowseButton, 0, wxALL, 5);
    pageSizer->Add(fileBox, 0, wxEXPAND | wxBOTTOM | wxRIGHT | wxLEFT, 5);

    firmwarePanel->SetSizer(pageSizer);
    firmwarePanel->Layout();
    pageSizer->Fit(firmwarePanel);
    // Not selected, so the configuration page stays in front.
    notebook->AddPage(firmwarePanel, "Firmware", false);
}

// Items with a fixed id are routed by that id. New and Open get generated ids, which ConnectEvents
// reads back by position, so the start of the File menu must keep its order.
void MainWindowFB::BuildMenus() {
    menuBar = new wxMenuBar(0);

    fileMenu = new wxMenu();
    // Positions count separators too: New is 0, the separator 1, Open 2. An item inserted above
    // Open would move it, and the lookup at position 2 would bind the wrong entry.
    fileMenu->Append(wxID_ANY, "&New Workspace\tCtrl+N", wxEmptyString, wxITEM_NORMAL);
    fileMenu->AppendSeparator();
    fileMenu->Append(wxID_ANY, "&Open workspace\tCtrl+O", wxEmptyString, wxITEM_NORMAL);
    fileMenu->AppendSeparator();
    fileMenu->Append(kExitId, "E&xit\tCtrl+Q", wxEmptyString, wxITEM_NORMAL);
    // Recent workspaces follow this trailing separator.
    fileMenu->AppendSeparator();
    menuBar->Append(fileMenu, "&File");

    hostsMenu = new wxMenu();
    hostsMenu->Append(kAddHostsId, "Add Hosts...", wxEmptyString, wxITEM_NORMAL);
    hostsMenu->Append(kRemoveHostsId, "Remove Selected Hosts", wxEmptyString, wxITEM_NORMAL);
    hostsMenu->AppendSeparator();
    hostsMenu->Append(kSetPasswordId, "Set Password", wxEmptyString, wxITEM_NORMAL);
    hostsMenu->Append(kConfigureHostId, "Configure Host", wxEmptyString, wxITEM_NORMAL);
    menuBar->Append(hostsMenu, "&Hosts");

    settingsMenu = new wxMenu();
    settingsMenu->Append(kEmailSettingsId, "Email server settings", wxEmptyString, wxITEM_NORMAL);
    menuBar->Append(settingsMenu, "&Settings");

    helpMenu = new wxMenu();
    helpMenu->Append(kAboutId, "About...\tF1", wxEmptyString, wxITEM_NORMAL);
    menuBar->Append(helpMenu, "&Help");

    // The frame takes ownership of the bar, and the bar owns its menus; the member pointers only
    // refer to them.
    SetMenuBar(menuBar);
}

// The slots are passed as pointers to virtual members, so each event is dispatched on the real
// object and reaches the derived window's override, although the binding is made in the base
// constructor.
void MainWindowFB::ConnectEvents() {
    Route(this, wxEVT_CLOSE_WINDOW, &MainWindowFB::OnClose);
    // Key events do not climb from a child to its parent, so this sees only keys delivered to the
    // frame itself.
    Route(this, wxEVT_KEY_DOWN, &MainWindowFB::OnKeyDown);
    Route(hostList, wxEVT_LEFT_DCLICK, &MainWindowFB::OnHostListDClick);
    Route(hostList, wxEVT_LIST_BEGIN_DRAG, &MainWindowFB::OnHostListBeginDrag);
    // One slot serves the three lists. The event carries the id of its list, 1000, 1001 or 1002 as
    // given at creation, which tells them apart.
    for (wxListCtrl* list : {hostList, configHostList, firmwareHostList}) {
        Route(list, wxEVT_LIST_COL_END_DRAG, &MainWindowFB::OnListColEndDrag);
    }
    // Selecting and deselecting share a slot, so moving the selection from one row to another can
    // call it twice, the first time with no row selected. The same goes for the other two lists.
    Route(hostList, wxEVT_LIST_ITEM_SELECTED, &MainWindowFB::OnHostListSelectionChanged);
    Route(hostList, wxEVT_LIST_ITEM_DESELECTED, &MainWindowFB::OnHostListSelectionChanged);
    Route(hostList, wxEVT_RIGHT_DOWN, &MainWindowFB::OnHostListRightDown);
    // Size events do not propagate either, so each has to be bound on the control whose size
    // matters.
    Route(hostList, wxEVT_SIZE, &MainWindowFB::OnHostListSize);
    Route(notebook, wxEVT_NOTEBOOK_PAGE_CHANGED, &MainWindowFB::OnNotebookPageChanged);
    Route(operationRadio, wxEVT_RADIOBOX, &MainWindowFB::OnOperationSelected);
    Route(configAddButton, wxEVT_BUTTON, &MainWindowFB::OnConfigAddHosts);
    Route(configRemoveButton, wxEVT_BUTTON, &MainWindowFB::OnConfigRemove);
    Route(configRemoveAllButton, wxEVT_BUTTON, &MainWindowFB::OnConfigRemoveAll);
    Route(configShowLogButton, wxEVT_BUTTON, &MainWindowFB::OnConfigShowLog);
    Route(configActionButton, wxEVT_BUTTON, &MainWindowFB::OnConfigAction);
    Route(configHostList, wxEVT_LIST_ITEM_SELECTED, &MainWindowFB::OnConfigListSelectionChanged);
    Route(configHostList, wxEVT_LIST_ITEM_DESELECTED, &MainWindowFB::OnConfigListSelectionChanged);
    Route(configHostList, wxEVT_SIZE, &MainWindowFB::OnConfigListSize);
    Route(configFileText, wxEVT_SIZE, &MainWindowFB::OnConfigFileTextSize);
    Route(configFileBrowseButton, wxEVT_BUTTON, &MainWindowFB::OnConfigFileBrowse);
    Route(restoreDefaultCheck, wxEVT_CHECKBOX, &MainWindowFB::OnRestoreDefaultChecked);
    Route(backupDirText, wxEVT_SIZE, &MainWindowFB::OnBackupDirTextSize);
    Route(backupDirBrowseButton, wxEVT_BUTTON, &MainWindowFB::OnBackupDirBrowse);
    Route(firmwarePanel, wxEVT_SIZE, &MainWindowFB::OnFirmwarePanelSize);
    Route(firmwareAddButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareAddHosts);
    Route(firmwareRemoveButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareRemove);
    Route(firmwareRemoveAllButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareRemoveAll);
    Route(firmwareShowLogButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareShowLog);
    Route(firmwareSendButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareSend);
    Route(firmwareCancelButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareCancel);
    Route(firmwareHostList, wxEVT_LIST_ITEM_SELECTED,
          &MainWindowFB::OnFirmwareListSelectionChanged);
    Route(firmwareHostList, wxEVT_LIST_ITEM_DESELECTED,
          &MainWindowFB::OnFirmwareListSelectionChanged);
    Route(firmwareHostList, wxEVT_SIZE, &MainWindowFB::OnFirmwareListSize);
    Route(firmwareFileText, wxEVT_SIZE, &MainWindowFB::OnFirmwareFileTextSize);
    Route(firmwareFileBrowseButton, wxEVT_BUTTON, &MainWindowFB::OnFirmwareFileBrowse);
    // Menu items route by id on the frame, so the pop-up menu's items with
    // the same ids reach the same slots.
    Route(this, wxEVT_MENU, &MainWindowFB::OnNewWorkspace,
          fileMenu->FindItemByPosition(0)->GetId());
    // Position 2, because the separator after New takes position 1.
    Route(this, wxEVT_MENU, &MainWindowFB::OnOpenWorkspace,
          fileMenu->FindItemByPosition(2)->GetId());
    Route(this, wxEVT_MENU, &MainWindowFB::OnExit, kExitId);
    Route(this, wxEVT_MENU, &MainWindowFB::OnAddHosts, kAddHostsId);
    Route(this, wxEVT_MENU, &MainWindowFB::OnRemoveHosts, kRemoveHostsId);
    // The toolkit asks for the state of these three items through update events; one slot answers
    // for them all and can tell them apart by the event's id.
    for (int id : {kRemoveHostsId, kSetPasswordId, kConfigureHostId}) {
        Route(this, wxEVT_UPDATE_UI, &MainWindowFB::OnUpdateHostItems, id);
    }
    Route(this, wxEVT_MENU, &MainWindowFB::OnSetPassword, kSetPasswordId);
    Route(this, wxEVT_MENU, &MainWindowFB::OnConfigureHost, kConfigureHostId);
    Route(this, wxEVT_MENU, &MainWindowFB::OnEmailSettings, kEmailSettingsId);
    Route(this, wxEVT_MENU, &MainWindowFB::OnAbout, kAboutId);
    // Bound directly rather than through Route because the handler removes itself after one call
    // and needs no entry in unbinders_.
    splitter->Bind(wxEVT_IDLE, &MainWindowFB::OnSplitterFirstIdle, this);
}

// Reads initialSashPosition only now, after derived constructors have run. If one of them set 420,
// the sash starts at 350 from the constructor's split and moves to 420 here.
void MainWindowFB::OnSplitterFirstIdle(wxIdleEvent& event) {
    // The initial split asks for the position already; setting it again
    // once the first layout is done makes it hold.
    splitter->SetSashPosition(initialSashPosition, true);
    // Without this, every idle period would put the sash back and undo the operator's dragging.
    splitter->Unbind(wxEVT_IDLE, &MainWindowFB::OnSplitterFirstIdle, this);
    // Lets other idle handlers on the splitter run as well.
    event.Skip();
}

}  // namespace fleetdesk::ui
