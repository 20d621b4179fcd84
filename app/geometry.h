// Window geometry in twips (1/1440 inch), converted to pixels with the screen's logical DPI.
#pragma once

#include <QRect>

namespace pelcor {

struct TwipsRect {
  int left, top, width, height;
};

// Rounds to the nearest pixel: 15 twips are one pixel at 96 DPI.
int TwipsToPixels(int twips, double logical_dpi);
QRect TwipsToPixels(const TwipsRect& r, double logical_dpi);
// The logical DPI of the primary screen (96 when there is none).
double LogicalDpi();

}  // namespace pelcor
