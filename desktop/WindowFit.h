// Where a window goes on a screen that may be smaller than its form: no larger than the
// screen's free area leaves room for (and no smaller than the least it may be), centred in
// that area with its frame, never above or left of it.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

struct TWindowPlace {
    QSize FSize;     // the client area
    QPoint FTopLeft; // the frame's corner
};

TWindowPlace FitWindow(QSize pDesign, QSize pSmallest, const QRect& pAvailable,
                       const QMargins& pFrame);
