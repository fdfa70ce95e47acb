#pragma once

#include "models/AppConfigModel.h"
#include "support/CoreStandin.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"
#include "support/TestNodes.h"

#include <QString>

#include <functional>
#include <memory>

class AppConfigManager;
class ClashManager;

// The core manager against the stand-in core as a real child process: the settings store holds
// the three test nodes, the macOS tool stand-ins take sudoPassword as the administrator's
// password, and the manager's TUN pauses are shrunk to run on the real clock.
class CoreFixture : public TestEnvironment {
protected:
    explicit CoreFixture(QString sudoPassword) : _sudoPassword(std::move(sudoPassword)) {}

    void SetUp() override;
    void TearDown() override;

    static AppConfigManager &store();
    // The stored settings with edit applied, saved; false when the save failed.
    static bool saveSettings(const std::function<void(AppConfigModel &)> &edit);
    static ClashManager &manager();

    // Starts the core process (not its listeners).
    void startCore();

    std::unique_ptr<CoreStandin> core;
    std::unique_ptr<MacStandins> tools;

private:
    QString _sudoPassword;
};
