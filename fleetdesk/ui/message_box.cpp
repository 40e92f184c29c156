#include "message_box.h"

#include <utility>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

namespace fleetdesk::ui {
namespace {
MessageResponder& Responder() {
    static MessageResponder responder;
    return responder;
}

// The toolkit leaves the native box untitled when its caption is the
// toolkit's default one ("Message"). The native window exists only while the
// box runs, so the title is set from the box's own loop, before the operator
// can act on it; the box's caption is kept for the title.
void TitleWhenShown(wxMessageDialog& box, const wxString& caption) {
    if (caption != wxMessageBoxCaptionStr || wxTheApp == nullptr) {
        return;
    }
    wxTheApp->CallAfter([box = wxWeakRef<wxDialog>(&box), caption] {
        if (box && box->GetHandle() != nullptr) {
            // The window's own title, which the box's SetTitle leaves alone.
            box->wxTopLevelWindow::SetTitle(caption);
        }
    });
}

// What the toolkit's message box function returns for a dialog answer.
int BoxAnswer(int id) {
    switch (id) {
        case wxID_OK:
            return wxOK;
        case wxID_YES:
            return wxYES;
        case wxID_NO:
            return wxNO;
        case wxID_HELP:
            return wxHELP;
        default:
            return wxCANCEL;  // also a box ended by the console's close
    }
}

}  // namespace

int ShowMessage(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
    if (Responder()) {
        return Responder()(MessageRequest{text, caption, style, parent});
    }
    // As the toolkit's message box function: an icon unless one is given.
    if ((style & wxICON_NONE) == 0 && (style & wxICON_MASK) == 0) {
        style |= (style & wxYES) != 0 ? wxICON_QUESTION : wxICON_INFORMATION;
    }
    wxMessageDialog box(parent, text, caption, style);
    TitleWhenShown(box, caption);
    return BoxAnswer(box.ShowModal());
}

MessageResponder SetMessageResponder(MessageResponder responder) {
    return std::exchange(Responder(), std::move(responder));
}

}  // namespace fleetdesk::ui
