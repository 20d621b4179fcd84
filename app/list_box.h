// ListBox: the list box of a channel's logged intervals. A one-column table view without headers or
// grid, because QListView lays every row out again at each insert (its cost grows with the list),
// while a table view with fixed row heights inserts and scrolls at a cost independent of the fill.
#pragma once

#include <QTableView>

namespace pelcor {

class ListBox final : public QTableView {
 public:
  explicit ListBox(QWidget* parent = nullptr);
  void setModel(QAbstractItemModel* model) override;
  // Scrolls so that `row` stands where `hint` says, as far as the list allows (the last rows
  // cannot move to the top). Rows inserted just before are laid out first.
  void ScrollToRow(int row, ScrollHint hint);
};

}  // namespace pelcor
