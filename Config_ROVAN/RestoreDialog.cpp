/*
 * Lets the user pick one settings copy, from the list or through a file chooser, and ends with its
 * path in FChosen. The constructor fills the list and sizes the dialog to it; both ways of
 * choosing set FChosen first and then accept. Cancelling leaves FChosen empty, which the caller
 * takes as nothing chosen. No copy is opened or checked here: loading it is up to the caller.
 */
#include "Config_ROVAN/RestoreDialog.h"

#include "gateway/settings/ConfigTexts.h"
#include "gateway/settings/SettingsBackups.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Text(const char* pText) {
    return QString::fromUtf8(pText);
}

} // namespace

// Gives an empty string when no time can be had from the path. The list then shows a blank time,
// and the main window names the file instead.
QString TRestoreDialog::ReadableTime(const std::string& pPath) {
    std::time_t utc = 0;
    if (!TSettingsBackups::CopyTime(pPath, utc))
        return {};
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(utc))
        .toLocalTime()
        .toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

TRestoreDialog::TRestoreDialog(QWidget* pParent, const std::vector<std::string>& pCopies,
                               QString pFolder)
    : QDialog(pParent), FFolder(std::move(pFolder)) {
    setWindowTitle(Text(ConfigTexts::RestoreTitle));
    auto* layout = new QVBoxLayout(this);

    FList = new QTreeWidget(this);
    FList->setObjectName(QStringLiteral("CopyList"));
    FList->setRootIsDecorated(false);
    FList->setHeaderLabels({Text(ConfigTexts::RestoreColumnTime),
                            Text(ConfigTexts::RestoreColumnGateway),
                            Text(ConfigTexts::RestoreColumnFile)});
    // Names are shown whole: the columns take their contents' width, and the dialog the
    // columns' (within the screen; beyond it the list scrolls sideways).
    FList->setTextElideMode(Qt::ElideNone);
    FList->header()->setStretchLastSection(false);
    // The copies come oldest first, so walking them backwards puts the newest on top: a, b, c are
    // listed as c, b, a.
    for (auto it = pCopies.rbegin(); it != pCopies.rend(); ++it) {
        auto* item = new QTreeWidgetItem(FList);
        item->setText(0, ReadableTime(*it));
        item->setText(1, QString::fromStdString(TSettingsBackups::GatewayOfCopy(*it)));
        item->setText(2, QFileInfo(QString::fromStdString(*it)).fileName());
        // The row shows only the file name; the full path travels with it as data, and
        // ChooseSelected reads it back from column 0.
        item->setData(0, Qt::UserRole, QString::fromStdString(*it));
        item->setToolTip(2, QString::fromStdString(*it));
    }
    // With the newest copy selected and the restore button as default, Enter alone restores the
    // latest one.
    if (FList->topLevelItemCount() > 0)
        FList->setCurrentItem(FList->topLevelItem(0));
    layout->addWidget(FList);
    if (pCopies.empty())
        layout->addWidget(new QLabel(Text(ConfigTexts::RestoreNone), this));

    auto* buttons = new QDialogButtonBox(this);
    FRestore = buttons->addButton(Text(ConfigTexts::RestoreButton), QDialogButtonBox::AcceptRole);
    FOtherFile =
        buttons->addButton(Text(ConfigTexts::RestoreOtherFile), QDialogButtonBox::ActionRole);
    FCancel = buttons->addButton(Text(ConfigTexts::Cancel), QDialogButtonBox::RejectRole);
    // An empty list leaves only the other file or Cancel to choose.
    FRestore->setEnabled(!pCopies.empty());
    FRestore->setDefault(true);
    layout->addWidget(buttons);
    connect(FRestore, &QPushButton::clicked, this, &TRestoreDialog::ChooseSelected);
    connect(FOtherFile, &QPushButton::clicked, this, &TRestoreDialog::ChooseOtherFile);
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(FList, &QTreeWidget::itemDoubleClicked, this, &TRestoreDialog::ChooseSelected);

    // Wide enough for every column whole, high enough for a handful of copies.
    int width = FList->frameWidth() * 2;
    // The columns are measured after the rows are in, since their width comes from the contents.
    for (int column = 0; column < FList->columnCount(); ++column) {
        FList->resizeColumnToContents(column);
        width += FList->header()->sectionSize(column);
    }
    const QMargins margins = layout->contentsMargins();
    QSize size(width + margins.left() + margins.right(), 0);
    size.setHeight(std::max(sizeHint().height(), 320));
    // At most nine tenths of the free screen area: 1920 x 1080 allows 1728 x 972. The parent's
    // screen counts first, as the dialog opens over it.
    if (const QScreen* screen = pParent ? pParent->screen() : this->screen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    resize(size.expandedTo(sizeHint()));
}

// Serves both the button and a double click. Without a current row the dialog simply stays open.
void TRestoreDialog::ChooseSelected() {
    const QTreeWidgetItem* item = FList->currentItem();
    if (!item)
        return;
    FChosen = item->data(0, Qt::UserRole).toString();
    accept();
}

void TRestoreDialog::ChooseOtherFile() {
    // Qt's own chooser, in Italian: the platform's may speak another language.
    QFileDialog chooser(this, Text(ConfigTexts::RestoreTitle), FFolder,
                        Text(ConfigTexts::RestoreFilter));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::ExistingFile);
    chooser.setLabelText(QFileDialog::LookIn, Text(ConfigTexts::FileLookIn));
    chooser.setLabelText(QFileDialog::FileName, Text(ConfigTexts::FileName));
    chooser.setLabelText(QFileDialog::FileType, Text(ConfigTexts::FileType));
    chooser.setLabelText(QFileDialog::Accept, Text(ConfigTexts::FileOpen));
    chooser.setLabelText(QFileDialog::Reject, Text(ConfigTexts::Cancel));
    // Giving up in the chooser returns to the list with the dialog still open, so a listed copy
    // can still be taken.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    FChosen = chooser.selectedFiles().constFirst();
    accept();
}
