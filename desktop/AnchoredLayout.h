// Controls placed to the pixel by a form file that follow the window as it grows: each
// keeps its designed place and size, and grows or moves by what the form has more than
// its designed size.
#pragma once

#include <QRect>

#include <vector>

class QWidget;

class TAnchoredLayout {
public:
    enum EAnchor { akGrowWidth = 1, akGrowHeight = 2, akFollowRight = 4, akFollowBottom = 8 };

    // pAnchors: EAnchor flags; the widget's geometry now is its designed one.
    void Add(QWidget* pWidget, int pAnchors);
    // Lays every widget out for a form pDx wider and pDy higher than designed.
    void Apply(int pDx, int pDy) const;

private:
    struct TAnchored {
        QWidget* FWidget;
        QRect FDesigned;
        int FAnchors;
    };
    std::vector<TAnchored> FAnchored;
};
