// The masked password entry shared by the workspace dialogs and the
// add-hosts dialog: the text field is an ordinary text control that shows one
// mask character (U+25CF) per typed character, and the real value lives in a
// hidden string kept here. Typing always adds at the end, whatever the caret
// position; Delete and Backspace remove the selection, or else the last
// character. Tab, Escape, Space and the toolkit's special keys pass through
// unchanged and never become part of the password.
//
// Thread: GUI thread only. The object does not own the field; the dialog
// that owns both calls HandleChar from the field's character handler.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

inline constexpr wchar_t kMaskCharacter = L'\u25CF';

class MaskedPasswordEntry {
  public:
    explicit MaskedPasswordEntry(wxTextCtrl* field) : field_(field) {}

    // The character handler: updates the hidden string and the field, and
    // skips the event only for the keys that pass through.
    void HandleChar(wxKeyEvent& event);

    const wxString& password() const { return hidden_; }
    // Empties both the hidden string and the field.
    void Clear();

  private:
    void RemoveSelection();
    void ShowMask();

    wxTextCtrl* field_;
    wxString hidden_;
};

}  // namespace fleetdesk::ui
