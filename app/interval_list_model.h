// The model behind a channel's list of logged intervals (ListCnt). Up to kMaxListLines per channel,
// twelve channels at once: each line is kept as its interval text alone, in one UTF-8 arena, and
// the "[00000]   " prefix is made from the row number when a line is shown.
#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor {

// A channel's list holds as many lines as a 16-bit line index counts.
inline constexpr int kMaxListLines = std::numeric_limits<int16_t>::max();

class IntervalListModel final : public QAbstractListModel {
 public:
  explicit IntervalListModel(QObject* parent = nullptr);

  // Lines held, including appended ones not yet announced to views.
  int Count() const { return static_cast<int>(offsets_.size()); }
  // Appends a line whose text (without its number) is `utf8_text`. Views learn of it at Publish().
  void Append(std::string_view utf8_text);
  // Announces every line appended since the last Publish() to the views in one insert.
  void Publish();
  // Takes back the lines appended after the first `count` that no view has been told of yet (lines
  // that never reached the log file). Published lines stay.
  void DropUnpublishedFrom(int count);
  // Removes all lines.
  void Clear();
  // The line as the list shows it: "[" + five-digit row number + "]   " + text.
  QString LineText(int row) const;
  // The interval text of a line alone.
  std::string_view RawText(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::string arena_;
  std::vector<uint32_t> offsets_;  // start of each line in arena_; a line ends where the next starts
  int published_ = 0;
};

}  // namespace pelcor
