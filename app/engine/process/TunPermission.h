#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// TUN mode needs the core to run as root: its file owned by root:admin with the set-uid bit.
namespace TunPermission {

// Whether the core file at corePath carries that owner and bit.
QCoro::Task<bool> check(QString corePath);
// Sets them with the administrator's password, then checks again.
QCoro::Task<bool> grant(QString corePath, QString password);

} // namespace TunPermission
