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
// name. That copy, root's and readable by root alone, must have the digest the app was built
// with before it gets any owner or mode; the core it replaces loses its set-id bits, so that no
// other name of that file stays set-uid with the old bytes; then the copy takes the core's name.
namespace CoreRootInstall {

// The exit status of the step (and of the result map) when the shipped core is not the one the
// app was built with: not a regular file, or other bytes.
inline constexpr int kModifiedCoreExit = 3;

// The arguments of sh for that step: "-c" and the script, every inserted value in double quotes.
// The core's folder must be named as it is on disk, without a symbolic link on the way (run()
// resolves it): root refuses to work in any other.
QStringList shellArguments(const QString &shippedCore, const QString &corePath);

// Runs the step through sudo, the password on standard input only; the process manager's result.
// Callers look at the shipped core first (ShippedCore::assetIntact) so that sudo is not asked for
// a step root would refuse; root's own check is the one that holds.
QCoro::Task<ProcessManager::Json> run(QString corePath, QString password);

// Whether a result of run() says that root refused the shipped core as modified.
bool refusedAsModified(const ProcessManager::Json &result);

} // namespace CoreRootInstall
