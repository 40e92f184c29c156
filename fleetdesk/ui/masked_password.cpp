#include "masked_password.h"

namespace fleetdesk::ui {

void MaskedPasswordEntry::HandleChar(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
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
    if (key == WXK_TAB || key == WXK_ESCAPE || key == WXK_SPACE || key >= WXK_START) {
        event.Skip();
        return;
    }
    RemoveSelection();
    const wxChar typed =
        event.GetUnicodeKey() != WXK_NONE ? event.GetUnicodeKey() : static_cast<wxChar>(key);
    hidden_ += typed;
    ShowMask();
}

void MaskedPasswordEntry::RemoveSelection() {
    long from = 0;
    long to = 0;
    field_->GetSelection(&from, &to);
    if (from == to) {
        return;
    }
    // The field shows one mask per hidden character, so positions match.
    from = std::max(0L, std::min(from, static_cast<long>(hidden_.length())));
    to = std::max(from, std::min(to, static_cast<long>(hidden_.length())));
    hidden_.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
    ShowMask();
}

void MaskedPasswordEntry::ShowMask() {
    field_->ChangeValue(wxString(kMaskCharacter, hidden_.length()));
    field_->SetInsertionPointEnd();
}

void MaskedPasswordEntry::Clear() {
    hidden_.clear();
    field_->ChangeValue(wxString());
}

}  // namespace fleetdesk::ui
