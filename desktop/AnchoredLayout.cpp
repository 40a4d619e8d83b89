/*
 * Places widgets for a resized form from the rectangles stored by Add; Apply does not read the
 * current geometry, so repeated calls cannot add up.
 */
#include "desktop/AnchoredLayout.h"

#include <QWidget>

void TAnchoredLayout::Add(QWidget* pWidget, int pAnchors) {
    FAnchored.push_back({pWidget, pWidget->geometry(), pAnchors});
}

void TAnchoredLayout::Apply(int pDx, int pDy) const {
    for (const auto& [widget, designed, anchors] : FAnchored) {
        QRect r = designed;
        if (anchors & akGrowWidth)
            r.setWidth(r.width() + pDx);
        if (anchors & akGrowHeight)
            r.setHeight(r.height() + pDy);
        // moveLeft keeps the width, so growing and following combine.
        if (anchors & akFollowRight)
            r.moveLeft(r.left() + pDx);
        if (anchors & akFollowBottom)
            r.moveTop(r.top() + pDy);
        widget->setGeometry(r);
    }
}
