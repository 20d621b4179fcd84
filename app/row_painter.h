// RowPainter: paints the rows of an interval list. A list scrolls by hundreds of lines a tick, so
// every row it shows is new each time, and laying out each row's text anew (the Japanese characters
// come from a fallback font) was most of what twelve scrolling lists cost the GUI thread. The rows
// use a handful of characters, so each character is laid out once and a row is drawn from those
// glyphs. A selected or focused row, a character that does not lay out as one glyph, and a row
// wider than its cell are painted by the standard delegate, so they look exactly as before.
#pragma once

#include <QFont>
#include <QHash>
#include <QRawFont>
#include <QStyledItemDelegate>

#include <vector>

namespace pelcor {

class RowPainter final : public QStyledItemDelegate {
 public:
  explicit RowPainter(QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  struct Glyph {
    int font = -1;  // index into fonts_; -1: the character is not drawn from the cache
    quint32 index = 0;
    qreal advance = 0;
  };
  // Draws `text` left-aligned in `option`'s text area; false when the cache cannot draw it.
  bool DrawCached(QPainter* painter, const QStyleOptionViewItem& option, const QString& text) const;
  const Glyph& GlyphOf(QChar c) const;

  mutable QFont font_;
  mutable QHash<char16_t, Glyph> glyphs_;
  mutable std::vector<QRawFont> fonts_;
};

}  // namespace pelcor
