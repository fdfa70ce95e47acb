/*
 * Serves a method channel with four calls: the platform name and version, whether the user belongs
 * to an administrator group, whether a process of the current user with a given name runs, and
 * killing processes by name. Group membership and killing run the external tools held in tools(),
 * while the process search reads /proc directly. The plug-in is parented to the view and owns its
 * channel, whose handler forwards every call to handle, which answers through the call's
 * MethodResult.
 */
#include "hostkit_aux/HostkitAuxPlugin.h"

#include "foundation/SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QWidget>

#include <algorithm>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBadArgs = QStringLiteral("BAD_ARGS");

QString platformVersion() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macOS ") + QSysInfo::productVersion();
#else
    // Outside macOS the "Linux " prefix is added only when the kernel reports linux; other kernels
    // get the product name alone.
    return QSysInfo::kernelType() == QStringLiteral("linux")
               ? QStringLiteral("Linux ") + QSysInfo::prettyProductName()
               : QSysInfo::prettyProductName();
#endif
}

// The groups whose members administer the machine. Whole words only: "lpadmin" is not "admin".
bool namesAnAdministratorGroup(const QString &groupsOutput) {
#if defined(Q_OS_MACOS)
    static const QStringList adminGroups{QStringLiteral("admin")};
#else
    static const QStringList adminGroups{QStringLiteral("admin"), QStringLiteral("sudo"), QStringLiteral("wheel")};
#endif
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // Splitting on whitespace yields whole group names, so "lpadmin staff" matches nothing while
    // "staff wheel" matches outside macOS.
    const QStringList words = groupsOutput.split(whitespace, Qt::SkipEmptyParts);
    return std::any_of(words.begin(), words.end(), [](const QString &word) { return adminGroups.contains(word); });
}

bool isAdmin() {
    QProcess groups;
    groups.setProgram(HostkitAuxPlugin::tools().groups);
    groups.setStandardInputFile(QProcess::nullDevice());
    groups.setProcessChannelMode(QProcess::SeparateChannels);
    groups.start();
    // A tool that fails to start or outlives the timeout counts as not admin, so the call is not
    // held up any longer.
    if (!groups.waitForStarted(HostkitAuxPlugin::kGroupsTimeoutMs))
        return false;
    if (!groups.waitForFinished(HostkitAuxPlugin::kGroupsTimeoutMs)) {
        groups.kill();
        groups.waitForFinished();
        return false;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(groups.readAllStandardOutput());
    // Output that is not UTF-8 says nothing we could trust.
    return !utf8.hasError() && namesAnAdministratorGroup(text);
}

QString baseName(const QByteArray &path) {
    return QFileInfo(QString::fromLocal8Bit(path)).fileName();
}

// A process is known by the file name of its executable or of its argv[0]; the kernel's short
// name is cut at 15 characters, so it is not consulted.
bool processOfCurrentUserNamed(const QString &name) {
    if (name.isEmpty())
        return false;
    const uid_t me = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray dir = QByteArrayLiteral("/proc/") + pid.toLatin1();
        struct stat info {};
        // A process directory is owned by the process's user; it is compared with the real user
        // id, and entries that cannot be examined are skipped.
        if (::stat(dir.constData(), &info) != 0 || info.st_uid != me)
            continue;
        char target[4096];
        // readlink does not terminate the text, so the returned length is used; one byte of the
        // buffer is left unused.
        const ssize_t length = ::readlink((dir + "/exe").constData(), target, sizeof target - 1);
        if (length > 0 && baseName(QByteArray(target, length)) == name)
            return true;
        QFile cmdline(QString::fromLatin1(dir + "/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly)) {
            const QByteArray arguments = cmdline.read(4096);
            // cmdline holds NUL-separated arguments, so everything before the first NUL is
            // argv[0]; with no NUL, indexOf gives -1 and left returns the whole read.
            const QByteArray argv0 = arguments.left(arguments.indexOf('\0'));
            if (!argv0.isEmpty() && baseName(argv0) == name)
                return true;
        }
    }
    return false;
}

QString currentUserName() {
    // Falls back to the numeric effective user id when no passwd entry exists.
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(::geteuid());
}

void killByName(const QString &name) {
    QProcess killall;
    killall.setProgram(HostkitAuxPlugin::tools().killall);
    // -u limits killall to processes of the current user.
    killall.setArguments({QStringLiteral("-u"), currentUserName(), name});
    killall.setStandardInputFile(QProcess::nullDevice());
    killall.setStandardOutputFile(QProcess::nullDevice());
    killall.setStandardErrorFile(QProcess::nullDevice());
    // Started detached with every stream on the null device, so the call returns at once and
    // killall's outcome is never seen.
    killall.startDetached();
}

} // namespace

HostkitAuxPlugin::Tools &HostkitAuxPlugin::tools() {
    // Resolved once, on first use, from SystemTools; the returned reference is modifiable, so
    // entries can be replaced before the tools run.
    static Tools table{SystemTools::instance().groups, SystemTools::instance().killall};
    return table;
}

void HostkitAuxPlugin::registerWithRegistrar(embed::PluginRegistrar &registrar) {
    // The registrar does not hold the plug-in; the view, as its QObject parent, deletes it.
    new HostkitAuxPlugin(registrar.messenger(), registrar.view());
}

HostkitAuxPlugin::HostkitAuxPlugin(embed::BinaryMessenger &messenger, QObject *parent)
    : QObject(parent), _channel(std::make_unique<embed::MethodChannel>(messenger, QString::fromLatin1(kChannel))) {
    // The handler captures this; because the plug-in owns the channel, the handler cannot outlive
    // the plug-in.
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        handle(call, result);
    });
}

HostkitAuxPlugin::~HostkitAuxPlugin() = default;

void HostkitAuxPlugin::handle(const embed::MethodCall &call, embed::MethodResult &result) {
    if (call.method == QStringLiteral("getPlatformVersion")) {
        result.success(platformVersion());
    } else if (call.method == QStringLiteral("isAdmin")) {
        result.success(isAdmin());
    } else if (call.method == QStringLiteral("isProcessRunning")) {
        if (!call.arguments.is<QString>())
            return result.error(kBadArgs, QStringLiteral("isProcessRunning takes the process name as text"));
        result.success(processOfCurrentUserNamed(call.arguments.get<QString>()));
    } else if (call.method == QStringLiteral("killProcess")) {
        // killall would read a name beginning with "-" as one of its options.
        const QString *name = call.arguments.getIf<QString>();
        if (!name || name->isEmpty() || name->startsWith(QLatin1Char('-')))
            return result.error(kBadArgs, QStringLiteral("killProcess takes a process name as text, not an option"));
        killByName(*name);
        // Success is answered as soon as killall is launched, whether or not any process matched.
        result.success();
    } else {
        result.notImplemented();
    }
}
