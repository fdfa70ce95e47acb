#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// TUN mode needs the core to run as root: its file owned by root:admin with the set-uid bit. The
// permission is granted to the core the app ships: a core with other bytes (an earlier version)
// is not granted, whatever its owner and mode.
namespace TunPermission {

// Whether the core file at corePath carries that owner and bit and is the shipped core.
QCoro::Task<bool> check(QString corePath);
// Whether stat's "%Su:%Sg %Sp" line shows root:admin with the owner's set-uid bit.
bool carriesTheRights(const QString &ownersAndMode);
// stat's "%Su:%Sg %Sp" line for path (no link followed); empty when there is no such file.
// Throws when stat cannot be run.
QCoro::Task<QString> ownersAndMode(QString path);
// Puts the shipped core at corePath with that owner and bit (the administrator's password on
// sudo's standard input), then checks again.
QCoro::Task<bool> grant(QString corePath, QString password);

} // namespace TunPermission
