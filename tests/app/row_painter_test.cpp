// The interval list draws its rows from glyphs laid out once per character: the picture must be the
// one the standard delegate paints, in every display mode's text, Japanese fallback glyphs included,
// for a selected row, and for a row too wide for its cell (elided by the standard delegate).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QStyledItemDelegate>

#include "interval_list_model.h"
#include "list_box.h"

namespace pelcor_test {
namespace {

using pelcor::IntervalListModel;
using pelcor::ListBox;

struct ListPicture {
  IntervalListModel model;
  ListBox view;

  ListPicture(const QStringList& lines, bool standard_delegate, int selected_row) {
    for (const QString& line : lines) model.Append(line.toStdString());
    model.Publish();
    view.setFont(QFont(QString::fromUtf8("ＭＳ Ｐゴシック"), 9));
    if (standard_delegate) view.setItemDelegate(new QStyledItemDelegate(&view));
    view.setModel(&model);
    view.resize(281, 16 * (static_cast<int>(lines.size()) + 1));
    if (selected_row >= 0) view.selectRow(selected_row);
    view.show();
    QApplication::processEvents();
  }
  QImage Grab() { return view.viewport()->grab().toImage(); }
};

TEST(RowPainterTest, RowsLookAsTheStandardDelegatePaintsThem) {
  const QStringList lines = {
      QString::fromUtf8("0時間0分0.0001000秒"),
      QString::fromUtf8("12時間34分56.7890123秒"),
      QStringLiteral("0.0010000 s"),
      QStringLiteral("1.0000 ms"),
      QString::fromUtf8("100.0 μs"),
      QStringLiteral("1,5000 ms"),
      QString::fromUtf8("123456789012345678901234567890123456789012345678901234567890時間"),
  };
  for (const int selected : {-1, 1}) {
    SCOPED_TRACE(selected < 0 ? "no row selected" : "row 1 selected");
    ListPicture cached(lines, false, selected);
    ListPicture standard(lines, true, selected);
    const QImage a = cached.Grab();
    const QImage b = standard.Grab();
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0) << "pixels that differ from the standard delegate's picture";
    EXPECT_NE(a.pixel(20, 24), a.pixel(a.width() - 2, a.height() - 2)) << "the rows must not be blank";
  }
}

}  // namespace
}  // namespace pelcor_test
