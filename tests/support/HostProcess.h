#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// RuvenaMac run as its own process, the way a user starts it, in a folder of its own with the
// App library beside it. The App is tools/app-standin unless a test copies in another: the
// stand-in prints "entry" and every call the host makes, and relays calls from testSocket().
class HostProcess {
public:
    HostProcess(const QString &binDir, const QProcessEnvironment &environment, const QString &name);
    ~HostProcess();

    void start();
    qint64 pid() const { return _process.processId(); }
    bool isRunning() const { return _process.state() == QProcess::Running; }
    // Exit code of a normal exit; nothing while it runs or after a crash.
    std::optional<int> waitForExit(int ms);

    // Standard output so far, line by line, and standard error as one text.
    QStringList lines();
    QString errorText();
    bool waitForLine(const QString &line, int ms = 10000);
    int count(const QString &line);

    // A call the App makes on the host, relayed by the stand-in: its reply object.
    QJsonObject call(const QString &channel, const QString &method, const QJsonValue &arguments = {});
    // What a user does besides the App (the stand-in's actions): "closeWindow", "focusElsewhere".
    QJsonObject act(const QString &action);

private:
    QJsonObject request(const QJsonObject &request);

    QProcess _process;
    QString _socket;
    QByteArray _out;
    QByteArray _err;
};

// A session bus of the test's own, so no other test's signals reach it. Ends with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    // Empty when the bus did not start.
    QString address() const { return _address; }

private:
    QProcess _daemon;
    QString _address;
};

// What every host process of a test shares: a private session bus, a home and data folders of
// their own, and a folder with RuvenaMac and the App stand-in as libApp.so.
class HostSandbox {
public:
    HostSandbox();
    ~HostSandbox();

    QString binDir() const { return _root.filePath(QStringLiteral("bin")); }
    QString root() const { return _root.path(); }
    QString busAddress() const { return _bus.address(); }
    QProcessEnvironment environment() const { return _environment; }
    void setEnvironment(const QString &name, const QString &value) { _environment.insert(name, value); }

    // Puts the real App beside RuvenaMac in place of the stand-in, with the asset bundle it reads.
    void useRealApp();

    std::unique_ptr<HostProcess> process(const QString &name);
    // Posts a signal of the hand-shake from another process on the private bus.
    int postSignal(const QString &member);

private:
    QTemporaryDir _root;
    PrivateBus _bus;
    QProcessEnvironment _environment;
};
