// The compact list model: lines become visible to views only at Publish, in one insert per batch,
// and are shown with their zero-filled row number.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "interval_list_model.h"

namespace pelcor_test {
namespace {

using pelcor::IntervalListModel;

TEST(IntervalListModelTest, PublishAnnouncesEachBatchInOneInsert) {
  IntervalListModel model;
  QSignalSpy inserted(&model, &IntervalListModel::rowsInserted);

  model.Append("0時間0分0.0010000秒");
  model.Append("1.5 ms");
  model.Append("");  // an empty text is still a line
  EXPECT_EQ(model.Count(), 3);
  EXPECT_EQ(model.rowCount(), 0) << "views must not see lines before Publish";

  model.Publish();
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 2);
  EXPECT_EQ(model.rowCount(), 3);

  model.Publish();  // nothing new: no signal
  EXPECT_EQ(inserted.count(), 1);

  model.Append("2 μs");
  model.Publish();
  ASSERT_EQ(inserted.count(), 2);
  EXPECT_EQ(inserted[1][1].toInt(), 3);
  EXPECT_EQ(inserted[1][2].toInt(), 3);

  const QString expected[] = {QString::fromUtf8("[00000]   0時間0分0.0010000秒"),
                              QStringLiteral("[00001]   1.5 ms"), QStringLiteral("[00002]   "),
                              QString::fromUtf8("[00003]   2 μs")};
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(model.data(model.index(row), Qt::DisplayRole).toString(), expected[row]) << "row " << row;
  }
  EXPECT_EQ(model.RawText(1), "1.5 ms");
  EXPECT_EQ(model.RawText(3), "2 μs");
  EXPECT_FALSE(model.data(model.index(0), Qt::EditRole).isValid());
}

TEST(IntervalListModelTest, ClearEmptiesAndNumberingRestarts) {
  IntervalListModel model;
  model.Append("a");
  model.Append("b");
  model.Publish();
  QSignalSpy reset(&model, &IntervalListModel::modelReset);
  model.Clear();
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(model.Count(), 0);
  EXPECT_EQ(model.rowCount(), 0);
  model.Append("c");
  model.Publish();
  EXPECT_EQ(model.LineText(0), QStringLiteral("[00000]   c"));
}

TEST(IntervalListModelTest, RowNumbersBeyondFiveDigitsGrow) {
  IntervalListModel model;
  for (int i = 0; i <= 100000; ++i) model.Append(i == 100000 ? "last" : "x");
  model.Publish();
  EXPECT_EQ(model.LineText(32766), QStringLiteral("[32766]   x"));
  EXPECT_EQ(model.LineText(99999), QStringLiteral("[99999]   x"));
  EXPECT_EQ(model.LineText(100000), QStringLiteral("[100000]   last"));
}

}  // namespace
}  // namespace pelcor_test
