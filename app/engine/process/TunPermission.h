#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// TUN mode needs the core to run as root: its file owned by root:admin with the set-uid bit.
namespace TunPermission {

// Whether the core file at corePath carries that owner and bit.
QCoro::Task<bool> check(QString corePath);
// The same judgement without a word in the log; false when it cannot be made.
QCoro::Task<bool> isGranted(QString corePath);
// Puts the shipped core at corePath with that owner and bit (the administrator's password on
// sudo's standard input), then checks again.
QCoro::Task<bool> grant(QString corePath, QString password);

} // namespace TunPermission
