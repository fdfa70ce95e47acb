#include "runner/SignalPipe.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>

TEST(SignalPipeTest, ASignalReachesTheLoopOnItsNextTurnAndTheDefaultComesBack) {
    struct sigaction before {};
    {
        SignalPipe pipe({SIGHUP, SIGUSR1});
        QSignalSpy spy(&pipe, &SignalPipe::signalled);
        ::raise(SIGUSR1);
        ::raise(SIGHUP);
        // Nothing happens inside the handler: the loop hears of it.
        EXPECT_EQ(spy.size(), 0);
        ASSERT_TRUE(spy.wait(5000) || spy.size() > 0);
        if (spy.size() < 2)
            spy.wait(1000);
        ASSERT_EQ(spy.size(), 2);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGUSR1);
        EXPECT_EQ(spy.at(1).at(0).toInt(), SIGHUP);
    }
    ::sigaction(SIGHUP, nullptr, &before);
    EXPECT_EQ(before.sa_handler, SIG_DFL);
}
