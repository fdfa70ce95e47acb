#include "engine/process/CoreRootInstall.h"

#include "engine/process/ShippedCore.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"

#include <QDir>
#include <QFileInfo>

namespace CoreRootInstall {

namespace {

// One shell word whatever the text holds: double quotes, with \ " $ ` escaped.
QString shellQuoted(const QString &value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : value) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('`'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace

QString expectedCorePath(const QString &corePath) {
    const QFileInfo core(corePath);
    QString folder = QDir::cleanPath(core.absolutePath());
    // Nothing on the way to the home is the user's to change, so resolving it follows no link the
    // user planted; everything below it is, and is left as named.
    const QString home = QDir::cleanPath(PathManager::getInstance().accountHome());
    if (!home.isEmpty() && home != QLatin1String("/") &&
        (folder == home || folder.startsWith(home + QLatin1Char('/')))) {
        const QString realHome = QFileInfo(home).canonicalFilePath();
        if (!realHome.isEmpty())
            folder = realHome + folder.mid(home.size());
    }
    return QDir(folder).filePath(core.fileName());
}

bool folderAsExpected(const QString &corePath) {
    const QString folder = QFileInfo(expectedCorePath(corePath)).absolutePath();
    const QString onDisk = QFileInfo(folder).canonicalFilePath();
    return onDisk.isEmpty() || onDisk == folder;
}

QStringList shellArguments(const QString &shippedCore, const QString &corePath) {
    const SystemTools &tools = SystemTools::instance();
    const QFileInfo core(corePath);
    // Until the folder is root's, the user's processes may rename anything in it or the folder
    // itself: the working directory is pinned first (and must be the folder named, reached without
    // a symbolic link, else exit 4) and every later write is relative to it. Taking the folder
    // means owner, mode and ACL: an ACL entry would still let the user add or swap files. A folder
    // on a volume that ignores owners fails the check and is never used. The copy is made under a
    // fresh name that nobody can have prepared, root's and readable by root alone, so that nothing
    // can swap or read it, and holds at most one byte more than the shipped core: whatever the
    // shipped name leads to by then (a link to an endless device) fills nothing, and a longer file
    // fails the digest. The shipped core may be replaced by the user at any moment, so only the
    // copy's digest tells whether it is the core the app was built with (exit 3 when not, the copy
    // removed). A link left at the core path is removed before the rename, since mv would
    // otherwise move the core into whatever folder the link leads to. The core replaced keeps its
    // inode under any other name it has (a hard link the user made): when a root step installed it
    // (root:admin) its set-id bits go first, and only those; any other file at the name, such as
    // one the user linked there before root took the folder, only loses the name.
    const QString script =
        QStringLiteral("umask 022\n"
                       "dir=%1\n"
                       "shipped=%2\n"
                       "name=%3\n"
                       "digest=%4\n"
                       "limit=%13\n"
                       "cd -P \"$dir\" || { echo \"无法进入核心目录: $dir\" >&2; exit 1; }\n"
                       "[ \"$(pwd -P)\" = \"$dir\" ] || { echo %14\": $dir\" >&2; exit %15; }\n"
                       "%5 root:admin . && %6 755 . && %6 -N . || exit 1\n"
                       "case \"$(%7 -f '%Su:%Sg %Sp' .)\" in\n"
                       "\"root:admin drwxr-xr-x\") ;;\n"
                       "*) echo \"核心目录未能只归 root 所有: $dir\" >&2; exit 1 ;;\n"
                       "esac\n"
                       "staged=$(%8 \".$name.XXXXXXXX\") || exit 1\n"
                       "cleanup() { %9 -f \"$staged\"; }\n"
                       "trap cleanup EXIT\n"
                       "if [ ! -f \"$shipped\" ] || [ -L \"$shipped\" ]; then "
                       "echo \"应用自带的核心不是普通文件: $shipped\" >&2; exit 3; fi\n"
                       "%10 -c \"$limit\" \"$shipped\" > \"$staged\" || exit 1\n"
                       "if [ \"$(%11 -a 256 \"$staged\")\" != \"$digest  $staged\" ]; then "
                       "echo \"应用自带的核心已被修改: $shipped\" >&2; exit 3; fi\n"
                       "%5 root:admin \"$staged\" && %6 6755 \"$staged\" && %6 -N \"$staged\" || exit 1\n"
                       "if [ -L \"$name\" ]; then %9 -f \"$name\" || exit 1; fi\n"
                       "if [ -d \"$name\" ]; then echo \"核心路径是一个目录: $dir/$name\" >&2; exit 1; fi\n"
                       "if [ -f \"$name\" ]; then case \"$(%7 -f '%Su:%Sg %Sp' \"$name\")\" in\n"
                       "\"root:admin \"*) %6 u-s,g-s \"$name\" || exit 1 ;;\n"
                       "esac; fi\n"
                       "%12 -f \"$staged\" \"$name\"\n")
            .arg(shellQuoted(QDir::cleanPath(core.absolutePath())), shellQuoted(shippedCore),
                 shellQuoted(core.fileName()), shellQuoted(ShippedCore::sha256()), shellQuoted(tools.chown),
                 shellQuoted(tools.chmod), shellQuoted(tools.stat), shellQuoted(tools.mktemp), shellQuoted(tools.rm),
                 shellQuoted(tools.head), shellQuoted(tools.shasum), shellQuoted(tools.mv),
                 QString::number(ShippedCore::size() + 1), shellQuoted(kUnexpectedFolderMessage),
                 QString::number(kUnexpectedFolderExit));
    return {QStringLiteral("-c"), script};
}

QCoro::Task<ProcessManager::Json> run(QString corePath, QString password) {
    auto &paths = PathManager::getInstance();
    const QString shipped = paths.assetPath(QStringLiteral("assets/help/") + QFileInfo(corePath).fileName());
    // The folder is the user's to create; root only ever takes over one that is there.
    QDir().mkpath(QFileInfo(corePath).absolutePath());
    const QStringList arguments = shellArguments(shipped, expectedCorePath(corePath));
    co_return co_await ProcessManager::getInstance().runCommand(arguments, SystemTools::instance().sh, true,
                                                                std::move(password));
}

bool refusedAsModified(const ProcessManager::Json &result) {
    return !result.value("success", false) && result.value("exitCode", 0) == kModifiedCoreExit;
}

bool refusedForItsFolder(const ProcessManager::Json &result) {
    return !result.value("success", false) && result.value("exitCode", 0) == kUnexpectedFolderExit;
}

} // namespace CoreRootInstall
