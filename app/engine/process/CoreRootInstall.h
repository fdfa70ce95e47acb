#pragma once

#include "engine/process/ProcessManager.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// The one step the client runs as root: it puts a copy of the core as the app ships it at the
// core path, owned by root:admin and set-uid, as TUN mode needs. Root never writes through a name
// that another process of the user could create or replace: the step enters the core's folder,
// makes sure the folder it is in is the one named (no symbolic link on the way), takes that folder
// for root and closes it to everybody else, and only then copies the shipped core in under a fresh
// name, never more than one byte past the shipped size. That copy, root's and readable by root
// alone, must have the digest the app was built with before it gets any owner or mode; a core a
// root step installed before loses its set-id bits, so that no other name of that file stays
// set-uid with the old bytes; then the copy takes the core's name.
namespace CoreRootInstall {

// The exit status of the step (and of the result map) when the shipped core is not the one the
// app was built with: not a regular file, or other bytes.
inline constexpr int kModifiedCoreExit = 3;
// The exit status when the folder root entered is not the core's folder as named: a symbolic link
// below the account's home leads elsewhere.
inline constexpr int kUnexpectedFolderExit = 4;

// What the log and the TUN switch say when root refuses the core's folder.
inline const QString kUnexpectedFolderMessage =
    QStringLiteral("核心程序所在的目录不是预期的目录（路径中有符号链接），为安全起见未安装，请移除该链接后重试");

// The arguments of sh for that step: "-c" and the script, every inserted value in double quotes.
// The core's folder must be named as it is on disk, without a symbolic link on the way: root
// refuses to work in any other.
QStringList shellArguments(const QString &shippedCore, const QString &corePath);

// The core path as the step is given it: the way to the account's home resolved (a home on
// another volume), and nothing below it, so that a link the user's processes planted in the data
// folder stays in the name and root refuses it rather than follow it. A path outside the home is
// given as it is.
QString expectedCorePath(const QString &corePath);
// Whether root's check would find the core's folder where it is named: false only when the folder
// exists and is reached through a symbolic link below the home.
bool folderAsExpected(const QString &corePath);

// Runs the step through sudo, the password on standard input only; the process manager's result.
// Callers look at the shipped core first (ShippedCore::assetIntact) so that sudo is not asked for
// a step root would refuse; root's own check is the one that holds.
QCoro::Task<ProcessManager::Json> run(QString corePath, QString password);

// Whether a result of run() says that root refused the shipped core as modified.
bool refusedAsModified(const ProcessManager::Json &result);
// Whether it says that root refused the core's folder as not the one named.
bool refusedForItsFolder(const ProcessManager::Json &result);

} // namespace CoreRootInstall
