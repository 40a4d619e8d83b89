/*
 * Answers tooltip events for cells without a tooltip of their own: the whole text is shown when
 * IsCut finds it too wide, otherwise a tip still open is hidden.
 */
#include "desktop/ElidedTipDelegate.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

bool TElidedTipDelegate::IsCut(const QStyleOptionViewItem& pOption, const QString& pText) {
    // The cell's own margins, as the style draws its text.
    const int margins = 2 * 4;
    // In a cell 100 pixels wide, a text of 92 just fits (92 + 8), one of 93 is cut.
    return pOption.fontMetrics.horizontalAdvance(pText) + margins > pOption.rect.width();
}

bool TElidedTipDelegate::helpEvent(QHelpEvent* pEvent, QAbstractItemView* pView,
                                   const QStyleOptionViewItem& pOption, const QModelIndex& pIndex) {
    if (pEvent->type() != QEvent::ToolTip || !pIndex.isValid() ||
        !pIndex.data(Qt::ToolTipRole).toString().isEmpty())
        return QStyledItemDelegate::helpEvent(pEvent, pView, pOption, pIndex);
    const QString text = pIndex.data(Qt::DisplayRole).toString();
    if (IsCut(pOption, text))
        QToolTip::showText(pEvent->globalPos(), text, pView->viewport(), pOption.rect);
    else
        QToolTip::hideText();
    return true;
}
