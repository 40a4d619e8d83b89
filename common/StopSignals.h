// The signals that end a command-line tool (SIGINT, SIGTERM and any the tool adds), taken
// from a descriptor rather than by a handler: the tool decides where it stops, between
// two polls or after the request in hand, instead of being cut off in the middle of a
// line of output.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <string>

class TStopSignals {
public:
    // Blocks SIGINT, SIGTERM and pMore in the calling thread, so that every thread started
    // from it afterwards inherits the mask and none is interrupted; ignores SIGPIPE (a
    // reader that went away is a write error, not a silent end); opens the descriptor.
    // Call it before any thread starts. Without a descriptor (the system refused one) Fd()
    // is -1 and Failure() says why.
    explicit TStopSignals(std::initializer_list<int> pMore = {});
    // Closes the descriptor. The signals stay blocked: one that comes while the tool
    // winds down stays pending instead of ending it before it has cleaned up.
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Readable (poll POLLIN) once one of the signals is pending; a read takes a
    // signalfd_siginfo.
    int Fd() const { return FFd; }
    // The blocked signals, for sigwait.
    const sigset_t& Signals() const { return FSignals; }
    // "signalfd: " and the system's reason when there is no descriptor, else empty.
    std::string Failure() const;

private:
    sigset_t FSignals;
    int FFd = -1;
    int FError = 0;
};
