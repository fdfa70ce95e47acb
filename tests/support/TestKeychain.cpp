#include "support/TestKeychain.h"
#include "support/EventWait.h"

#include "settings/SharedPreferencesUtil.h"

#include <QCoroTask>
#include <QProcess>
#include <QUuid>

bool TestKeychain::available() {
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

TestKeychain::TestKeychain(const QString &preferencesPath)
    : _preferencesPath(preferencesPath),
      _service(QStringLiteral("com.tarnel.tarnelg.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    reopen();
}

TestKeychain::~TestKeychain() {
    reopen();
    auto &prefs = SharedPreferencesUtil::instance();
    for (const QString &key :
         {SharedPreferencesUtil::kToken, SharedPreferencesUtil::kUserPassword, SharedPreferencesUtil::kAdminPassword})
        waitForTask(prefs.remove(key));
}

void TestKeychain::reopen() const {
    SharedPreferencesUtil::instance().resetForTests(_preferencesPath, _service);
}

QString TestKeychain::lookup(const QString &key) const {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), _service, QStringLiteral("user"), key});
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}
