// The traffic window: every request and reply of the window's polls, over TCP and serial,
// as rows (time, direction, answer time, the bytes as on the wire, what they say), with
// time-outs, invalid frames and connection failures among them. The newest 10,000 rows are
// kept; Pausa freezes the view (rows arriving meanwhile are counted, not kept), Pulisci
// empties it, Copia and Salva give the rows as text.
//
// Rows are recorded only while the window is open: closed, the poll thread and the serial
// link copy nothing. The TCP rows come from the poll thread through the dispatcher, the
// serial rows from the link's own delivery on the main thread.
#pragma once

#include "gateway/poll/TrafficLog.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class TTrafficWindow;
}
class TTcpPollWorker;
class TTrafficModel;

class TTrafficWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr size_t Capacity = 10000;

    // The sources stay the parent window's; this window only installs and removes its
    // observers on them, while it is open (and never at its destruction, which may come
    // after theirs).
    TTrafficWindow(TTcpPollWorker& pTcpPoll, TModbusConnection& pConnection, TModbusClient& pClient,
                   QWidget* pParent);
    ~TTrafficWindow() override;

    Ui::TTrafficWindow* Controls() const { return FUi.get(); }
    // Shows the window and starts recording.
    void Open();
    bool Recording() const { return FRecording; }

    // Main thread: a row from a poll.
    void AddRow(const TTrafficRow& pRow);
    const TTrafficRing& Rows() const;
    // Rows that came while paused and were not kept.
    size_t DroppedWhilePaused() const { return FDropped; }

    // The selected rows as text, one TrafficLine a line (all rows when none is selected).
    QString SelectedText() const;
    // Writes every row kept; false when the file cannot be written.
    bool SaveText(const QString& pFileName) const;
    // Where Salva asks for the file name; the file dialog by default. Tests answer it.
    using TFileChooser = std::function<QString()>;
    void SetFileChooser(TFileChooser pChooser) { FChooseFile = std::move(pChooser); }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    // Closed by the user: recording stops.
    void closeEvent(QCloseEvent* pEvent) override;

private:
    void SetRecording(bool pOn);
    void UpdateCount();
    void CopyClick();
    void SaveClick();

    std::unique_ptr<Ui::TTrafficWindow> FUi;
    TTcpPollWorker& FTcpPoll;
    std::shared_ptr<TSerialTrafficTap> FSerialTap;
    TTrafficModel* FModel;
    TFileChooser FChooseFile;
    bool FRecording = false;
    size_t FDropped = 0;
};

// Opens the traffic window of pOwner (made the first time, a child window of pOwner).
TTrafficWindow* ShowTrafficWindow(QWidget* pOwner, TTcpPollWorker& pTcpPoll,
                                  TModbusConnection& pConnection, TModbusClient& pClient);
