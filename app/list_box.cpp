#include "list_box.h"

#include <QFontMetrics>
#include <QHeaderView>

#include "row_painter.h"

namespace pelcor {

ListBox::ListBox(QWidget* parent) : QTableView(parent) {
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setShowGrid(false);
  // Opaque, so that a repaint of the list or its scroll bars does not repaint the frame behind it.
  setAutoFillBackground(true);
  setItemDelegate(new RowPainter(this));
  setWordWrap(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  QHeaderView* rows = verticalHeader();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setMinimumSectionSize(1);
  rows->setDefaultSectionSize(fontMetrics().height() + 2);
}

void ListBox::setModel(QAbstractItemModel* model) {
  QTableView::setModel(model);
  // The one column spans the view; its width never depends on the rows' texts.
  horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
}

void ListBox::ScrollToRow(int row, ScrollHint hint) {
  if (model() == nullptr) return;
  // The scroll range still reflects the rows before the last insert: lay out now, once, instead of
  // at the layout the insert scheduled.
  executeDelayedItemsLayout();
  scrollTo(model()->index(row, 0), hint);
}

}  // namespace pelcor
