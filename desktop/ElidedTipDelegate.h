// An item delegate that shows a cell's whole text in a tooltip when the column is too
// narrow for it. A cell with a tooltip of its own keeps that one.
#pragma once

#include <QStyledItemDelegate>

class TElidedTipDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* pEvent, QAbstractItemView* pView,
                   const QStyleOptionViewItem& pOption, const QModelIndex& pIndex) override;

    // Whether pText needs more room than pOption's rectangle gives it.
    static bool IsCut(const QStyleOptionViewItem& pOption, const QString& pText);
};
