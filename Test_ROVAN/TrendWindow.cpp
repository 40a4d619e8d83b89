/*
 * Draws the followed registers of a TTrendHistory as lines over time, with a table of their
 * statistics, and exports what is in view as CSV or PNG. The span from FFromMs to FToMs is shared
 * by drawing, statistics and export. In live mode UpdateRange moves it along with the newest poll;
 * zooming, panning or setting a range leaves live mode and changes it directly. Redraw then
 * fetches the polls in the span, fills the lines, adjusts the axes and updates the table.
 * SetSeries must describe the registers in the history's own series order, because both are
 * reached by the same index.
 */
#include "Test_ROVAN/TrendWindow.h"

#include "Test_ROVAN/TrendExport.h"
#include "desktop/RovanApplication.h"
#include "ui_TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QValueAxis>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A gap, or a statistic without any values, shows as a dash.
QString Number(double pValue) {
    return std::isnan(pValue) ? QStringLiteral("–") : QLocale().toString(pValue, 'f', 2);
}

} // namespace

// The history is held by reference and read at each redraw, so it must outlive the window's use of
// it.
TTrendWindow::TTrendWindow(const TTrendHistory& pHistory, QWidget* pParent)
    : QWidget(pParent, Qt::Window), FUi(std::make_unique<Ui::TTrendWindow>()), FHistory(pHistory),
      FChart(new QChart), FTimeAxis(new QDateTimeAxis), FLeftAxis(new QValueAxis),
      FRightAxis(new QValueAxis) {
    FUi->setupUi(this);
    FChart->setTheme(QChart::ChartThemeDark);
    FChart->setBackgroundBrush(QColor(0x1E, 0x20, 0x24));
    // A redraw can come with each poll; the lines take their new places at once instead of gliding
    // there.
    FChart->setAnimationOptions(QChart::NoAnimation);
    // The chart's own legend cuts long names short; the label under it wraps them.
    FChart->legend()->setVisible(false);
    FTimeAxis->setFormat(QStringLiteral("HH:mm:ss"));
    FTimeAxis->setTickCount(7);
    // A range of today's times before the chart is first laid out: from the default range
    // (the epoch's first day) Qt Charts never lays the labels out again, so the time axis
    // would show none at all.
    const QDateTime now = QDateTime::currentDateTime();
    FTimeAxis->setRange(now.addMSecs(-LiveSpanMs), now);
    // The axes join the chart here, before any line exists: Line can attach a series only to an
    // axis the chart already has. The chart owns them from now on.
    FChart->addAxis(FTimeAxis, Qt::AlignBottom);
    FChart->addAxis(FLeftAxis, Qt::AlignLeft);
    FChart->addAxis(FRightAxis, Qt::AlignRight);
    FRightAxis->setVisible(false);
    // The view hands back the empty chart it was made with: it is ours to delete.
    QChart* const empty = FUi->ChartView->chart();
    FUi->ChartView->setChart(FChart);
    delete empty;
    FUi->ChartView->setRenderHint(QPainter::Antialiasing, false);
    // Mouse and wheel events reach a graphics view through its viewport, so the filter sits there
    // and not on the view.
    FUi->ChartView->viewport()->installEventFilter(this);
    FUi->StatsGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    FUi->StatsGrid->verticalHeader()->setVisible(false);

    connect(FUi->PauseButton, &QPushButton::toggled, this,
            [this](bool pPaused) { SetLive(!pPaused); });
    // Resetting the zoom means going live again: UpdateRange then works the span out anew.
    connect(FUi->ResetZoomButton, &QPushButton::clicked, this, [this] { SetLive(true); });
    connect(FUi->ExportCsvButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { ExportCsvClick(); }); });
    connect(FUi->ExportPngButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { ExportPngClick(); }); });
}

// Defined where the generated Ui class is complete, as deleting it through the unique_ptr
// requires.
TTrendWindow::~TTrendWindow() = default;

QColor TTrendWindow::SeriesColour(size_t pIndex) {
    static const QColor colours[] = {QColor(0x4F, 0xC3, 0xF7), QColor(0xFF, 0xB7, 0x4D),
                                     QColor(0x81, 0xC7, 0x84), QColor(0xF0, 0x62, 0x92),
                                     QColor(0xBA, 0x68, 0xC8), QColor(0xFF, 0xF1, 0x76),
                                     QColor(0x4D, 0xB6, 0xAC), QColor(0xE5, 0x73, 0x73),
                                     QColor(0x90, 0xA4, 0xAE), QColor(0xAE, 0xD5, 0x81)};
    // Ten colours, then they repeat: index 10 has the colour of index 0.
    return colours[pIndex % std::size(colours)];
}

// Lines of the old series go first, since their colour, name and axis belong to registers that may
// no longer be followed.
void TTrendWindow::SetSeries(std::vector<TSeriesInfo> pSeries) {
    FSeries = std::move(pSeries);
    for (auto& lines : FLines)
        for (QLineSeries* line : lines) {
            // Removing a series gives its ownership back from the chart, so it has to be deleted
            // here.
            FChart->removeSeries(line);
            delete line;
        }
    // One empty list per register; Line creates the lines when Redraw first needs them.
    FLines.assign(FSeries.size(), {});
    std::vector<std::string> units;
    for (const auto& series : FSeries)
        units.push_back(series.FUnit);
    // Set before the titles and the redraw, which both look up a series' axis here.
    FAxes = TrendAxes(units);
    // Names each unit of an axis once: for V, A, kW, A the left title is "V" and the right one "A,
    // kW".
    const auto title = [&](int pAxis) {
        QStringList names;
        for (size_t s = 0; s < FSeries.size(); ++s)
            if (FAxes[s] == pAxis && !names.contains(QString::fromStdString(FSeries[s].FUnit)))
                names << QString::fromStdString(FSeries[s].FUnit);
        return names.join(QStringLiteral(", "));
    };
    FLeftAxis->setTitleText(title(0));
    FRightAxis->setTitleText(title(1));
    FRightAxis->setVisible(std::count(FAxes.begin(), FAxes.end(), 1) > 0);
    FUi->StatsGrid->setRowCount(static_cast<int>(FSeries.size()));
    QStringList entries;
    // The label shows rich text, so names are escaped: a "<" in one would otherwise be read as
    // markup.
    for (const auto& series : FSeries)
        entries << QStringLiteral("<span style=\"color:%1\">■</span>&nbsp;%2")
                       .arg(series.FColour.name(), series.FName.toHtmlEscaped());
    // Entries break between one another, never inside a name.
    FUi->LegendLabel->setText(entries.join(QStringLiteral(" &nbsp; ")));
    FUi->LegendLabel->setVisible(!FSeries.empty());
    Redraw();
}

// Gives the line for one unbroken run of a register, making the missing ones up to it. A register
// needs as many lines as it has runs in view, since a single line would be drawn straight across
// the gaps.
QLineSeries* TTrendWindow::Line(size_t pSeries, size_t pRun) {
    auto& lines = FLines[pSeries];
    while (lines.size() <= pRun) {
        auto* line = new QLineSeries;
        line->setColor(FSeries[pSeries].FColour);
        line->setName(FSeries[pSeries].FName);
        // The series must be in the chart before its axes are attached. The chart also takes
        // ownership of it, and FLines keeps plain pointers.
        FChart->addSeries(line);
        line->attachAxis(FTimeAxis);
        line->attachAxis(FAxes[pSeries] == 0 ? FLeftAxis : FRightAxis);
        // One legend entry per register: the runs after a gap draw without one.
        if (!lines.empty())
            for (QLegendMarker* marker : FChart->legend()->markers(line))
                marker->setVisible(false);
        lines.push_back(line);
    }
    return lines[pRun];
}

// Lines that Redraw has emptied but kept for reuse are left out, so the result has one line per
// run in view.
std::vector<QLineSeries*> TTrendWindow::LinesOf(size_t pSeries) const {
    std::vector<QLineSeries*> drawn;
    if (pSeries < FLines.size())
        for (QLineSeries* line : FLines[pSeries])
            if (line->count() > 0)
                drawn.push_back(line);
    return drawn;
}

// Leaves the span alone when paused or before the first poll, so the user's own range survives a
// redraw.
void TTrendWindow::UpdateRange() {
    if (!FLive || FHistory.Size() == 0)
        return;
    // The live view moves in steps of a twentieth of its span, not at every poll: each move
    // lays the time axis's labels out again, which costs the window more than the rest of a
    // poll. The newest poll stays in view, within the last step.
    constexpr int64_t step = LiveSpanMs / 20;
    const int64_t first = FHistory.TimeMs(0);
    const int64_t elapsed = FHistory.TimeMs(FHistory.Size() - 1) - first;
    // The end is the next whole step after the newest poll, counted from the oldest one. With a
    // step of 30,000 ms and 65,000 ms elapsed it is (2 + 1) * 30,000 = 90,000 ms. Under 10 seconds
    // of history a fixed 10 seconds is shown.
    FToMs = first + (elapsed < 10000 ? 10000 : (elapsed / step + 1) * step);
    // The view does not begin before the oldest poll, so a short history is not pushed to the
    // right behind an empty stretch.
    FFromMs = std::max(first, FToMs - LiveSpanMs);
}

// A hidden window costs a poll nothing, and a paused one keeps its picture.
void TTrendWindow::PollAdded() {
    if (FLive && isVisible())
        Redraw();
}

// Pausing keeps the span last shown. Going live drops a zoomed or panned span, because the redraw
// computes it again.
void TTrendWindow::SetLive(bool pLive) {
    FLive = pLive;
    ShowLiveState();
    Redraw();
}

void TTrendWindow::ShowLiveState() {
    // Without the block, setChecked would emit toggled and run SetLive, redrawing with the old
    // span before ZoomTime or PanTime has changed it.
    const QSignalBlocker block(FUi->PauseButton);
    FUi->PauseButton->setChecked(!FLive);
    // Pressed and released must read differently at a glance, whatever the style draws.
    FUi->PauseButton->setText(FLive ? QStringLiteral("&Pausa") : QStringLiteral("▶ Ri&prendi"));
    FChart->setTitle(FLive ? QString()
                           : QStringLiteral("In pausa: la vista non segue i nuovi valori"));
}

// Scales the distance of both ends from the centre, so the time under the pointer stays where it
// is. From 0 to 100,000 ms with the centre at 25,000 and a factor of 0.8, the span becomes 5,000
// to 85,000, and the centre is still a quarter of the way along.
void TTrendWindow::ZoomTime(double pFactor, int64_t pCentreMs) {
    FLive = false;
    ShowLiveState();
    const double from = static_cast<double>(FFromMs - pCentreMs) * pFactor;
    const double to = static_cast<double>(FToMs - pCentreMs) * pFactor;
    // A span under one second is refused and the old one stays; the view has left live mode by
    // then.
    if (to - from < 1000)
        return;
    FFromMs = pCentreMs + static_cast<int64_t>(from);
    FToMs = pCentreMs + static_cast<int64_t>(to);
    Redraw();
}

void TTrendWindow::SetVisibleRange(int64_t pFromMs, int64_t pToMs) {
    FLive = false;
    ShowLiveState();
    FFromMs = pFromMs;
    // At least one second, also when the end is given before the start.
    FToMs = std::max(pToMs, pFromMs + 1000);
    Redraw();
}

// A positive delta moves towards later times. The span is not held to the history: beyond it the
// chart is simply empty.
void TTrendWindow::PanTime(int64_t pDeltaMs) {
    FLive = false;
    ShowLiveState();
    FFromMs += pDeltaMs;
    FToMs += pDeltaMs;
    Redraw();
}

void TTrendWindow::Redraw() {
    // Comes first, as everything below reads the span it may move.
    UpdateRange();
    const auto [first, last] = FHistory.Range(FFromMs, FToMs);
    // Two points per pixel of the plot at most, however many polls are in view.
    const int buckets = std::max(100, static_cast<int>(FChart->plotArea().width()));
    constexpr double Infinity = std::numeric_limits<double>::infinity();
    // One pair per axis, starting inside out so that the first value replaces both. An axis
    // without values keeps low above high, which the loop over the axes tests for.
    double low[2] = {Infinity, Infinity}, high[2] = {-Infinity, -Infinity};
    for (size_t s = 0; s < FSeries.size(); ++s) {
        const auto runs = FHistory.Segments(s, first, last, buckets);
        for (size_t r = 0; r < runs.size(); ++r) {
            QList<QPointF> points;
            points.reserve(static_cast<qsizetype>(runs[r].size()));
            for (const auto& point : runs[r]) {
                points.append(QPointF(point.FTimeMs, point.FValue));
                low[FAxes[s]] = std::min(low[FAxes[s]], point.FValue);
                high[FAxes[s]] = std::max(high[FAxes[s]], point.FValue);
            }
            // Replacing the points in one call makes the chart update once, not once per point.
            Line(s, r)->replace(points);
        }
        // Lines of runs no longer in view are emptied, not removed: they come back cheaply.
        for (size_t r = runs.size(); r < FLines[s].size(); ++r)
            if (FLines[s][r]->count() > 0)
                FLines[s][r]->clear();
    }
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(FFromMs);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(FToMs);
    // A span across midnight needs the day on its labels, or 00:00:10 reads as earlier
    // than 23:59:50.
    FTimeAxis->setFormat(from.date() == to.date() ? QStringLiteral("HH:mm:ss")
                                                  : QStringLiteral("dd/MM HH:mm:ss"));
    FTimeAxis->setRange(from, to);
    QValueAxis* axes[2] = {FLeftAxis, FRightAxis};
    for (int a = 0; a < 2; ++a) {
        // No value in view on this axis: its last range stays.
        if (low[a] > high[a])
            continue;
        // Kept while the values in view fit it and fill a third of it at least: a new
        // range lays the axis's labels out again.
        const auto [from, to] = TrendAxisRange(low[a], high[a]);
        // An axis showing 215 to 245 stays for values from 222 to 236, whose own range of 220 to
        // 238 is 18 wide, and 3 * 18 is above 30. Values from 225 to 230 need just 224 to 231; 3 *
        // 7 is below 30, so the axis closes in on them.
        const double shown = axes[a]->max() - axes[a]->min();
        if (shown > 0 && axes[a]->min() <= low[a] && high[a] <= axes[a]->max() &&
            (to - from) * 3 >= shown)
            continue;
        axes[a]->setRange(from, to);
    }
    // Given the same polls as the lines, so the table describes what is on screen.
    UpdateStats(first, last);
}

// Reads the polls themselves, not the thinned points of the lines, so the mean covers each value
// in view.
void TTrendWindow::UpdateStats(size_t pFirst, size_t pLast) {
    auto* grid = FUi->StatsGrid;
    for (size_t s = 0; s < FSeries.size(); ++s) {
        const TTrendStats stats = FHistory.Stats(s, pFirst, pLast);
        const QString texts[] = {FSeries[s].FName, Number(stats.FMin), Number(stats.FMax),
                                 Number(stats.FMean)};
        for (int c = 0; c < 4; ++c) {
            // Cells are made at first use and belong to the grid; later calls change just their
            // text.
            auto* item = grid->item(static_cast<int>(s), c);
            if (!item) {
                item = new QTableWidgetItem;
                grid->setItem(static_cast<int>(s), c, item);
            }
            item->setText(texts[c]);
            // Set again at each update, because a reused row may now belong to another register.
            if (c == 0)
                item->setForeground(FSeries[s].FColour);
        }
    }
}

// Kept for the exports alone, so nothing is redrawn.
void TTrendWindow::SetSource(int pAddress, int pMeter) {
    FAddress = pAddress;
    FMeter = pMeter;
}

// Takes the polls of the span on screen, without thinning. The column names follow the series
// order, which TrendCsv uses to find the values.
std::string TTrendWindow::VisibleCsv(int pAddress, int pMeter) const {
    std::vector<std::string> columns;
    for (const auto& series : FSeries)
        columns.push_back(series.FColumn);
    const auto [first, last] = FHistory.Range(FFromMs, FToMs);
    return TrendCsv(FHistory, first, last, columns, pAddress, pMeter);
}

// For meter 3 the line reads "Trend dei valori · Contatore 3 · " and the two ends of the span. The
// gateway stands before the meter when it is known.
QString TTrendWindow::ExportTitle() const {
    const QString format = QStringLiteral("dd/MM/yyyy HH:mm:ss");
    QStringList parts{QStringLiteral("Trend dei valori")};
    if (!FGateway.isEmpty())
        parts << FGateway;
    parts << QStringLiteral("Contatore %1").arg(FMeter);
    parts << QStringLiteral("%1 – %2").arg(QDateTime::fromMSecsSinceEpoch(FFromMs).toString(format),
                                           QDateTime::fromMSecsSinceEpoch(FToMs).toString(format));
    return parts.join(QStringLiteral(" · "));
}

bool TTrendWindow::SavePng(const QString& pFileName) const {
    // The chart as the window shows it, under a title line that says what it is a picture
    // of: a file passed on without the window must still name its gateway and time span.
    const QPixmap chart = FUi->ChartView->grab();
    // A hidden legend gives an empty pixmap of height 0, which adds nothing to the picture.
    const QPixmap legend = FUi->LegendLabel->isVisible() ? FUi->LegendLabel->grab() : QPixmap();
    const QFontMetrics metrics(font());
    const int band = metrics.height() + 12;
    // Title band, chart and legend are stacked in that order, and the offsets of the drawing calls
    // below follow it.
    QImage picture(chart.width(), band + chart.height() + legend.height(), QImage::Format_RGB32);
    picture.fill(FChart->backgroundBrush().color());
    {
        // The inner block ends the painter before the image is saved.
        QPainter painter(&picture);
        painter.setFont(font());
        painter.setPen(QColor(0xE6, 0xE8, 0xEB));
        // Shortened in the middle, so a narrow picture keeps the start of the title and the end of
        // the time span.
        painter.drawText(QRect(10, 0, chart.width() - 20, band), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(ExportTitle(), Qt::ElideMiddle, chart.width() - 20));
        painter.drawPixmap(0, band, chart);
        painter.drawPixmap(0, band + chart.height(), legend);
    }
    return picture.save(pFileName, "PNG");
}

// An empty name means that the user cancelled; both exports then stop without a message.
QString TTrendWindow::ChooseFile(const QString& pTitle, const QString& pFilter) {
    return FChooseFile ? FChooseFile(pTitle, pFilter)
                       : QFileDialog::getSaveFileName(this, pTitle, QString(), pFilter);
}

void TTrendWindow::ExportCsvClick() {
    const QString name = ChooseFile(QStringLiteral("Esporta CSV"), QStringLiteral("CSV (*.csv)"));
    if (name.isEmpty())
        return;
    QFile file(name);
    // Built after the file is chosen: polls can arrive while the dialog is open, and a live view
    // may have moved on by then.
    const std::string text = VisibleCsv(FAddress, FMeter);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()))
        ShowErrorDialog(
            this, QStringLiteral("Impossibile scrivere %1: %2").arg(name, file.errorString()));
}

void TTrendWindow::ExportPngClick() {
    const QString name = ChooseFile(QStringLiteral("Esporta PNG"), QStringLiteral("PNG (*.png)"));
    // The name is tested first, so a cancelled dialog neither saves nor reports an error.
    if (!name.isEmpty() && !SavePng(name))
        ShowErrorDialog(this, QStringLiteral("Impossibile scrivere %1").arg(name));
}

bool TTrendWindow::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched != FUi->ChartView->viewport())
        return QWidget::eventFilter(pWatched, pEvent);
    const QRectF plot = FChart->plotArea();
    // Turns a horizontal position into a time: with the plot starting at 50 and 800 wide, 250 is a
    // quarter of the way through the span. Positions beside the plot give times outside it, and a
    // plot without width gives the middle.
    auto timeAt = [&](double pX) {
        const double share = plot.width() > 0 ? (pX - plot.left()) / plot.width() : 0.5;
        return FFromMs + static_cast<int64_t>(share * static_cast<double>(FToMs - FFromMs));
    };
    const QEvent::Type type = pEvent->type();
    if (type == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(pEvent);
        // A usual wheel notch is 120 units, so it counts as one step: forward narrows the span to
        // 0.8 of its length, backward widens it to 1.25. Finer devices send fractions of a step.
        const double steps = wheel->angleDelta().y() / 120.0;
        ZoomTime(std::pow(0.8, steps), timeAt(wheel->position().x()));
        return true;
    }
    if (type == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(pEvent);
        if (mouse->button() == Qt::LeftButton) {
            FDragging = true;
            FDragX = static_cast<int>(mouse->position().x());
            return true;
        }
    } else if (type == QEvent::MouseMove && FDragging && plot.width() > 0) {
        auto* mouse = static_cast<QMouseEvent*>(pEvent);
        const int x = static_cast<int>(mouse->position().x());
        // At 600,000 ms over 800 pixels a pixel is 750 ms. Dragging 10 pixels to the right pans by
        // -7,500 ms, so the curve follows the pointer and earlier times come into view.
        const double msPerPixel = static_cast<double>(FToMs - FFromMs) / plot.width();
        PanTime(static_cast<int64_t>((FDragX - x) * msPerPixel));
        // The next move is measured from here; otherwise the distance already panned would be
        // added again.
        FDragX = x;
        return true;
    } else if (type == QEvent::MouseButtonRelease) {
        // Ends the drag whichever button is released, and lets the event go on to the chart view.
        FDragging = false;
    }
    return QWidget::eventFilter(pWatched, pEvent);
}
