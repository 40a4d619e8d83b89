// The start-up bench's peer: a bare Qt Widgets window of about Test_ROVAN's make (a main
// window with a menu bar, a grid and two boxes of fields), none of our code but the mark
// of its first paint, built with the project's flags.
#include "Test_ROVAN/FirstPaintMark.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QGroupBox* FieldsBox(const QString& pTitle, QWidget* pParent) {
    auto* box = new QGroupBox(pTitle, pParent);
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(QStringLiteral("Address"), box), 0, 0);
    grid->addWidget(new QLineEdit(QStringLiteral("127.0.0.1"), box), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Interval"), box), 1, 0);
    grid->addWidget(new QLineEdit(QStringLiteral("1"), box), 1, 1);
    auto* order = new QComboBox(box);
    order->addItems({QStringLiteral("1 - 0 - 3 - 2"), QStringLiteral("0 - 1 - 2 - 3")});
    grid->addWidget(order, 2, 1);
    grid->addWidget(new QPushButton(QStringLiteral("Start"), box), 3, 1);
    return box;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    for (const char* title : {"&File", "&View", "&Help"}) {
        QMenu* menu = window.menuBar()->addMenu(QString::fromLatin1(title));
        menu->addAction(QStringLiteral("First"));
        menu->addAction(QStringLiteral("Second"));
    }
    auto* form = new QWidget(&window);
    auto* column = new QVBoxLayout(form);
    auto* grid = new QTableWidget(20, 5, form);
    for (int row = 0; row < grid->rowCount(); ++row)
        for (int c = 0; c < grid->columnCount(); ++c)
            grid->setItem(row, c, new QTableWidgetItem(QString::number(row * 10 + c)));
    column->addWidget(grid);
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(FieldsBox(QStringLiteral("TCP"), form));
    boxes->addWidget(FieldsBox(QStringLiteral("Serial"), form));
    column->addLayout(boxes);
    column->addWidget(new QLabel(QStringLiteral("Ready"), form));
    window.setCentralWidget(form);
    window.resize(790, 640);
    TFirstPaintMark::InstallWhenAsked(&window);
    window.show();
    return QApplication::exec();
}
