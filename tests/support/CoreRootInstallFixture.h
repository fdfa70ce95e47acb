#pragma once

#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/types.h>

// The root step that installs the core, attacked by another process of the same user. The user's
// processes are the test itself before the root step (a file of the client's own uid passes the
// client's own checks) and, during the step, a program the sudo stand-in runs before every command
// of it, dropped to an unprivileged uid so that a folder root has closed is really closed to it.
// The app lies in a folder of that user's, as an app copied into /Applications does, and the
// core's folder in the user's data folder, which the user may reach and write in.
class CoreRootInstallFixture : public TestEnvironment {
protected:
    static const QString kPassword;
    static constexpr uid_t kUser = 65534;
    static const QByteArray kOlderCore;

    void SetUp() override;
    void TearDown() override;

    static QString statOf(const QString &path);
    // Whether root's chown reached the file or it carries a set-id bit.
    static bool markedByRoot(const QString &path);
    static QByteArray bytesOf(const QString &path);
    // A file of the user's, owned by the unprivileged uid.
    static void userFile(const QString &path, const QByteArray &content);
    // body runs as the unprivileged user before every command of the root step.
    void betweenRootSteps(const QString &body);
    static void writeScript(const QString &path, const QString &text);

    // A core an earlier version of the app installed and made TUN-ready then, in the user's folder.
    void installOlderTunReadyCore();
    // The core in place before the step: an older TUN-ready one (the update replaces it), else the
    // shipped one as the user installed it (the grant replaces it).
    void placeCore(bool olderTunReady);
    // A file of the test's own uid that the unprivileged user may not read.
    QString rootOnlyFile(const QString &name, const QByteArray &content);
    QStringList coreFolderEntries() const;
    static QStringList logs();
    bool grant();
    bool update();

    void expectTheShippedCoreInstalled();

    QString corePath;
    QString assetPath;
    QString coreDir;
    QString userDir;
    QByteArray shipped;
    std::unique_ptr<MacStandins> standins;
};
