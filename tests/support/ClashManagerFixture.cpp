#include "support/ClashManagerFixture.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "models/NodeModel.h"
#include "settings/AppConfigManager.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

using json = nlohmann::ordered_json;

const QString ClashManagerFixture::kSudoPassword = QStringLiteral("pa$s\"wörd");

ClashService &ClashManagerFixture::service() { return ClashService::getInstance(); }

void ClashManagerFixture::startListening() {
    startCore();
    ASSERT_TRUE(waitForTask(manager().startClash()));
}

void ClashManagerFixture::select(const NodeModel &n) { ASSERT_TRUE(waitForTask(store().setSelectedNode(n))); }

void ClashManagerFixture::setReplyTimeout(qint64 ms) {
    auto timings = service().timings();
    timings.reply = ms;
    service().setTimingsForTests(timings);
}

json ClashManagerFixture::crashAtTrafficRead() {
    return {{"actions", {{"getTraffic", {{"reply", "crash"}, {"exitCode", 3}}}}}};
}

void ClashManagerFixture::readTrafficUntilTheCoreExits() {
    bool exited = false;
    service().onProcessExit = [&] { exited = true; };
    setReplyTimeout(200);
    waitForTask(service().getTraffic());
    ASSERT_TRUE(waitUntil([&] { return exited; }));
    service().onProcessExit = {};
}

void ClashManagerFixture::runAlongRealTime(VirtualClock &clock, const bool &done) {
    QElapsedTimer real;
    real.start();
    qint64 granted = 0;
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        const qint64 step = real.elapsed() - granted;
        if (!done && step > 0) {
            clock.advance(step);
            granted += step;
        }
    }
}

QStringList ClashManagerFixture::logLines() {
    QStringList lines;
    for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        lines << entry.message + entry.error.value_or(QString());
    return lines;
}

bool ClashManagerFixture::logged(const QString &text) { return loggedMessages().contains(text); }

QString ClashManagerFixture::profileText() const {
    return readText(QDir(PathManager::getInstance().mihomoPath()).filePath(QStringLiteral("profiles/tarnel.yaml")));
}
