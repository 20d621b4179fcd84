#include "geometry.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace pelcor {

int TwipsToPixels(int twips, double logical_dpi) {
  return static_cast<int>(std::lround(static_cast<double>(twips) * logical_dpi / 1440.0));
}

QRect TwipsToPixels(const TwipsRect& r, double logical_dpi) {
  return QRect(TwipsToPixels(r.left, logical_dpi), TwipsToPixels(r.top, logical_dpi),
               TwipsToPixels(r.width, logical_dpi), TwipsToPixels(r.height, logical_dpi));
}

double LogicalDpi() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 96.0;
  const double dpi = screen->logicalDotsPerInch();
  return dpi > 0.0 ? dpi : 96.0;
}

}  // namespace pelcor
