#pragma once

#include "engine/tasks/ServiceTask.h"
#include "settings/AppConfigManager.h"
#include "support/CoreFixture.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>

// The engine as the service tasks meet it: the core fixture plus the task queue, with every
// pause shrunk so a test runs on the real clock in well under a second.
class EngineFixture : public CoreFixture {
protected:
    using Json = nlohmann::ordered_json;

    static const QString kSudoPassword;

    EngineFixture();
    void SetUp() override;
    void TearDown() override;

    // Starts the core and its listeners, as the power button leaves them.
    void startProxy();
    // Whether the stand-in core's relay opens the settings' mixed port when its listeners start;
    // a core started after the call goes by it.
    void serveMixedPort(bool serving);

    // Hands the task to the queue and waits for its answer.
    TaskResult run(std::shared_ptr<ServiceTask> task);

    // Every run of the networksetup stand-in, one argument list each; makeServiceFail makes
    // every option of one network service fail, until healServices.
    QList<QStringList> networksetupCalls() const;
    void makeServiceFail(const QString &service) const;
    // The tool refuses every run of this option on this service with its "** Error" text and
    // status 0, until healServices.
    void refuseRun(const QString &option, const QString &service) const;
    void healServices() const;
    // The first line ("Enabled: Yes" or "Enabled: No") of the web, secure-web and SOCKS proxy of
    // one service, as the stand-in reports them.
    static QStringList proxySwitches(const QString &service);
    // Points the app's assets at a folder whose core is not the one the app was built with.
    void plantModifiedShippedCore();

private:
    QString networksetupState() const;
};
