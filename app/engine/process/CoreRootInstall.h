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
// name, sets owner and mode on the copy and renames it over the core path.
namespace CoreRootInstall {

// The arguments of sh for that step: "-c" and the script, every inserted path in double quotes.
QStringList shellArguments(const QString &shippedCore, const QString &corePath);

// Runs the step through sudo, the password on standard input only; the process manager's result.
QCoro::Task<ProcessManager::Json> run(QString corePath, QString password);

} // namespace CoreRootInstall
