// The About box of both programs: title and version, copyright line, support e-mail
// link, operating system and physical memory.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TAboutBox;
}
class QWidget;

class TAboutBox : public QDialog {
    Q_OBJECT

public:
    // pTitle: "Test ROVAN - Versione " or "Configurazione ROVAN - Versione ".
    TAboutBox(QWidget* pParent, const QString& pTitle, const QString& pCopyright,
              const QString& pSupportEmail);
    ~TAboutBox() override;

    // Creates a new box and shows it modally; returns when it is closed.
    static void ExecuteModal(QWidget* pParent, const QString& pTitle, const QString& pCopyright,
                             const QString& pSupportEmail);

    // The address the e-mail label opens ("mailto:" and the label's text).
    QString MailtoUrl() const;

    Ui::TAboutBox* Controls() const { return FUi.get(); }

private:
    void FormCreate(const QString& pTitle, const QString& pCopyright, const QString& pSupportEmail);
    void GetOSInfo();
    void lblSendEmailClick();
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

    std::unique_ptr<Ui::TAboutBox> FUi;
};
