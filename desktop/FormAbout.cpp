#include "desktop/FormAbout.h"

#include "common/Commons.h"
#include "ui_FormAbout.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QUrl>

namespace {

// The background: a light sweep with a thin accent, drawn once per box.
QPixmap BackgroundPicture(const QSize& pSize) {
    QPixmap picture(pSize);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    // The gradient runs from the top left to the bottom right corner; past 0.55 the last colour,
    // white, goes on to the end.
    QLinearGradient sweep(0, 0, pSize.width(), pSize.height());
    sweep.setColorAt(0.0, QColor(0xEE, 0xF3, 0xFA));
    sweep.setColorAt(0.55, QColor(0xFF, 0xFF, 0xFF));
    painter.fillRect(picture.rect(), sweep);
    // Painted after the sweep, so the accent stripe covers its left 10 pixels.
    painter.fillRect(QRect(0, 0, 10, pSize.height()), QColor(0x2F, 0x80, 0xED));
    painter.setPen(QColor(0x2F, 0x80, 0xED));
    QFont font = painter.font();
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(24, 28, 140, 50), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("ROVAN"));
    return picture;
}

} // namespace

TAboutBox::TAboutBox(QWidget* pParent, const QString& pTitle, const QString& pCopyright,
                     const QString& pSupportEmail)
    : QDialog(pParent), FUi(std::make_unique<Ui::TAboutBox>()) {
    FUi->setupUi(this);
    // Comes before FormCreate, which paints the background to size().
    setFixedSize(456, 296);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // The box keeps its own light look under the dark style of the programs.
    setStyleSheet(QStringLiteral(
        "QDialog { background-color: #ffffff; }"
        "QLabel { background: transparent; color: #202428; }"
        "QLabel#memoCopyright, QLabel#memoCopyright:disabled { color: #6b7178; }"
        "QLabel#lblSendEmail { color: #0645ad; font-family: Arial, 'Liberation Sans', 'DejaVu "
        "Sans';"
        " font-size: 13px; font-style: italic; text-decoration: underline; }"
        "QFrame#Bevel1 { color: #c8ccd1; }"
        "QPushButton { background-color: #f1f3f5; color: #202428; border: 1px solid #767e88;"
        " border-radius: 3px; padding: 4px 14px; }"
        "QPushButton:default { border-color: #2563c9; }"
        "QPushButton:focus { border: 2px solid #2563c9; padding: 3px 13px; }"));
    connect(FUi->OKButton, &QPushButton::clicked, this, &QDialog::accept);
    // Mouse releases on the label come to eventFilter of this box first.
    FUi->lblSendEmail->installEventFilter(this);
    FormCreate(pTitle, pCopyright, pSupportEmail);
}

// Defined here, where ui_FormAbout.h makes Ui::TAboutBox complete: unique_ptr cannot delete a type
// that the header merely declares.
TAboutBox::~TAboutBox() = default;

void TAboutBox::FormCreate(const QString& pTitle, const QString& pCopyright,
                           const QString& pSupportEmail) {
    FUi->Image2->setPixmap(BackgroundPicture(size()));
    // The version is joined to pTitle with no separator added here, so pTitle must bring its own
    // trailing space.
    FUi->memoCopyright->setText(pTitle + QString::fromStdString(GetVersionStr("")) +
                                QLatin1Char('\n') + pCopyright);
    FUi->lblSendEmail->setText(pSupportEmail);
    GetOSInfo();
    // The machine's whole physical memory, in kilobytes grouped by the user's locale.
    FUi->PhysMem->setText(
        QString::fromStdString(
            FormatThousands(GetTotalPhysicalMemoryKB(), QLocale().groupSeparator().toStdString())) +
        QStringLiteral(" KB"));
}

void TAboutBox::GetOSInfo() {
    FUi->lblOS->setText(QString::fromStdString(GetOSString()));
}

QString TAboutBox::MailtoUrl() const {
    // Built from the label's text, so the address shown and the address opened are the same.
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(FUi->lblSendEmail->text());
    return url.toString();
}

void TAboutBox::lblSendEmailClick() {
    // Nothing is reported when no e-mail program is installed.
    QDesktopServices::openUrl(QUrl(MailtoUrl()));
}

bool TAboutBox::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == FUi->lblSendEmail && pEvent->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(pEvent)->button() == Qt::LeftButton) {
        lblSendEmailClick();
        // True keeps the handled release from the label itself.
        return true;
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

void TAboutBox::ExecuteModal(QWidget* pParent, const QString& pTitle, const QString& pCopyright,
                             const QString& pSupportEmail) {
    TAboutBox box(pParent, pTitle, pCopyright, pSupportEmail);
    // exec() blocks until the box closes, so the box can live on the stack.
    box.exec();
}
