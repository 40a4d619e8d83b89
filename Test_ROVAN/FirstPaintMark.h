// The moment a window program has shown its main window, told to whoever started it.
//
// With ROVAN_MARK_FIRST_PAINT set in the environment, one line goes to standard error once
// the main window's first frame has been painted:
//   first-paint monotonic_ns=N rss_kb=K
// N is the steady clock (CLOCK_MONOTONIC, as a parent process reads it before it spawns
// the program) and K the resident memory at that moment. The start-up bench times the
// program and a bare Qt window with it, from outside either process. Without the variable
// nothing is installed. Header only: the bare window of the bench shares it without
// linking any of ours.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

class TFirstPaintMark : public QObject {
public:
    explicit TFirstPaintMark(QWidget* pWindow) : QObject(pWindow), FWindow(pWindow) {}

    // Watches pWindow's widgets when the environment asks for the mark.
    static void InstallWhenAsked(QWidget* pWindow) {
        if (qEnvironmentVariableIsEmpty("ROVAN_MARK_FIRST_PAINT"))
            return;
        QCoreApplication::instance()->installEventFilter(new TFirstPaintMark(pWindow));
    }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
        if (FSeen || pEvent->type() != QEvent::Paint || !pWatched->isWidgetType() ||
            static_cast<QWidget*>(pWatched)->window() != FWindow)
            return false;
        // The first of the frame's paint events: the whole frame is painted and flushed
        // before control returns to the event loop, where the mark is written.
        FSeen = true;
        QCoreApplication::instance()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { Write(); });
        return false;
    }

private:
    void Write() {
        using namespace std::chrono;
        const auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        long pages = 0;
        long resident = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(statm);
        }
        const long kb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
        std::fprintf(stderr, "first-paint monotonic_ns=%lld rss_kb=%ld\n",
                     static_cast<long long>(now), kb);
        std::fflush(stderr);
        deleteLater();
    }

    QWidget* FWindow;
    bool FSeen = false;
};
