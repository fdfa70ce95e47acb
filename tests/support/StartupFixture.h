#pragma once

#include "support/CoreStandin.h"
#include "support/FakeHost.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <memory>

// The ground the whole client starts on: the test's data directory, a host stand-in for the
// plug-in channels (each test serves the channels it needs), the macOS tool stand-ins, the
// stand-in core at the core path, every engine singleton fresh and the core's waits shortened.
class StartupFixture : public TestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    // Every engine singleton back to a fresh state.
    static void resetEngine();
    // No core process of ours is left, and no pid file.
    static bool coreStopped();

    std::unique_ptr<FakeHost> _host;
    std::unique_ptr<MacStandins> _standins;
    std::unique_ptr<CoreStandin> _core;
};
