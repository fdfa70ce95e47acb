#pragma once

#include "DriverClient.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

// The `local` build of the client, unchanged, started the way a user starts the demo
// (scripts/lib/launch-local: the service stand-in, a private D-Bus session, every folder under
// one test folder), with the UI driver preloaded so a test can work its pages.
class LocalClient {
public:
    // The local build's client; empty with the reason in *why when it has not been built.
    static bool built(QString *why);

    explicit LocalClient(QString folder);
    ~LocalClient();
    LocalClient(const LocalClient &) = delete;
    LocalClient &operator=(const LocalClient &) = delete;

    // Extra environment for the launcher and the client ("QT_QPA_PLATFORM" defaults to offscreen).
    void setEnvironment(const QString &name, const QString &value);
    // Before the first start: proxy ports of this client's own in its settings. The defaults are
    // every unit test's core's too, and a suite running beside this one may take them between the
    // client's check and its core's listen. One local client runs at a time (the service
    // stand-in's fixed ports see to that), so ports no test uses are free for it.
    void useOwnProxyPorts();
    static constexpr int kOwnMixedPort = 18390;
    // How long a start waits for the service's fixed ports while something else holds them.
    static constexpr int kPortsWaitSeconds = 240;
    // Starts the launcher and connects to the driver; false (with the launcher's output in
    // output()) when the client did not come up within timeoutMs.
    bool start(int timeoutMs = 30000);

    DriverClient &driver() { return _driver; }
    // The client's pid while it runs (the launcher writes it), 0 when unknown.
    qint64 clientPid() const;
    // The client's exit code as the launcher reports it; nothing when it still runs after timeoutMs.
    std::optional<int> waitForExit(int timeoutMs);
    // What the launcher and the service stand-in printed.
    QString output() const;

    QString folder() const { return _folder; }
    // Files the client and its core leave in the folder, searched by name; empty when absent.
    QString findFile(const QString &name) const;
    // The control socket files the client's cores were handed that still exist.
    QStringList controlSockets() const;
    // The networksetup stand-in's answer to one option for one service, as it would print it.
    QString networksetup(const QStringList &arguments) const;
    // The enabled network services of the networksetup stand-in.
    QStringList enabledServices() const;

    // The main road, step by step; each answers false with what the window showed instead.
    bool signIn(std::string *problem);
    bool switchProxyOn(std::string *problem);
    // The port the client pointed the first enabled network service's web proxy at, 0 when none.
    int systemProxyPort() const;
    // Whether web, secure-web and SOCKS proxy of the service are on (each "Enabled: Yes").
    bool proxiesOn(const QString &service) const;
    bool proxiesOff(const QString &service) const;
    // The main window as PNG under the build's screenshots/e2e/; the path.
    QString screenshot(const QString &name);

private:
    QString _folder;
    QProcess _launcher;
    DriverClient _driver;
    QProcessEnvironment _environment;
};
