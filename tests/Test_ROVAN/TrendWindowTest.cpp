// The trend window read back as a technician sees it: the time axis's labels, the legend's
// names, the paused state and the exported picture's title line.
#include "Test_ROVAN/TrendWindow.h"
#include "desktop/RovanApplication.h"
#include "ui_TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLabel>
#include <QLegendMarker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QValueAxis>

#include <memory>

namespace {

// Every text the chart's scene draws (axis labels, legend entries, title).
QStringList SceneTexts(const TTrendWindow& pWindow) {
    QStringList texts;
    for (QGraphicsItem* item : pWindow.Controls()->ChartView->scene()->items()) {
        if (!item->isVisible())
            continue;
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item))
            texts << text->toPlainText();
        else if (auto* simple = dynamic_cast<QGraphicsSimpleTextItem*>(item))
            texts << simple->text();
    }
    return texts;
}

int64_t LocalMs(int pYear, int pMonth, int pDay, int pHour, int pMinute, int pSecond) {
    return QDateTime(QDate(pYear, pMonth, pDay), QTime(pHour, pMinute, pSecond))
        .toMSecsSinceEpoch();
}

} // namespace

class TrendWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TTrendHistory> FHistory;
    std::unique_ptr<TTrendWindow> FWindow;

    // A window over pPolls polls a second apart from pStartMs, following registers whose
    // names are longer than a legend entry used to show.
    void Make(int64_t pStartMs, int pPolls,
              const QStringList& pNames = {QStringLiteral("Corrente L3 (A) [1-0:71.7.0]"),
                                           QStringLiteral("Corrente di neutro (A) [1-0:91.7.0]")}) {
        FHistory = std::make_unique<TTrendHistory>(1000);
        std::vector<TTrendWindow::TSeriesInfo> series;
        for (qsizetype s = 0; s < pNames.size(); ++s) {
            FHistory->AddSeries(static_cast<int>(s) + 1);
            series.push_back({pNames[s], pNames[s].contains(QLatin1String("(V)")) ? "V" : "A",
                              TTrendWindow::SeriesColour(static_cast<size_t>(s)), "x"});
        }
        for (int p = 0; p < pPolls; ++p) {
            std::vector<double> values;
            for (qsizetype s = 0; s < pNames.size(); ++s)
                values.push_back(static_cast<double>(s * 10 + p % 5));
            FHistory->AppendPoll(pStartMs + p * 1000, 12.0, "OK", values);
        }
        FWindow = std::make_unique<TTrendWindow>(*FHistory, nullptr);
        FWindow->resize(900, 560);
        FWindow->SetSource(17, 2);
        FWindow->SetSeries(std::move(series));
        FWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
        FWindow->Redraw();
        // What the redraw posted (the chart's layout among it) is handled.
        QCoreApplication::processEvents();
    }

private slots:
    void cleanup() {
        FWindow.reset();
        FHistory.reset();
    }

    // The time axis shows readable clock labels inside the visible range, and the date
    // when the range crosses midnight.
    void timeAxisShowsItsLabels() {
        struct TCase {
            const char* FName;
            int64_t FStartMs;
            QString FPattern;
        };
        const TCase cases[] = {
            {"within a day", LocalMs(2026, 12, 16, 10, 0, 0),
             QStringLiteral("^10:0[0-1]:[0-5]\\d$")},
            {"across midnight", LocalMs(2026, 12, 16, 23, 59, 40),
             QStringLiteral("^1[67]/12 [0-2]\\d:[0-5]\\d:[0-5]\\d$")},
        };
        for (const auto& c : cases) {
            Make(c.FStartMs, 60);
            const QRegularExpression label(c.FPattern);
            auto matching = [&] {
                int count = 0;
                for (const QString& text : SceneTexts(*FWindow))
                    if (label.match(text).hasMatch())
                        ++count;
                return count;
            };
            // The axis lays its labels out once the chart has its size.
            QTRY_VERIFY2(matching() >= 3, qPrintable(QStringLiteral("%1: %2")
                                                         .arg(QLatin1String(c.FName))
                                                         .arg(SceneTexts(*FWindow).join(" | "))));
        }
    }

    // The legend names every series in full, wrapping rather than cutting when the names
    // do not fit on one line.
    void legendShowsWholeNames() {
        const QStringList names{QStringLiteral("Tensione L1 (V) [1-0:32.7.0]"),
                                QStringLiteral("Tensione L2 (V) [1-0:52.7.0]"),
                                QStringLiteral("Tensione L3 (V) [1-0:72.7.0]"),
                                QStringLiteral("Corrente L2 (A) [1-0:51.7.0]"),
                                QStringLiteral("Corrente L3 (A) [1-0:71.7.0]"),
                                QStringLiteral("Corrente di neutro (A) [1-0:91.7.0]")};
        Make(LocalMs(2026, 12, 16, 10, 0, 0), 30, names);
        for (const int width : {900, 520}) {
            FWindow->resize(width, 560);
            const QLabel* legend = FWindow->Controls()->LegendLabel;
            // The label takes its new height once the layout has run.
            QTRY_VERIFY(legend->height() >= legend->heightForWidth(legend->width()));
            QTextDocument document;
            document.setHtml(legend->text());
            for (const QString& name : names)
                QVERIFY2(document.toPlainText().contains(name), qPrintable(document.toPlainText()));
            // Every wrapped line is shown: the label is as high as its text needs.
            QVERIFY2(legend->height() >= legend->heightForWidth(legend->width()),
                     qPrintable(QStringLiteral("%1 < %2")
                                    .arg(legend->height())
                                    .arg(legend->heightForWidth(legend->width()))));
            QVERIFY(legend->heightForWidth(legend->width()) > 0);
        }
        // The chart's own legend, which elides, is not drawn.
        QVERIFY(!FWindow->Chart()->legend()->isVisible());
    }

    // Live, the view moves a step at a time rather than at every poll, always showing the
    // newest poll; the value axis keeps its range while the values stay within it.
    void liveViewMovesInSteps() {
        const int64_t start = LocalMs(2026, 12, 16, 10, 0, 0);
        Make(start, 700);
        auto* values = qobject_cast<QValueAxis*>(FWindow->Chart()->axes(Qt::Vertical).first());
        QVERIFY(values);
        const double low = values->min();
        const double high = values->max();
        auto range = FWindow->VisibleRange();
        int moves = 0;
        for (int p = 700; p < 760; ++p) {
            const int64_t time = start + p * 1000;
            FHistory->AppendPoll(time, 12.0, "OK", {double(p % 5), double(10 + p % 5)});
            FWindow->PollAdded();
            const auto now = FWindow->VisibleRange();
            QVERIFY(now.first <= time && time <= now.second);
            QCOMPARE(now.second - now.first, TTrendWindow::LiveSpanMs);
            if (now != range) {
                ++moves;
                QCOMPARE(now.second - range.second, TTrendWindow::LiveSpanMs / 20);
                range = now;
            }
        }
        // A minute of polls, steps of half a minute.
        QCOMPARE(moves, 2);
        QCOMPARE(values->min(), low);
        QCOMPARE(values->max(), high);
    }

    // Paused (by the button or by a zoom) looks paused: the button's text and the chart's
    // title say so; live again, both go back.
    void pausedStateIsVisible() {
        Make(LocalMs(2026, 12, 16, 10, 0, 0), 30);
        auto* pause = FWindow->Controls()->PauseButton;
        const QString liveText = pause->text();
        QVERIFY(!FWindow->Chart()->title().contains(QStringLiteral("pausa"), Qt::CaseInsensitive));
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(!FWindow->Live());
        QVERIFY(pause->text() != liveText);
        QVERIFY(FWindow->Chart()->title().contains(QStringLiteral("pausa"), Qt::CaseInsensitive));
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(FWindow->Live());
        QCOMPARE(pause->text(), liveText);
        // A zoom pauses, and says so.
        FWindow->ZoomTime(0.5, FWindow->VisibleRange().first + 10000);
        QVERIFY(!FWindow->Live());
        QVERIFY(pause->text() != liveText);
        QVERIFY(FWindow->Chart()->title().contains(QStringLiteral("pausa"), Qt::CaseInsensitive));
    }

    // The exported picture carries a title line: gateway, meter and the time span.
    void pngHasATitleLine() {
        Make(LocalMs(2026, 12, 16, 10, 0, 0), 30);
        FWindow->SetGateway(QStringLiteral("127.0.0.1:5020"));
        const QString title = FWindow->ExportTitle();
        QVERIFY2(title.contains(QStringLiteral("127.0.0.1:5020")), qPrintable(title));
        QVERIFY2(title.contains(QStringLiteral("Contatore 2")), qPrintable(title));
        QVERIFY2(title.contains(QStringLiteral("16/12/2026 10:00:")), qPrintable(title));
        QTemporaryDir out;
        const QString png = out.path() + QStringLiteral("/t.png");
        QVERIFY(FWindow->SavePng(png));
        const QImage picture(png);
        const QSize chart = FWindow->Controls()->ChartView->size();
        // The title line sits above the chart as drawn, and its text is drawn in it: the band
        // holds more than its background.
        QCOMPARE(picture.width(), chart.width());
        QVERIFY(picture.height() > chart.height());
        const int band = picture.height() - chart.height();
        const QRgb background = picture.pixel(0, 0);
        int inked = 0;
        for (int y = 0; y < band; ++y)
            for (int x = 0; x < picture.width(); ++x)
                inked += picture.pixel(x, y) != background;
        QVERIFY2(inked > 50, qPrintable(QString::number(inked)));
        // While the window shows no such line: the chart's own title is for the paused state.
        QVERIFY(!FWindow->Chart()->title().contains(QStringLiteral("127.0.0.1")));
    }
};

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    TrendWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TrendWindowTest.moc"
