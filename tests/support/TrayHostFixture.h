#pragma once

#include "desktop/TrayManagerWrapper.h"
#include "support/FakeHost.h"
#include "support/TestEnvironment.h"

#include <memory>

// A host that serves the tray and window channels, with a fresh tray wrapper for each test.
class TrayHostFixture : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        _host = std::make_unique<FakeHost>();
        _host->serve(QStringLiteral("tray_manager"));
        _host->serve(QStringLiteral("window_manager"), [this](const embed::MethodCall &call, embed::MethodResult &result) {
            answerWindowCall(call, result);
        });
        TrayManagerWrapper::resetForTests();
    }
    void TearDown() override {
        _host.reset();
        TrayManagerWrapper::resetForTests();
        TestEnvironment::TearDown();
    }
    // How the host's window plug-in answers; unanswered calls get null.
    virtual void answerWindowCall(const embed::MethodCall &, embed::MethodResult &) {}

    std::unique_ptr<FakeHost> _host;
};
