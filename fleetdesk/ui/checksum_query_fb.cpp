/*
 * Lays out the checksum prompt as two columns: a warning picture on the left, and on the right the
 * explanation, the entry field, the buttons, a hint and a support link. The picture is compiled in
 * as text and scaled when the dialog is built, so no image file is needed at run time. The link
 * starts without text, and the derived dialog fills it in once it knows the address. Clicks on the
 * buttons and the link go to virtual handlers, so the derived class decides when the dialog may
 * end.
 */
#include "checksum_query_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/sizer.h>

namespace fleetdesk::ui {
namespace {

// Warning triangle: red border, yellow inside, black exclamation mark.
const char* const kWarningXpm[] = {"48 48 9 1",
                                   ". c None",
                                   "K c #404040",
                                   "R c #E02020",
                                   "Y c #FFE850",
                                   "k c #000000",
                                   "o c #F08000",
                                   "r c #C00000",
                                   "w c #FFF8C0",
                                   "y c #FFD800",
                                   "................................................",
                                   "................................................",
                                   "................................................",
                                   ".......................r........................",
                                   ".......................r........................",
                                   "......................rrr.......................",
                                   "......................rRr.......................",
                                   ".....................rrRrr......................",
                                   ".....................rRRRr......................",
                                   "....................rrRoRrr.....................",
                                   "....................rRRoRRr.....................",
                                   "...................rrRoyoRrr....................",
                                   "...................rRRoyoRRr....................",
                                   "..................rrRoyyyoRrr...................",
                                   ".................rrRRKkkkkKRrr..................",
                                   ".................rrRoKkkkkKRrr..................",
                                   "................rrRRoKkkkkKRRrr.................",
                                   "................rrRoyKkkkkKoRrr.................",
                                   "...............rrRRoyKkkkkKoRRrr................",
                                   "...............rRRoyyKkkkkKyoRRr................",
                                   "..............rrRRoyyKkkkkKyoRRrr...............",
                                   "..............rRRoyyyKkkkkKyyoRRr...............",
                                   ".............rrRRyyyYKkkkkKYyyRRrr..............",
                                   ".............rRRoyyYyKkkkkKyyyoRRr..............",
                                   "............rrRRyyYyyKkkkkKyyyyRRrr.............",
                                   "............rRRoyYyyyKkkkkKyyyyoRRr.............",
                                   "...........rrRoyyyyyyKkkkkKyyyyyoRrr............",
                                   "...........rRRoyyyyyyKkkkkKyyYyyoRRr............",
                                   "..........rrRoyyyyyyyYKkkKyyYyyyyoRrr...........",
                                   "..........rRRoyyyyyyYyKkkKyYyyyyyoRRr...........",
                                   ".........rrRoyyyyyyyyyKkkKyyyyyyyyoRrr..........",
                                   ".........rRRoyyyyyyyyyKkkKyyyyyyyyoRRr..........",
                                   "........rrRoyyyyyyyyyyyyyyyyyyyyyyyoRrr.........",
                                   "........rRRoyyyyyyyyyyyyyyyyyyyyyyyoRRr.........",
                                   ".......rrRoyyyyyyyyyyyyyyyyyyyyyyyyyoRrr........",
                                   "......rrRRoyyyyyyyyyyykkkyyyyyyyyyyyoRRrr.......",
                                   "......rrRoyyyyyyyyyyykkkkkyyyyyyyyyyyoRrr.......",
                                   ".....rrRRoyyyyyyyyyyykkkkkyyyyyyyyyyyoRRrr......",
                                   ".....rrRoyyyywyyyyyyykkkkkyyyyyyyyywyyoRrr......",
                                   "....rrRRoyyyyyyyyyyyyykkkyyyyyyyyyyyyyoRRrr.....",
                                   "....rRRoooooooooooooooooooooooooooooooooRRr.....",
                                   "...rrRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRrr....",
                                   "...rRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRr....",
                                   "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr...",
                                   "................................................",
                                   "................................................",
                                   "................................................",
                                   "................................................"};

}  // namespace

ChecksumQueryFB::ChecksumQueryFB(wxWindow* parent, wxWindowID id, const wxString& title,
                                 const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // Default sizes put no lower or upper limit on the dialog, leaving the size to the constructor
    // argument and the fitting step further down.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);
    // The horizontal row holds the picture and the text column side by side; the vertical sizer
    // around it only lets the row fill the dialog.
    auto* row = new wxBoxSizer(wxHORIZONTAL);

    // The 48 x 48 picture shown in a 32 x 32 area.
    const wxImage picture =
        wxBitmap(kWarningXpm).ConvertToImage().Scale(32, 32, wxIMAGE_QUALITY_HIGH);
    // Scaling is an operation of wxImage, so the picture went from bitmap to image and is turned
    // back into a bitmap here. Both sides shrink by the same factor, 48 x 2/3 = 32, which keeps
    // the proportions, and the control's size matches the result.
    warningBitmap =
        new wxStaticBitmap(this, wxID_ANY, wxBitmap(picture), wxDefaultPosition, wxSize(32, 32));
    row->Add(warningBitmap, 0, wxLEFT | wxTOP, 5);

    auto* column = new wxBoxSizer(wxVERTICAL);
    explanationText = new wxStaticText(
        this, wxID_ANY,
        "It seems that you are reverting to an old firmware version that does not have MD5 "
        "checksum included. Please input the checksum onto the text field bellow.");
    // Wrap puts line breaks into the label so that lines stay within 200 pixels where words allow.
    // Without it the text would ask for its full width on a single line and stretch the dialog.
    // The text must be set first, since Wrap works on the current label.
    explanationText->Wrap(200);
    column->Add(explanationText, 0, wxTOP | wxRIGHT | wxLEFT, 5);

    checksumText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    // In a vertical sizer wxEXPAND acts on the width, so the field becomes as wide as the column
    // while its height stays that of one line.
    column->Add(checksumText, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Both buttons get generated identifiers instead of wxID_OK and wxID_CANCEL. The dialog's
    // built-in handling of those two does not apply to them, so a click has an effect only through
    // the handlers bound at the end. An "Ok" click therefore cannot close the dialog ahead of the
    // checksum test.
    okButton = new wxButton(this, wxID_ANY, "Ok");
    buttons->Add(okButton, 0, wxALL, 5);
    cancelButton = new wxButton(this, wxID_ANY, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    // The row is stretched to the column's width, but neither button has a proportion, so both
    // keep their own size and stay at the left.
    column->Add(buttons, 0, wxEXPAND, 5);

    hintText = new wxStaticText(this, wxID_ANY,
                                "Don't have checksum? Please send e-mail to support (see link "
                                "bellow) and provide us the version of the firmware that you "
                                "want to upload.");
    // The same limit as for the explanation, so that neither text makes the column wider than the
    // other.
    hintText->Wrap(200);
    column->Add(hintText, 0, wxALL, 5);

    // A static text stands in for a link control, so the look of a link and the reaction to a
    // click are both supplied by hand.
    supportLink = new wxStaticText(this, wxID_ANY, wxEmptyString);
    // GetFont returns a font object of its own; underlining it changes this label only and not the
    // font of other controls.
    wxFont underlined = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    underlined.SetUnderlined(true);
    supportLink->SetFont(underlined);
    // A system colour keeps the link in step with the desktop theme, where a fixed blue could be
    // hard to read on a dark background.
    supportLink->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT));
    supportLink->SetCursor(wxCursor(wxCURSOR_HAND));
    // No top border is set because the hint above already leaves 5 pixels below itself.
    column->Add(supportLink, 0, wxBOTTOM | wxRIGHT | wxLEFT, 5);

    // The column has the only non-zero proportion in the row, so extra width goes to the text and
    // the entry field while the picture keeps its place.
    row->Add(column, 1, wxEXPAND, 5);
    top->Add(row, 1, wxEXPAND, 5);

    // The sizer must be attached before the fitting call, which is given only the dialog. From
    // here on the dialog owns the sizers.
    SetSizer(top);
    FitWhenShown(*this);
    checksumText->SetFocus();

    // Window names are separate from labels, so a lookup by name still finds the link after the
    // derived dialog has changed its text.
    checksumText->SetName("checksum");
    okButton->SetName("ok");
    cancelButton->SetName("cancel");
    supportLink->SetName("supportLink");

    okButton->Bind(wxEVT_BUTTON, &ChecksumQueryFB::OnOk, this);
    cancelButton->Bind(wxEVT_BUTTON, &ChecksumQueryFB::OnCancel, this);
    // A static text sends no button event, so the link listens for the left button going down and
    // reacts to the press, not the release. Mouse events do not travel up to the parent, which is
    // why the binding is on the label itself.
    supportLink->Bind(wxEVT_LEFT_DOWN, &ChecksumQueryFB::OnSupportLinkDown, this);
}

}  // namespace fleetdesk::ui
