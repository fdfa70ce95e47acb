#pragma once

#include "models/ActionResult.h"

#include <QString>

// How a reply of the core reads: the failure of a reply that never came, and a result's data
// as a bool or as text, the way every per-action call reads it.
namespace ActionReplies {

// The error of the failure an action answers when the core sent no reply in time.
inline const QString kReplyTimedOut = QStringLiteral("请求超时");

// Whether the result is that failure: the core took the request but did not answer.
bool isReplyTimeout(const ActionResult &result);
bool asBool(const ActionResult &result);
QString asText(const ActionResult &result);

} // namespace ActionReplies
