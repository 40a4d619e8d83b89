// The trend window: the followed registers plotted against the time of their polls, live or
// paused, with zoom and pan, the least, greatest and mean value of what is in view, and the
// view exported as CSV (the poll log's format) or PNG. It draws what TTrendHistory holds;
// the test program's window fills the history and tells this one when it changed.
#pragma once

#include "Test_ROVAN/TrendHistory.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Ui {
class TTrendWindow;
}
class QChart;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

class TTrendWindow : public QWidget {
    Q_OBJECT

public:
    // What the main window knows of a series: its legend text, unit, colour and its
    // column in an export.
    struct TSeriesInfo {
        QString FName;
        std::string FUnit;
        QColor FColour;
        std::string FColumn;
    };

    TTrendWindow(const TTrendHistory& pHistory, QWidget* pParent);
    ~TTrendWindow() override;

    Ui::TTrendWindow* Controls() const { return FUi.get(); }
    QChart* Chart() const { return FChart; }

    // The series of the history changed: one entry per series, in the history's order.
    void SetSeries(std::vector<TSeriesInfo> pSeries);
    // A poll was added to the history: the view follows it while live.
    void PollAdded();
    // Draws the series within the visible range again.
    void Redraw();

    // Live: the view follows the newest polls. Paused, zoomed or panned: it stays put.
    bool Live() const { return FLive; }
    void SetLive(bool pLive);
    // The visible time range in milliseconds since the epoch.
    std::pair<int64_t, int64_t> VisibleRange() const { return {FFromMs, FToMs}; }
    // Zooms the time axis by pFactor (below 1: closer) around pCentreMs, or moves it.
    void ZoomTime(double pFactor, int64_t pCentreMs);
    void PanTime(int64_t pDeltaMs);
    // Shows [pFromMs, pToMs], paused.
    void SetVisibleRange(int64_t pFromMs, int64_t pToMs);

    // The chart's lines: for series pSeries, the runs between gaps, as drawn.
    std::vector<QLineSeries*> LinesOf(size_t pSeries) const;

    // The polls in view as the poll log writes them; pAddress and pMeter fill its columns.
    std::string VisibleCsv(int pAddress, int pMeter) const;
    // Writes the chart as the window shows it; false when the file cannot be written.
    bool SavePng(const QString& pFileName) const;
    // The address and meter the exported rows carry.
    void SetSource(int pAddress, int pMeter);
    // The gateway the polls come from (host:port or the serial device), for the title line
    // of an exported picture.
    void SetGateway(const QString& pGateway) { FGateway = pGateway; }
    // The exported picture's title line: gateway, meter and the span in view.
    QString ExportTitle() const;
    // Where Esporta asks for the file name (title, filter); the file dialog by default.
    // Tests answer it instead of a person.
    using TFileChooser = std::function<QString(const QString& pTitle, const QString& pFilter)>;
    void SetFileChooser(TFileChooser pChooser) { FChooseFile = std::move(pChooser); }

    // Colours of the series, in order, readable on the dark chart.
    static QColor SeriesColour(size_t pIndex);
    // How much time the live view shows.
    static constexpr int64_t LiveSpanMs = 10 * 60 * 1000;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void UpdateRange();
    // The pause button's text and the chart's title follow the live state.
    void ShowLiveState();
    void UpdateStats(size_t pFirst, size_t pLast);
    QLineSeries* Line(size_t pSeries, size_t pRun);
    void ExportCsvClick();
    void ExportPngClick();
    QString ChooseFile(const QString& pTitle, const QString& pFilter);

    std::unique_ptr<Ui::TTrendWindow> FUi;
    const TTrendHistory& FHistory;
    QChart* FChart;
    QDateTimeAxis* FTimeAxis;
    QValueAxis* FLeftAxis;
    QValueAxis* FRightAxis;
    std::vector<TSeriesInfo> FSeries;
    std::vector<int> FAxes;
    // Per series, the lines drawn for its runs; the first carries the legend.
    std::vector<std::vector<QLineSeries*>> FLines;
    TFileChooser FChooseFile;
    bool FLive = true;
    int64_t FFromMs = 0;
    int64_t FToMs = 0;
    int FAddress = 0;
    int FMeter = 1;
    QString FGateway;
    // A drag in progress: where it started, in pixels and in time.
    bool FDragging = false;
    int FDragX = 0;
};
