/*
 * Blocks the stop signals and opens a signalfd to read them from. Blocking comes first, since an
 * unblocked signal would take its default action instead of waiting for a read.
 */
#include "common/StopSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TStopSignals::TStopSignals(std::initializer_list<int> pMore) {
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    for (const int signal : pMore)
        sigaddset(&FSignals, signal);
    pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    FFd = signalfd(-1, &FSignals, SFD_CLOEXEC);
    // Kept at once, because later calls may overwrite errno.
    if (FFd < 0)
        FError = errno;
}

TStopSignals::~TStopSignals() {
    if (FFd >= 0)
        ::close(FFd);
}

std::string TStopSignals::Failure() const {
    return FFd >= 0 ? std::string() : std::string("signalfd: ") + std::strerror(FError);
}
