#include "message_box.h"

#include <utility>

#include <wx/msgdlg.h>

namespace fleetdesk::ui {
namespace {
MessageResponder& Responder() {
    static MessageResponder responder;
    return responder;
}
}  // namespace

int ShowMessage(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
    if (Responder()) {
        return Responder()(MessageRequest{text, caption, style, parent});
    }
    return wxMessageBox(text, caption, style, parent);
}

MessageResponder SetMessageResponder(MessageResponder responder) {
    return std::exchange(Responder(), std::move(responder));
}

}  // namespace fleetdesk::ui
