// CreateWorkspaceDialog: collects and checks the data of a new workspace.
// "Ok" gathers every problem into one "Invalid data" box and keeps the dialog
// open; with none it ends with wxID_OK and Result() holds the new
// workspace's directory, name, master password and database file path. The
// dialog never creates the workspace itself (it may create the directory
// when the operator agrees). Return and keypad Enter in the password fields
// act as "Ok". The dialog opens at least at its nominal size and large
// enough for its controls.
//
// Thread: GUI thread only. Shown modally by the main window on behalf of the
// controller's create flow.
#pragma once

#include <functional>
#include <optional>

#include "fleetdesk/ui/create_workspace_dialog_fb.h"
#include "fleetdesk/ui/masked_password.h"

namespace fleetdesk::ui {

struct NewWorkspaceData {
    wxString directory;  // the data root
    wxString name;       // letters and digits only
    wxString password;   // the master password
    wxString file_path;  // directory/workspace/NAME.fdw
};

class CreateWorkspaceDialog : public CreateWorkspaceDialogFB {
  public:
    explicit CreateWorkspaceDialog(wxWindow* parent);

    // Set once the dialog ended with wxID_OK.
    const std::optional<NewWorkspaceData>& Result() const { return result_; }

    // The program's default data folder, without a trailing separator.
    static wxString DefaultDataFolder();

    // Every problem of the given data, in the order the operator reads them;
    // empty when the data is acceptable. `ask_create` answers whether a
    // missing directory should be created (asked only when it is missing).
    // On a password problem other than emptiness both password fields are
    // cleared by the caller.
    struct Check {
        wxString problems;
        wxString file_path;
        bool clear_passwords = false;
    };
    static Check Validate(const wxString& directory, const wxString& name, const wxString& password,
                          const wxString& retyped, const std::function<bool()>& ask_create);

  protected:
    void OnDirectoryBrowse(wxCommandEvent& event) override;
    void OnPasswordChar(wxKeyEvent& event) override;
    void OnRetypeChar(wxKeyEvent& event) override;
    void OnOk(wxCommandEvent& event) override;
    void OnCancel(wxCommandEvent& event) override;

  private:
    // "Ok" and Return in a password field: validate, then end or explain.
    void Accept();

    MaskedPasswordEntry password_;
    MaskedPasswordEntry retyped_;
    std::optional<NewWorkspaceData> result_;
};

}  // namespace fleetdesk::ui
