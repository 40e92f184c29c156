#include "masked_password.h"

#include <algorithm>
#include <utility>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

namespace fleetdesk::ui {
namespace {

// Whether `c` may become part of a password: no control character (C0, DEL
// or C1), no line or paragraph separator, and no blank, which a typed Space
// never adds either.
bool IsPasswordCharacter(wxUniChar c) {
    const wxUint32 v = c.GetValue();
    return v > 32 && v != 127 && !(v >= 0x80 && v < 0xA0) && v != 0x2028 && v != 0x2029;
}

// The character a key event types; 0 for a key that types none (arrows,
// function keys, ...). A keypad digit types its digit although its key code
// is one of the toolkit's special keys.
wxUniChar TypedCharacter(const wxKeyEvent& event) {
    if (event.GetUnicodeKey() != WXK_NONE) {
        return static_cast<wxUniChar>(event.GetUnicodeKey());
    }
    const int key = event.GetKeyCode();
    return key > 0 && key < WXK_START ? static_cast<wxUniChar>(key) : wxUniChar(0);
}

}  // namespace

MaskedPasswordEntry::MaskedPasswordEntry(wxTextCtrl* field, std::function<void()> submit)
    : field_(field), submit_(std::move(submit)) {
    field_->Bind(wxEVT_TEXT_PASTE, &MaskedPasswordEntry::OnPaste, this);
    field_->Bind(wxEVT_TEXT_COPY, &MaskedPasswordEntry::OnCopyOrCut, this);
    field_->Bind(wxEVT_TEXT_CUT, &MaskedPasswordEntry::OnCopyOrCut, this);
    field_->Bind(wxEVT_TEXT, &MaskedPasswordEntry::OnText, this);
    field_->Bind(wxEVT_KEY_DOWN, &MaskedPasswordEntry::OnKeyOrMenu, this);
    field_->Bind(wxEVT_RIGHT_DOWN, &MaskedPasswordEntry::OnKeyOrMenu, this);
}

MaskedPasswordEntry::~MaskedPasswordEntry() {
    field_->Unbind(wxEVT_TEXT_PASTE, &MaskedPasswordEntry::OnPaste, this);
    field_->Unbind(wxEVT_TEXT_COPY, &MaskedPasswordEntry::OnCopyOrCut, this);
    field_->Unbind(wxEVT_TEXT_CUT, &MaskedPasswordEntry::OnCopyOrCut, this);
    field_->Unbind(wxEVT_TEXT, &MaskedPasswordEntry::OnText, this);
    field_->Unbind(wxEVT_KEY_DOWN, &MaskedPasswordEntry::OnKeyOrMenu, this);
    field_->Unbind(wxEVT_RIGHT_DOWN, &MaskedPasswordEntry::OnKeyOrMenu, this);
}

void MaskedPasswordEntry::HandleChar(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
        // The dialog's action, before the field could take the key as text.
        if (submit_) {
            submit_();
        } else {
            event.Skip();
        }
        return;
    }
    if (key == WXK_DELETE || key == WXK_BACK) {
        if (hidden_.empty()) {
            return;
        }
        long from = 0;
        long to = 0;
        field_->GetSelection(&from, &to);
        if (from != to) {
            RemoveSelection();
        } else {
            hidden_.RemoveLast();
        }
        ShowMask();
        return;
    }
    if (key == WXK_TAB || key == WXK_ESCAPE || key == WXK_SPACE) {
        event.Skip();
        return;
    }
    const wxUniChar typed = TypedCharacter(event);
    if (typed == 0) {
        event.Skip();  // a special key: caret movement, function keys, ...
        return;
    }
    if (typed.GetValue() < 32) {
        // Control keys edit, they never type.
        if (typed == WXK_CONTROL_A) {
            field_->SelectAll();
        } else if (typed == WXK_CONTROL_V) {
            // The toolkit's paste key: it comes back as a paste (OnPaste).
            event.Skip();
        }
        return;
    }
    if (event.ControlDown() || event.AltDown()) {
        return;  // a shortcut with a character key, not typing
    }
    Insert(wxString(typed));
}

void MaskedPasswordEntry::Insert(const wxString& text) {
    wxString typed;
    for (wxUniChar c : text) {
        if (IsPasswordCharacter(c)) {
            typed += c;
        }
    }
    if (typed.empty()) {
        return;
    }
    // Under GTK a character typed over a selection arrives after the field
    // has already lost the selected text (and before it reports the change).
    if (!ShowsHidden()) {
        AdoptToolkitChange();
        ShowMask();
    }
    RemoveSelection();
    hidden_ += typed;
    ShowMask();
}

void MaskedPasswordEntry::OnPaste(wxClipboardTextEvent&) {
    // Not skipped: the field itself never takes the clipboard's text.
    wxString text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) {
            text = data.GetText();
        }
        wxTheClipboard->Close();
    }
    Insert(text);
}

void MaskedPasswordEntry::OnCopyOrCut(wxClipboardTextEvent&) {
    // Not skipped: the masks are nothing to copy, and the password stays here.
}

void MaskedPasswordEntry::OnKeyOrMenu(wxEvent& event) {
    event.Skip();
    before_.shown = field_->GetValue();
    field_->GetSelection(&before_.from, &before_.to);
}

void MaskedPasswordEntry::OnText(wxCommandEvent& event) {
    event.Skip();
    if (!ShowsHidden()) {
        AdoptToolkitChange();
        ShowMask();
    }
}

void MaskedPasswordEntry::AdoptToolkitChange() {
    // Where the toolkit deleted exactly the selection it had (before it
    // hands over a character typed over it, or the menu's Delete), the
    // hidden characters go with it; any other change is not adopted.
    const wxString now = field_->GetValue();
    const Snapshot& b = before_;
    if (b.from < b.to && b.to <= static_cast<long>(b.shown.length()) &&
        now == b.shown.Mid(0, b.from) + b.shown.Mid(b.to)) {
        RemoveRange(b.shown, b.from, b.to);
        before_ = Snapshot{};
    }
}

void MaskedPasswordEntry::RemoveSelection() {
    long from = 0;
    long to = 0;
    field_->GetSelection(&from, &to);
    if (from == to) {
        return;
    }
    RemoveRange(field_->GetValue(), from, to);
    ShowMask();
}

void MaskedPasswordEntry::RemoveRange(const wxString& shown, long from, long to) {
    // A hidden character per mask; the blanks a Space leaves in the field
    // stand for none.
    const auto hiddenBefore = [&](long position) {
        const long end = std::clamp(position, 0L, static_cast<long>(shown.length()));
        const auto masks = std::count(shown.begin(), shown.begin() + end, kMaskCharacter);
        return std::min(static_cast<size_t>(masks), hidden_.length());
    };
    const size_t first = hiddenBefore(from);
    const size_t last = hiddenBefore(to);
    hidden_.erase(first, last - first);
}

void MaskedPasswordEntry::ShowMask() {
    field_->ChangeValue(wxString(kMaskCharacter, hidden_.length()));
    field_->SetInsertionPointEnd();
}

bool MaskedPasswordEntry::ShowsHidden() const {
    size_t masks = 0;
    for (wxUniChar c : field_->GetValue()) {
        if (c == kMaskCharacter) {
            ++masks;
        } else if (c != ' ') {
            return false;
        }
    }
    return masks == hidden_.length();
}

void MaskedPasswordEntry::Clear() {
    hidden_.clear();
    field_->ChangeValue(wxString());
}

}  // namespace fleetdesk::ui
