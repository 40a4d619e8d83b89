/*
 * Shows polled traffic in a table over a bounded ring, and switches its recording on and off with
 * the window. Open hands one observer to both sources, the TCP poll worker and the serial tap. A
 * row they deliver goes to AddRow, which counts it as dropped while Pausa is down and otherwise
 * passes it to the model, which changes the ring and tells the view. Closing the window replaces
 * the observer with an empty one but keeps the rows. Copying and saving take their text from the
 * ring, not from the table's cells.
 */
#include "Test_ROVAN/TrafficWindow.h"

#include "desktop/RovanApplication.h"
#include "gateway/poll/TcpPollWorker.h"
#include "ui_TrafficWindow.h"

#include <QAbstractTableModel>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>

#include <algorithm>

// The ring as a table: one row a frame or event, the newest last.
class TTrafficModel final : public QAbstractTableModel {
public:
    // The order here is the order on screen; headerData's titles must follow it, and tcCount stays
    // last because it is the column count.
    enum TColumn { tcTime, tcDirection, tcAnswer, tcLine, tcBytes, tcReading, tcCount };

    explicit TTrafficModel(QObject* pParent)
        : QAbstractTableModel(pParent), FRing(TTrafficWindow::Capacity) {}

    // Read-only on purpose of the model: a change to the ring has to go through Add or Clear, or
    // the view is not told of it.
    const TTrafficRing& Ring() const { return FRing; }

    void Add(const TTrafficRow& pRow) {
        // The oldest row goes first, told as a removal, so that a view keeps its place.
        if (FRing.Full()) {
            // The begin and end calls must enclose the change to the ring, as the view reads
            // rowCount and data on either side of them.
            beginRemoveRows({}, 0, 0);
            FRing.RemoveOldest();
            endRemoveRows();
        }
        // Taken after the removal: in a full ring of 10,000 rows the removal leaves 9,999, so the
        // new row is announced at index 9,999, the end of the table.
        const int row = static_cast<int>(FRing.Size());
        beginInsertRows({}, row, row);
        FRing.Add(pRow);
        endInsertRows();
    }

    // A reset instead of a removal: views drop their selection and any index they held into the
    // old rows.
    void Clear() {
        beginResetModel();
        FRing.Clear();
        endResetModel();
    }

    // A valid parent is a cell, and the cells of a table have no children.
    int rowCount(const QModelIndex& pParent) const override {
        return pParent.isValid() ? 0 : static_cast<int>(FRing.Size());
    }
    int columnCount(const QModelIndex& pParent) const override {
        return pParent.isValid() ? 0 : tcCount;
    }

    QVariant data(const QModelIndex& pIndex, int pRole) const override {
        if (!pIndex.isValid() || static_cast<size_t>(pIndex.row()) >= FRing.Size())
            return {};
        const TTrafficRow& row = FRing.At(static_cast<size_t>(pIndex.row()));
        // An empty answer leaves the view's own text colour.
        if (pRole == Qt::ForegroundRole)
            // What went wrong stands out from the traffic around it.
            return row.FKind == tkInvalid || row.FKind == tkTimeOut || row.FKind == tkEvent
                       ? QVariant(QColor(0xE5, 0x39, 0x35))
                       : QVariant();
        // The tooltip repeats the cell's text, so a line of bytes cut off by its column can be
        // read whole.
        if (pRole != Qt::DisplayRole && pRole != Qt::ToolTipRole)
            return {};
        switch (pIndex.column()) {
        case tcTime:
            return QDateTime::fromMSecsSinceEpoch(row.FTimeMs)
                .toString(QStringLiteral("HH:mm:ss.zzz"));
        case tcDirection:
            return QString::fromLatin1(TrafficDirectionText(row.FKind));
        case tcAnswer:
            // A negative time means that the row has none and leaves the cell empty; 0 is a real
            // time and is shown.
            return row.FAnswerMs >= 0 ? QString::number(row.FAnswerMs) : QString();
        case tcLine:
            return row.FSerial ? QStringLiteral("RTU") : QStringLiteral("TCP");
        case tcBytes:
            return QString::fromLatin1(HexText(row.FBytes));
        case tcReading:
            return QString::fromStdString(row.FReading);
        default:
            return {};
        }
    }

    QVariant headerData(int pSection, Qt::Orientation pOrientation, int pRole) const override {
        if (pOrientation != Qt::Horizontal || pRole != Qt::DisplayRole)
            return {};
        static const char* const titles[] = {"Ora", "Dir", "ms", "Linea", "Byte", "Lettura"};
        // The range is checked before the array is indexed; a column added to TColumn needs its
        // title here too.
        return pSection >= 0 && pSection < tcCount ? QString::fromUtf8(titles[pSection])
                                                   : QVariant();
    }

private:
    TTrafficRing FRing;
};

// Nothing is recorded yet: the observers go in with Open. The model is a child of this window,
// which deletes it.
TTrafficWindow::TTrafficWindow(TTcpPollWorker& pTcpPoll, TModbusConnection& pConnection,
                               TModbusClient& pClient, QWidget* pParent)
    : QWidget(pParent, Qt::Window), FUi(std::make_unique<Ui::TTrafficWindow>()), FTcpPoll(pTcpPoll),
      FSerialTap(TSerialTrafficTap::Install(pConnection, pClient)),
      FModel(new TTrafficModel(this)) {
    FUi->setupUi(this);
    FUi->TrafficView->setModel(FModel);
    FUi->TrafficView->verticalHeader()->setVisible(false);
    // Thousands of rows: one height for all, measured once.
    FUi->TrafficView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    FUi->TrafficView->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    auto* header = FUi->TrafficView->horizontalHeader();
    header->setStretchLastSection(true);
    const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // Widths are counted in digits of the window's font, so they follow its size: a time such as
    // 23:59:59.999 has 12 characters and gets 14. The last column has no width here because it
    // takes the rest.
    header->resizeSection(TTrafficModel::tcTime, 14 * digit);
    header->resizeSection(TTrafficModel::tcDirection, 5 * digit);
    header->resizeSection(TTrafficModel::tcAnswer, 7 * digit);
    header->resizeSection(TTrafficModel::tcLine, 6 * digit);
    header->resizeSection(TTrafficModel::tcBytes, 48 * digit);
    // Only the label needs refreshing; AddRow reads the button's state itself for each row.
    connect(FUi->PauseButton, &QPushButton::toggled, this, [this] { UpdateCount(); });
    connect(FUi->ClearButton, &QPushButton::clicked, this, [this] {
        FModel->Clear();
        FDropped = 0;
        UpdateCount();
    });
    connect(FUi->CopyButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { CopyClick(); }); });
    // Ctrl+C in the table copies whole rows as the button does, not the table's one cell.
    FUi->TrafficView->installEventFilter(this);
    connect(FUi->SaveButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { SaveClick(); }); });
    UpdateCount();
}

// Defined here, where the generated Ui class is complete, as the unique_ptr needs to delete it.
TTrafficWindow::~TTrafficWindow() = default;

const TTrafficRing& TTrafficWindow::Rows() const {
    return FModel->Ring();
}

// Also serves a window that is already open: SetRecording then returns at once and the window
// comes to the front. Rows from an earlier opening are still there.
void TTrafficWindow::Open() {
    SetRecording(true);
    show();
    raise();
    activateWindow();
}

// Qt sends ShortcutOverride before KeyPress; accepting it keeps the key from being taken as a
// shortcut elsewhere, so that the KeyPress arrives here. The type is tested before the cast, since
// only key events may be cast to QKeyEvent.
bool TTrafficWindow::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == FUi->TrafficView &&
        (pEvent->type() == QEvent::KeyPress || pEvent->type() == QEvent::ShortcutOverride) &&
        static_cast<QKeyEvent*>(pEvent)->matches(QKeySequence::Copy)) {
        // Copies on the second of the two events alone, or one Ctrl+C would copy twice.
        if (pEvent->type() == QEvent::KeyPress)
            RunGuarded(this, [this] { CopyClick(); });
        pEvent->accept();
        return true;
    }
    return QWidget::eventFilter(pWatched, pEvent);
}

void TTrafficWindow::closeEvent(QCloseEvent* pEvent) {
    SetRecording(false);
    QWidget::closeEvent(pEvent);
}

void TTrafficWindow::SetRecording(bool pOn) {
    if (pOn == FRecording)
        return;
    FRecording = pOn;
    // Stays empty when recording stops, which takes the observer off both sources.
    TTrafficObserver observer;
    if (pOn)
        observer = [window = QPointer<TTrafficWindow>(this)](const TTrafficRow& pRow) {
            // The QPointer turns null when the window is destroyed, so a row delivered late is
            // dropped.
            if (window)
                window->AddRow(pRow);
        };
    // Both hold from the next poll on: a poll in flight keeps what it started with.
    FTcpPoll.SetTrafficObserver(observer);
    FSerialTap->SetObserver(observer);
}

void TTrafficWindow::AddRow(const TTrafficRow& pRow) {
    if (FUi->PauseButton->isChecked()) {
        ++FDropped;
        UpdateCount();
        return;
    }
    // Read before the row is added, because a longer table can move the bar's maximum away from
    // its value. While all rows fit, both are 0 and the view counts as following.
    QScrollBar* bar = FUi->TrafficView->verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    FModel->Add(pRow);
    // The newest row stays in sight unless the user has scrolled up to read.
    if (following)
        FUi->TrafficView->scrollToBottom();
    UpdateCount();
}

// The dropped count stays after Pausa is released, until Pulisci sets it to 0.
void TTrafficWindow::UpdateCount() {
    QString text = QStringLiteral("%1 righe (al massimo %2)")
                       .arg(FModel->Ring().Size())
                       .arg(static_cast<qulonglong>(Capacity));
    if (FDropped > 0)
        text += QStringLiteral(" · %1 non registrate in pausa").arg(FDropped);
    FUi->CountLabel->setText(text);
}

QString TTrafficWindow::SelectedText() const {
    QModelIndexList selected = FUi->TrafficView->selectionModel()->selectedRows();
    // The selection model gives rows in no promised order; sorted, the text runs from oldest to
    // newest.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const TTrafficRing& ring = FModel->Ring();
    if (selected.isEmpty())
        return QString::fromStdString(ring.Text());
    std::string text;
    // A row of the model is the same index in the ring, so no mapping is needed.
    for (const QModelIndex& index : selected) {
        text += TrafficLine(ring.At(static_cast<size_t>(index.row())));
        text += '\n';
    }
    return QString::fromStdString(text);
}

bool TTrafficWindow::SaveText(const QString& pFileName) const {
    QFile file(pFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The whole ring is written whatever is selected. The flush belongs to the result: QFile
    // buffers, so a full disk may show only there.
    const std::string text = FModel->Ring().Text();
    return file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size()) &&
           file.flush();
}

void TTrafficWindow::CopyClick() {
    QGuiApplication::clipboard()->setText(SelectedText());
}

void TTrafficWindow::SaveClick() {
    const QString fileName =
        FChooseFile ? FChooseFile()
                    : QFileDialog::getSaveFileName(this, QStringLiteral("Salva il traffico"),
                                                   QStringLiteral("traffico.txt"),
                                                   QStringLiteral("Testo (*.txt)"));
    // An empty name is a cancelled dialog and changes nothing.
    if (fileName.isEmpty())
        return;
    // The message stands in the count label until the next UpdateCount writes over it.
    if (!SaveText(fileName))
        FUi->CountLabel->setText(QStringLiteral("Impossibile scrivere %1").arg(fileName));
}

TTrafficWindow* ShowTrafficWindow(QWidget* pOwner, TTcpPollWorker& pTcpPoll,
                                  TModbusConnection& pConnection, TModbusClient& pClient) {
    // A second call finds the first window and reuses it; the sources passed then are ignored.
    // Direct children only, so that a traffic window deeper in the owner's tree is not taken for
    // its own.
    auto* window = pOwner->findChild<TTrafficWindow*>(QString(), Qt::FindDirectChildrenOnly);
    if (!window)
        window = new TTrafficWindow(pTcpPoll, pConnection, pClient, pOwner);
    window->Open();
    return window;
}
