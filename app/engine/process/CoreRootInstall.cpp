#include "engine/process/CoreRootInstall.h"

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

QStringList shellArguments(const QString &shippedCore, const QString &corePath) {
    const SystemTools &tools = SystemTools::instance();
    const QFileInfo core(corePath);
    // Until the folder is root's, the user's processes may rename anything in it or the folder
    // itself: the working directory is pinned first (and must be the folder named, reached without
    // a symbolic link) and every later write is relative to it. Taking the folder means owner,
    // mode and ACL: an ACL entry would still let the user add or swap files. A folder on a volume
    // that ignores owners fails the check and is never used. The copy is made under a fresh name
    // that nobody can have prepared; a link left at the core path is removed before the rename,
    // since mv would otherwise move the core into whatever folder the link leads to.
    const QString script =
        QStringLiteral("umask 022\n"
                       "dir=%1\n"
                       "shipped=%2\n"
                       "name=%3\n"
                       "cd -P \"$dir\" && [ \"$(pwd -P)\" = \"$dir\" ] || "
                       "{ echo \"核心目录不是所给的目录: $dir\" >&2; exit 1; }\n"
                       "%4 root:admin . && %5 755 . && %5 -N . || exit 1\n"
                       "case \"$(%6 -f '%Su:%Sg %Sp' .)\" in\n"
                       "\"root:admin drwxr-xr-x\") ;;\n"
                       "*) echo \"核心目录未能只归 root 所有: $dir\" >&2; exit 1 ;;\n"
                       "esac\n"
                       "staged=$(%7 \".$name.XXXXXXXX\") || exit 1\n"
                       "cleanup() { %8 -f \"$staged\"; }\n"
                       "trap cleanup EXIT\n"
                       "%9 \"$shipped\" \"$staged\" && %4 root:admin \"$staged\" && %5 6755 \"$staged\" && "
                       "%5 -N \"$staged\" || exit 1\n"
                       "if [ -L \"$name\" ]; then %8 -f \"$name\" || exit 1; fi\n"
                       "if [ -d \"$name\" ]; then echo \"核心路径是一个目录: $dir/$name\" >&2; exit 1; fi\n"
                       "%10 -f \"$staged\" \"$name\"\n")
            .arg(shellQuoted(QDir::cleanPath(core.absolutePath())), shellQuoted(shippedCore),
                 shellQuoted(core.fileName()), shellQuoted(tools.chown), shellQuoted(tools.chmod),
                 shellQuoted(tools.stat), shellQuoted(tools.mktemp), shellQuoted(tools.rm), shellQuoted(tools.cp),
                 shellQuoted(tools.mv));
    return {QStringLiteral("-c"), script};
}

QCoro::Task<ProcessManager::Json> run(QString corePath, QString password) {
    auto &paths = PathManager::getInstance();
    const QString shipped = paths.assetPath(QStringLiteral("assets/help/") + QFileInfo(corePath).fileName());
    // The folder is the user's to create; root only ever takes over one that is there.
    QDir().mkpath(QFileInfo(corePath).absolutePath());
    const QStringList arguments = shellArguments(shipped, corePath);
    co_return co_await ProcessManager::getInstance().runCommand(arguments, SystemTools::instance().sh, true,
                                                                std::move(password));
}

} // namespace CoreRootInstall
