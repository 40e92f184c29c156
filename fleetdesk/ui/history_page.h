// HistoryPage: the main window's "History" page: the history panel, and
// which hosts it shows (the host list's selection, or every listed host
// when none is selected), applied when the page shows and the hosts or
// their history changed.
//
// Not a window: it owns no control (the panel is a child of the frame's
// notebook). GUI thread only.
#pragma once

#include <vector>

namespace fleetdesk::ui {

class HistoryPanel;
class MainWindow;

class HistoryPage {
  public:
    explicit HistoryPage(MainWindow& window) : w_(window) {}

    // Creates the panel and adds it to the notebook, not selected.
    void Construct();
    HistoryPanel* Panel() const { return panel_; }

    // The hosts or the host list changed: the filter is applied again when
    // the page shows (at once when it shows now).
    void MarkStale() { stale_ = true; }
    void OnHostSelectionChanged();
    void OnPageShown();
    // A history record was added for the host.
    void OnHistoryChanged(int hostId);
    void ApplyFilter();
    void Clear();
    void Enable(bool enabled);

    bool IsShowing() const;

  private:
    std::vector<int> FilterIds() const;

    MainWindow& w_;
    HistoryPanel* panel_ = nullptr;
    bool stale_ = true;
};

}  // namespace fleetdesk::ui
