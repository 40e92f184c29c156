/*
 * Turns the four fields into a NewWorkspaceData. The Ok button and the callbacks given to both
 * password entries lead to Accept, which runs Validate over all fields, then either shows the
 * collected problems and stays open or stores result_ and ends the dialog. Key events of the
 * password controls go to the entries, and Accept reads the passwords from there, not from the
 * controls.
 */
#include "create_workspace_dialog.h"

#include <algorithm>

#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

// The base constructor creates the text controls, so they exist by the time the entries are built
// on them.
CreateWorkspaceDialog::CreateWorkspaceDialog(wxWindow* parent)
    : CreateWorkspaceDialogFB(parent),
      password_(passwordText, [this] { Accept(); }),
      retyped_(retypeText, [this] { Accept(); }) {
    directoryText->ChangeValue(DefaultDataFolder());
    directoryText->SetInsertionPointEnd();
}

wxString CreateWorkspaceDialog::DefaultDataFolder() {
    wxString root = FleetDeskModel::DefaultDataRoot();
    // Stops at one character so that a root such as "/" survives; "/data//" becomes "/data".
    while (root.length() > 1 && wxFileName::IsPathSeparator(root.Last())) {
        root.RemoveLast();
    }
    return root;
}

// Checks go on after a failure so that one message can list several problems. It is not free of
// side effects: once ask_create agrees, the directory is made at once and stays even if the name
// or password is then refused.
CreateWorkspaceDialog::Check CreateWorkspaceDialog::Validate(
    const wxString& directory, const wxString& name, const wxString& password,
    const wxString& retyped, const std::function<bool()>& ask_create) {
    Check check;
    wxString& problems = check.problems;

    if (directory.empty()) {
        problems += "Define workspace directory.\n";
    } else if (!wxDirExists(directory)) {
        if (ask_create()) {
            if (!wxFileName::Mkdir(directory, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL)) {
                problems += "Could not create workspace directory.\n";
            }
        } else {
            problems += "Workspace directory does not exist.\n";
        }
    }

    if (name.empty()) {
        problems += "Define workspace name.\n";
    } else if (std::any_of(name.begin(), name.end(), [](wxUniChar c) { return !wxIsalnum(c); })) {
        problems += "Workspace name can only contain alphanumeric characters.";
    } else {
        const wxString sep = wxFileName::GetPathSeparator();
        // "/data" and "site1" give "/data/workspace/site1.fdw" where the separator is a slash.
        // file_path stays empty when the name is refused.
        check.file_path = directory + sep + "workspace" + sep + name + ".fdw";
        if (wxFileExists(check.file_path)) {
            problems += "Workspace file: \"" + check.file_path + "\" already exists.\n";
        }
    }

    // Emptiness is tested first and leaves the entries alone, so a half-filled pair is not wiped.
    if (password.empty() || retyped.empty()) {
        problems += "Enter a password for the new workspace.\n";
    } else if (!password.IsAscii()) {
        problems += "Password can only contain ASCII characters.\n";
        check.clear_passwords = true;
    } else if (password != retyped) {
        problems += "Passwords mismatch.\n";
        check.clear_passwords = true;
    }
    return check;
}

void CreateWorkspaceDialog::OnDirectoryBrowse(wxCommandEvent&) {
    wxDirDialog dialog(this, "Select a directory", DefaultDataFolder(), wxDD_DEFAULT_STYLE);
    dialog.CentreOnParent();
    if (dialog.ShowModal() == wxID_OK) {
        directoryText->ChangeValue(dialog.GetPath());
        directoryText->SetInsertionPointEnd();
    }
}

void CreateWorkspaceDialog::OnPasswordChar(wxKeyEvent& event) {
    password_.HandleChar(event);
}

void CreateWorkspaceDialog::OnRetypeChar(wxKeyEvent& event) {
    retyped_.HandleChar(event);
}

void CreateWorkspaceDialog::OnOk(wxCommandEvent&) {
    Accept();
}

void CreateWorkspaceDialog::Accept() {
    const Check check =
        Validate(directoryText->GetValue(), nameText->GetValue(), password_.password(),
                 retyped_.password(), [] {
                     return ShowMessage(
                                "Specified workspace directory does not exist.\n Do you want "
                                "to create it?",
                                "Create directory", wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION,
                                nullptr) == wxYES;
                 });
    if (check.clear_passwords) {
        password_.Clear();
        retyped_.Clear();
    }
    if (!check.problems.empty()) {
        ShowMessage(check.problems, "Invalid data", wxOK | wxICON_ERROR, this);
        return;
    }
    // Stored before EndModal, so the result is in place when ShowModal returns.
    result_ = NewWorkspaceData{directoryText->GetValue(), nameText->GetValue(),
                               password_.password(), check.file_path};
    EndModal(wxID_OK);
}

void CreateWorkspaceDialog::OnCancel(wxCommandEvent&) {
    EndModal(wxID_CANCEL);
}

}  // namespace fleetdesk::ui
