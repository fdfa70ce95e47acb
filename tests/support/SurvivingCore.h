#pragma once

#include <QLocalServer>
#include <QProcess>
#include <QString>

#include <optional>

// The core of a client that was killed, as a real kill leaves it: the core's executable still
// running under the pid the killed run wrote into its pid file, listening on the mixed port it was
// serving, and no longer a child of any client. A test starts it in place of the killed run's
// child (which goes with the test's client objects) and sees whether the next start ends it.
class SurvivingCore {
public:
    SurvivingCore() = default;
    ~SurvivingCore();
    SurvivingCore(const SurvivingCore &) = delete;
    SurvivingCore &operator=(const SurvivingCore &) = delete;

    // Runs executable with a control channel of its own at controlSocket and its home in homeDir,
    // listening on port when given, and writes its pid to pidFile. False when it did not come up.
    bool start(const QString &executable, const QString &controlSocket, const QString &homeDir, std::optional<int> port,
               const QString &pidFile);
    // Whether it still runs; one that was ended is reaped first.
    bool running();
    // Ends it, if it still runs.
    void end();

private:
    QLocalServer _control;
    QProcess _process;
};
