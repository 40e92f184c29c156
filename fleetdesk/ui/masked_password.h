// The masked password entry shared by the workspace dialogs and the
// add-hosts dialog: the text field is an ordinary text control that shows one
// mask character (U+25CF) per typed character, and the real value lives in a
// hidden string kept here. Typing always adds at the end, whatever the caret
// position, and replaces a selection first; Delete and Backspace remove the
// selection, or else the last character. Tab, Escape, Space and the
// toolkit's special keys pass through unchanged and never become part of
// the password; no other control character ever does either.
//
// Return and keypad Enter run the dialog's action for the field (its "Ok"
// or "Add") when one is given; otherwise they pass on to the dialog.
//
// The entry also owns the field's clipboard: a paste (keyboard or context
// menu) adds the clipboard text as if it were typed, without its line ends
// and control characters, replacing a selection; copy and cut do nothing,
// so the password never leaves through the clipboard. Any other change the
// toolkit makes to the field on its own (a drop, a middle-click insert, the
// context menu's Delete) is undone, so the field always shows exactly one
// mask per hidden character.
//
// Thread: GUI thread only. The object does not own the field; the dialog
// that owns both calls HandleChar from the field's character handler and
// keeps the entry no longer than the field.
#pragma once

#include <functional>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

inline constexpr wchar_t kMaskCharacter = L'\u25CF';

class MaskedPasswordEntry {
  public:
    explicit MaskedPasswordEntry(wxTextCtrl* field, std::function<void()> submit = {});
    ~MaskedPasswordEntry();
    MaskedPasswordEntry(const MaskedPasswordEntry&) = delete;
    MaskedPasswordEntry& operator=(const MaskedPasswordEntry&) = delete;

    // The character handler: updates the hidden string and the field, and
    // skips the event only for the keys that pass through.
    void HandleChar(wxKeyEvent& event);

    // Adds `text` as typed: replaces the selection, then appends every
    // character that typing it would add (no control characters, no blanks).
    void Insert(const wxString& text);

    const wxString& password() const { return hidden_; }
    // Empties both the hidden string and the field.
    void Clear();

  private:
    void OnPaste(wxClipboardTextEvent& event);
    void OnCopyOrCut(wxClipboardTextEvent& event);
    void OnText(wxCommandEvent& event);
    void OnKeyOrMenu(wxEvent& event);
    // Brings the hidden string in line with a change the toolkit made to the
    // field on its own, where that change is a deletion of the selection.
    void AdoptToolkitChange();
    void RemoveSelection();
    // Removes the hidden characters of field positions [from, to) of `shown`.
    void RemoveRange(const wxString& shown, long from, long to);
    void ShowMask();
    bool ShowsHidden() const;

    wxTextCtrl* field_;
    std::function<void()> submit_;
    wxString hidden_;
    // The field and its selection when the last key went down or the context
    // menu was opened: the toolkit deletes a selection before it hands over
    // the character typed over it, and the menu's Delete acts on its own.
    struct Snapshot {
        wxString shown;
        long from = 0;
        long to = 0;
    };
    Snapshot before_;
};

}  // namespace fleetdesk::ui
