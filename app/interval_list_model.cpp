#include "interval_list_model.h"

namespace pelcor {

IntervalListModel::IntervalListModel(QObject* parent) : QAbstractListModel(parent) {}

void IntervalListModel::Append(std::string_view utf8_text) {
  offsets_.push_back(static_cast<uint32_t>(arena_.size()));
  arena_.append(utf8_text);
}

void IntervalListModel::Publish() {
  const int count = Count();
  if (count <= published_) return;
  // One insert per batch: a view relays out once per tick, not once per line.
  beginInsertRows(QModelIndex(), published_, count - 1);
  published_ = count;
  endInsertRows();
}

void IntervalListModel::DropUnpublishedFrom(int count) {
  const int keep = count < published_ ? published_ : count;
  if (keep >= Count()) return;
  const auto k = static_cast<std::size_t>(keep);
  arena_.resize(offsets_[k]);
  offsets_.resize(k);
}

void IntervalListModel::Clear() {
  beginResetModel();
  arena_.clear();
  offsets_.clear();
  published_ = 0;
  endResetModel();
}

std::string_view IntervalListModel::RawText(int row) const {
  const auto r = static_cast<std::size_t>(row);
  const std::size_t begin = offsets_[r];
  const std::size_t end = r + 1 < offsets_.size() ? offsets_[r + 1] : arena_.size();
  return std::string_view(arena_).substr(begin, end - begin);
}

QString IntervalListModel::LineText(int row) const {
  const std::string_view text = RawText(row);
  return QString::asprintf("[%05d]   ", row) +
         QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int IntervalListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : published_;
}

QVariant IntervalListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() < 0 || index.row() >= published_) {
    return QVariant();
  }
  return LineText(index.row());
}

}  // namespace pelcor
