// The tools' stop signals: blocked, readable from the descriptor instead of ending the
// process, SIGPIPE ignored, the descriptor closed at the end.
#include "common/StopSignals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Puts the test process back as it was: nothing left pending, the old mask and SIGPIPE's
// old disposition.
class StopSignals : public testing::Test {
protected:
    void SetUp() override {
        pthread_sigmask(SIG_SETMASK, nullptr, &FOldMask);
        sigaction(SIGPIPE, nullptr, &FOldPipe);
    }
    void TearDown() override {
        sigset_t all;
        sigemptyset(&all);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&all, signal);
        const timespec none{};
        while (sigtimedwait(&all, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
        sigaction(SIGPIPE, &FOldPipe, nullptr);
    }

    // The signal the descriptor has ready now, or 0.
    static int Pending(int pFd) {
        pollfd fd{pFd, POLLIN, 0};
        if (::poll(&fd, 1, 0) != 1)
            return 0;
        signalfd_siginfo info{};
        if (::read(pFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return -1;
        return static_cast<int>(info.ssi_signo);
    }

    sigset_t FOldMask{};
    struct sigaction FOldPipe {};
};

TEST_F(StopSignals, ArriveOnTheDescriptorInsteadOfEndingTheProcess) {
    const TStopSignals signals({SIGHUP});
    EXPECT_EQ(Pending(signals.Fd()), 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EQ(sigismember(&signals.Signals(), signal), 1) << strsignal(signal);
        ASSERT_EQ(raise(signal), 0);
        EXPECT_EQ(Pending(signals.Fd()), signal) << strsignal(signal);
    }
    EXPECT_EQ(Pending(signals.Fd()), 0);
    EXPECT_EQ(sigismember(&signals.Signals(), SIGUSR1), 0);
}

TEST_F(StopSignals, HupIsNotOneUnlessAsked) {
    const TStopSignals signals;
    EXPECT_EQ(sigismember(&signals.Signals(), SIGINT), 1);
    EXPECT_EQ(sigismember(&signals.Signals(), SIGTERM), 1);
    EXPECT_EQ(sigismember(&signals.Signals(), SIGHUP), 0);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
    EXPECT_EQ(sigismember(&mask, SIGHUP), sigismember(&FOldMask, SIGHUP));
}

TEST_F(StopSignals, IgnoreSigpipeAndCloseTheDescriptorAtTheEnd) {
    int fd = -1;
    {
        const TStopSignals signals;
        fd = signals.Fd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(signals.Failure(), "");
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a started program must not inherit it";
        struct sigaction pipe {};
        sigaction(SIGPIPE, nullptr, &pipe);
        EXPECT_EQ(pipe.sa_handler, SIG_IGN);
        // A write to a pipe nobody reads is an error, not the end of the process.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        EXPECT_EQ(::write(ends[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(ends[1]);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // Still blocked after the end: a late SIGTERM waits instead of cutting a clean-up short.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
}

// No descriptor to be had: the tool is told why and can end with its own message.
TEST_F(StopSignals, WithoutADescriptorSayWhy) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    {
        const TStopSignals signals;
        EXPECT_EQ(signals.Fd(), -1);
        EXPECT_EQ(signals.Failure(), std::string("signalfd: ") + std::strerror(EMFILE));
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

} // namespace
