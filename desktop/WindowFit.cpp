/*
 * Caps a client size to the space inside the frame and centres the framed result in the free area.
 */
#include "desktop/WindowFit.h"

#include <algorithm>

TWindowPlace FitWindow(QSize pDesign, QSize pSmallest, const QRect& pAvailable,
                       const QMargins& pFrame) {
    const QSize room(pAvailable.width() - pFrame.left() - pFrame.right(),
                     pAvailable.height() - pFrame.top() - pFrame.bottom());
    TWindowPlace place;
    // The minimum is applied last and wins: design 800, room 600, smallest 640 gives 640.
    place.FSize = pDesign.boundedTo(room).expandedTo(pSmallest);
    const QSize outer(place.FSize.width() + pFrame.left() + pFrame.right(),
                      place.FSize.height() + pFrame.top() + pFrame.bottom());
    QPoint topLeft = pAvailable.center() - QPoint(outer.width() / 2, outer.height() / 2);
    // A window larger than the area then overflows right and bottom, keeping its top left corner
    // visible.
    topLeft.setX(std::max(topLeft.x(), pAvailable.left()));
    topLeft.setY(std::max(topLeft.y(), pAvailable.top()));
    place.FTopLeft = topLeft;
    return place;
}
