// The Carbon style sheet, read as the programs read it: every colour pair it uses for
// text, disabled text, field borders and focus keeps the contrast that makes it legible,
// and every drop-down list has its arrow.
#include "desktop/FormAbout.h"
#include "desktop/RovanApplication.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <span>

namespace {

// Selector -> property -> value, later rules winning, as a sheet cascades for one selector.
using TSheet = QMap<QString, QMap<QString, QString>>;

// Turns the sheet's text into a lookup table without any Qt style logic: no inheritance and no
// matching between selectors. A property is found only under the exact selector text it was
// written for. Comments go first, because a brace, comma or semicolon inside one would be taken
// for syntax; the lazy match ends each at its own closing mark.
TSheet ParseSheet(QString pText) {
    pText.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"),
                                    QRegularExpression::DotMatchesEverythingOption));
    TSheet sheet;
    // Group 1 is the selector list, group 2 the declarations. Neither may contain a brace, so each
    // match covers a single rule.
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    for (auto it = rule.globalMatch(pText); it.hasNext();) {
        const auto match = it.next();
        const QStringList selectors = match.captured(1).split(QLatin1Char(','));
        for (const QString& declaration : match.captured(2).split(QLatin1Char(';'))) {
            // Only the first colon separates name and value, so a value such as url(:/x.png) keeps
            // its own. Pieces without a colon, like the blank after the last semicolon, are
            // skipped.
            const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
            if (colon < 0)
                continue;
            const QString name = declaration.left(colon).trimmed();
            const QString value = declaration.mid(colon + 1).trimmed();
            // Each selector of a list gets its own entry: "A, B { color: #ffffff }" fills both A
            // and B. simplified() trims and reduces line breaks and runs of blanks to one space,
            // so the layout of the sheet does not matter to the lookup. Assigning replaces an
            // earlier value, which gives later rules their precedence.
            for (const QString& selector : selectors)
                sheet[selector.simplified()][name] = value;
        }
    }
    return sheet;
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
// bright the eye finds it. The weights add up to 1, so black gives 0 and white gives 1.
double Luminance(const QColor& pColour) {
    auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(pColour.redF()) + 0.7152 * channel(pColour.greenF()) +
           0.0722 * channel(pColour.blueF());
}

// The WCAG contrast ratio, from 1 for equal colours to 21 for black and white: (1 + 0.05) / (0 +
// 0.05). The lighter colour always goes on top, so the order of the arguments does not matter, and
// the added 0.05 keeps the divisor above zero.
double Contrast(const QColor& pA, const QColor& pB) {
    const double a = Luminance(pA), b = Luminance(pB);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The colour a property gives (the colour token of a border shorthand too); invalid when
// the selector or the property is missing.
QColor Colour(const TSheet& pSheet, const QString& pSelector, const QString& pProperty) {
    // value() yields an empty map or text for a missing key and, unlike operator[], adds nothing.
    // From "1px solid #808080" the match takes #808080. A named or three-digit colour is not
    // recognised and comes back invalid.
    const QString value = pSheet.value(pSelector).value(pProperty);
    const auto match = QRegularExpression(QStringLiteral("#[0-9a-fA-F]{6}")).match(value);
    return match.hasMatch() ? QColor(match.captured(0)) : QColor();
}

// An unreadable resource gives an empty text and so an empty sheet. The tests then fail on their
// validity checks instead of passing with nothing compared.
QString ReadResource(const QString& pPath) {
    QFile file(pPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Qt Test runs the private slots; the static helpers above them are not slots and are not run as
// tests. The colour test is driven by a table: its _data slot adds one row per colour pair, and
// the test slot then runs once for each row. As the class is declared in a source file, the
// generated .moc must be included at the end of that file.
class CarbonStyleTest : public QObject {
    Q_OBJECT

private:
    // Adds rows to the table of the running _data slot, so the columns must exist before this is
    // called, and the values must be streamed in the order of those columns.
    static void AddPairs(const char* pSheet) {
        // Foreground selector and property, background selector and property, least ratio.
        struct TPair {
            const char* FName;
            const char* FFore;
            const char* FForeProperty;
            const char* FBack;
            const char* FBackProperty;
            // 4.5 for text that is in use; 3.0 for disabled text, borders and focus marks, which
            // have to be seen rather than read at length. These are the two WCAG AA thresholds.
            double FLeast;
        };
        // The background is named separately because the lookup knows no inheritance. Text in a
        // field takes its colour from QWidget but lies on the QLineEdit background, and a label is
        // measured against the QWidget background behind it. A selector must be spelled as in the
        // sheet, apart from blanks, or its row fails as missing.
        static const TPair carbon[] = {
            {"text on window", "QWidget", "color", "QWidget", "background-color", 4.5},
            {"text in fields", "QWidget", "color", "QLineEdit", "background-color", 4.5},
            {"text on buttons", "QPushButton", "color", "QPushButton", "background-color", 4.5},
            {"pressed button", "QPushButton:pressed", "color", "QPushButton:pressed",
             "background-color", 4.5},
            {"menu text", "QWidget", "color", "QMenu", "background-color", 4.5},
            {"selected menu entry", "QMenu::item:selected", "color", "QMenu::item:selected",
             "background-color", 4.5},
            {"selected list entry", "QComboBox QAbstractItemView", "selection-color",
             "QComboBox QAbstractItemView", "selection-background-color", 4.5},
            {"grid titles", "QHeaderView::section", "color", "QHeaderView::section",
             "background-color", 4.5},
            {"group titles", "QGroupBox::title", "color", "QWidget", "background-color", 4.5},
            {"column titles", "QLabel[columnTitle=\"true\"]", "color", "QWidget",
             "background-color", 4.5},
            {"error panel", "QLabel#ErrorPanel", "color", "QLabel#ErrorPanel", "background-color",
             4.5},
            {"status line", "QLabel#StatusLine", "color", "QWidget", "background-color", 4.5},
            {"status line failure", "QLabel#StatusLine[failure=\"true\"]", "color", "QWidget",
             "background-color", 4.5},
            {"tooltips", "QToolTip", "color", "QToolTip", "background-color", 4.5},
            {"disabled labels", "QLabel:disabled", "color", "QWidget", "background-color", 3.0},
            {"disabled fields", "QLineEdit:disabled", "color", "QLineEdit:disabled",
             "background-color", 3.0},
            {"disabled buttons", "QPushButton:disabled", "color", "QPushButton:disabled",
             "background-color", 3.0},
            {"disabled check boxes", "QCheckBox:disabled", "color", "QWidget", "background-color",
             3.0},
            {"disabled column titles", "QLabel[columnTitle=\"true\"]:disabled", "color", "QWidget",
             "background-color", 3.0},
            {"disabled group titles", "QGroupBox::title:disabled", "color", "QWidget",
             "background-color", 3.0},
            {"disabled menu entries", "QMenu::item:disabled", "color", "QMenu", "background-color",
             3.0},
            {"field borders", "QLineEdit", "border", "QWidget", "background-color", 3.0},
            {"disabled field borders", "QLineEdit:disabled", "border-color", "QWidget",
             "background-color", 3.0},
            {"grid border", "QTableWidget", "border", "QWidget", "background-color", 3.0},
            {"button borders", "QPushButton", "border", "QWidget", "background-color", 3.0},
            {"check box frames", "QCheckBox::indicator", "border", "QWidget", "background-color",
             3.0},
            {"focus of fields", "QLineEdit:focus", "border", "QWidget", "background-color", 3.0},
            {"focus of buttons", "QPushButton:focus", "border", "QWidget", "background-color", 3.0},
            {"focus of check boxes", "QCheckBox::indicator:focus", "border", "QWidget",
             "background-color", 3.0},
            {"focus of the grid", "QTableWidget:focus", "border", "QWidget", "background-color",
             3.0},
        };
        // Both sets end up in one table, so the "about:" prefix keeps these row names apart from
        // the others in reports and when a single row is run.
        static const TPair about[] = {
            {"about: text", "QLabel", "color", "QDialog", "background-color", 4.5},
            {"about: copyright", "QLabel#memoCopyright", "color", "QDialog", "background-color",
             4.5},
            {"about: e-mail link", "QLabel#lblSendEmail", "color", "QDialog", "background-color",
             4.5},
            {"about: button", "QPushButton", "color", "QPushButton", "background-color", 4.5},
            {"about: button focus", "QPushButton:focus", "border", "QPushButton",
             "background-color", 3.0},
        };
        const bool isAbout = qstrcmp(pSheet, "about") == 0;
        // The arrays differ in length and so in type; the spans give both branches of the
        // conditional one common type.
        for (const TPair& pair :
             isAbout ? std::span<const TPair>(about) : std::span<const TPair>(carbon))
            QTest::newRow(pair.FName)
                << QString::fromLatin1(pSheet) << QString::fromLatin1(pair.FFore)
                << QString::fromLatin1(pair.FForeProperty) << QString::fromLatin1(pair.FBack)
                << QString::fromLatin1(pair.FBackProperty) << pair.FLeast;
    }

    static TSheet Sheet(const QString& pWhich) {
        if (pWhich == QStringLiteral("about")) {
            // The dialog sets its own sheet, so that sheet is read from a real instance. It is
            // parsed before the box goes out of scope, and the result holds its own copies of the
            // texts.
            TAboutBox box(nullptr, QStringLiteral("Test ROVAN - Versione "), QString(), QString());
            return ParseSheet(box.styleSheet());
        }
        return ParseSheet(ReadResource(QStringLiteral(":/rovan/Carbon.qss")));
    }

private slots:
    void colourPairsAreLegible_data() {
        // Order and types must match what AddPairs streams: five texts, then the ratio.
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("fore");
        QTest::addColumn<QString>("foreProperty");
        QTest::addColumn<QString>("back");
        QTest::addColumn<QString>("backProperty");
        QTest::addColumn<double>("least");
        AddPairs("carbon");
        AddPairs("about");
    }

    void colourPairsAreLegible() {
        QFETCH(QString, sheet);
        QFETCH(QString, fore);
        QFETCH(QString, foreProperty);
        QFETCH(QString, back);
        QFETCH(QString, backProperty);
        QFETCH(double, least);
        const TSheet parsed = Sheet(sheet);
        const QColor foreground = Colour(parsed, fore, foreProperty);
        const QColor background = Colour(parsed, back, backProperty);
        // Checked before the ratio, because an invalid QColor reads as black and would still give
        // a plausible number. The message names the selector and property that were not found.
        QVERIFY2(foreground.isValid(), qPrintable(fore + QLatin1Char(' ') + foreProperty));
        QVERIFY2(background.isValid(), qPrintable(back + QLatin1Char(' ') + backProperty));
        const double ratio = Contrast(foreground, background);
        QVERIFY2(ratio >= least, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                .arg(foreground.name(), background.name())
                                                .arg(ratio, 0, 'f', 2)));
    }

    // Disabled text must look disabled: dimmer than the enabled text it stands for.
    void disabledTextIsDimmer() {
        const TSheet sheet = Sheet(QStringLiteral("carbon"));
        // Both colours of a pair are measured against the window, even for fields and buttons with
        // a background of their own, so the two ratios share one scale: the lower one lies nearer
        // the window colour.
        const QColor window = Colour(sheet, QStringLiteral("QWidget"), "background-color");
        // Fields take their enabled text colour from QWidget, as labels do, hence the same partner
        // for both. Column titles and buttons are compared with their own enabled colour.
        const std::pair<const char*, const char*> pairs[] = {
            {"QWidget", "QLabel:disabled"},
            {"QWidget", "QLineEdit:disabled"},
            {"QLabel[columnTitle=\"true\"]", "QLabel[columnTitle=\"true\"]:disabled"},
            {"QPushButton", "QPushButton:disabled"}};
        for (const auto& [enabled, disabled] : pairs) {
            const QColor on = Colour(sheet, QString::fromLatin1(enabled), "color");
            const QColor off = Colour(sheet, QString::fromLatin1(disabled), "color");
            QVERIFY2(on.isValid() && off.isValid(), disabled);
            QVERIFY2(Contrast(off, window) < Contrast(on, window), disabled);
        }
    }

    // A drop-down list shows an arrow, enabled or not, so it never looks like a text field.
    void dropDownListsShowAnArrow() {
        const TSheet sheet = Sheet(QStringLiteral("carbon"));
        for (const char* selector : {"QComboBox::down-arrow", "QComboBox::down-arrow:disabled"}) {
            const QString image = sheet.value(QString::fromLatin1(selector)).value("image");
            // Takes the path between the brackets: url(:/x.png) gives :/x.png, which QImage can
            // load from the resources. Loading it proves that the file the sheet names exists and
            // can be decoded.
            const auto match = QRegularExpression(QStringLiteral("url\\((.*)\\)")).match(image);
            QVERIFY2(match.hasMatch(), selector);
            QImage picture(match.captured(1));
            QVERIFY2(!picture.isNull(), qPrintable(match.captured(1)));
            QVERIFY(picture.width() >= 7);
        }
        // And the arrow is drawn: its colour shows at the right end of a list.
        QComboBox combo;
        combo.addItem(QStringLiteral("115200"));
        // A narrow list with a six-digit entry: the arrow has to show beside the text even at this
        // width.
        combo.resize(82, 24);
        const QImage shot = combo.grab().toImage();
        // Compared exactly, so blended edge pixels do not count and one pixel of the full colour
        // is enough. An arrow redrawn in another colour needs this value changed with it.
        const QColor arrow(0xcf, 0xd3, 0xd8);
        bool found = false;
        // Searches only the last 20 columns, x from 62 to 81 when the picture is 82 pixels wide,
        // so the entry's text at the left is mostly left out. Both loops stop at the first hit.
        for (int y = 0; y < shot.height() && !found; ++y)
            for (int x = shot.width() - 20; x < shot.width() && !found; ++x)
                found = shot.pixelColor(x, y) == arrow;
        QVERIFY2(found, "no arrow pixels at the right end of the list");
    }

    // A ticked check box shows a tick, not only a filled square: white pixels inside the
    // indicator when ticked, none when not.
    void aTickedCheckBoxShowsATick() {
        // Draws a fresh check box in the given state and counts nearly white pixels in its first
        // 20 columns. The limit on x keeps the caption, which stands to the right of the
        // indicator, from adding to the count.
        auto whitePixels = [](bool pChecked) {
            QCheckBox box(QStringLiteral("Riprendi"));
            box.setChecked(pChecked);
            box.resize(120, 22);
            const QImage shot = box.grab().toImage();
            int white = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < 20; ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    // The comparison adds 1 or 0. All three channels must exceed 0xE0 (224), so a
                    // strongly coloured fill with one bright channel is not counted.
                    white += c.red() > 0xE0 && c.green() > 0xE0 && c.blue() > 0xE0;
                }
            return white;
        };
        // Without this, a white frame or background could pass for a tick in the next check.
        QCOMPARE(whitePixels(false), 0);
        QVERIFY2(whitePixels(true) >= 6, qPrintable(QString::number(whitePixels(true))));
    }
};

// The application object must exist before any widget is made, and the style must be applied
// before the tests grab pictures of widgets. If it cannot be applied, the program ends with 1 and
// runs no test.
int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    if (!application.ApplyCarbonStyle())
        return 1;
    CarbonStyleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CarbonStyleTest.moc"
