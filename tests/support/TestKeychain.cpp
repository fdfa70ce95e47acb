#include "support/TestKeychain.h"
#include "support/EventWait.h"

#include "settings/SharedPreferencesUtil.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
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

namespace {

// A session bus like the default one, except that no one may delete a Secret Service item.
const char kRefusingBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny send_interface="org.freedesktop.Secret.Item" send_member="Delete"/>
  </policy>
</busconfig>
)";

} // namespace

KeychainRefusingDeletes::KeychainRefusingDeletes(const QString &dir) : _dir(dir) {
    QDir().mkpath(QDir(dir).filePath(QStringLiteral("home")));
    QDir().mkpath(QDir(dir).filePath(QStringLiteral("run")));
    QFile::setPermissions(QDir(dir).filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString config = QDir(dir).filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QString::fromUtf8(kRefusingBusConfig).arg(dir).toUtf8());
    file.close();

    _bus.setProgram(QStringLiteral("dbus-daemon"));
    _bus.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    _bus.start();
    if (!_bus.waitForStarted() || !waitUntil([&] { return _bus.canReadLine(); }, 10000))
        return;
    _address = QString::fromUtf8(_bus.readLine()).trimmed();

    // A keyring of its own (its own home and runtime folder, so it does not join the session's),
    // unlocked, then started as the Secret Service on the bus; it ends with the bus.
    for (const QStringList &arguments : {QStringList{QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
                                         QStringList{QStringLiteral("--start"), QStringLiteral("--components=secrets")}}) {
        QProcess daemon;
        daemon.setProcessEnvironment(environment());
        daemon.start(QStringLiteral("gnome-keyring-daemon"), arguments);
        daemon.write("ruvena-test\n");
        daemon.closeWriteChannel();
        if (!daemon.waitForFinished(20000) || daemon.exitCode() != 0)
            return;
    }
    _started = true;
}

KeychainRefusingDeletes::~KeychainRefusingDeletes() {
    _bus.kill();
    _bus.waitForFinished();
}

QProcessEnvironment KeychainRefusingDeletes::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
    env.insert(QStringLiteral("HOME"), QDir(_dir).filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(_dir).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(_dir).filePath(QStringLiteral("home/.local/share")));
    return env;
}
