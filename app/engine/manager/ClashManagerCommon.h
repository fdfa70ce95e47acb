#pragma once

#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

// What the parts of ClashManager share: the texts of their failures and the reading of the
// core's failure replies.
//
// Awaited results are kept in a named local before they are tested, and arguments of awaited
// calls are named locals: GCC 12 miscompiles some coroutines that test a co_await expression
// directly in an if condition (the awaiting frame is then resumed at a wrong address) and
// destroys temporaries inside a co_await expression twice.
namespace clash_manager {

inline const QString kPlatform = QStringLiteral("macos");
inline const QString kNotInitialized = QStringLiteral("Clash 服务未初始化");

// A failure raised inside an operation; its text reads like the one the log and the tasks show
// ("Exception: " + reason).
class ManagerError : public std::runtime_error {
public:
    explicit ManagerError(const QString &reason)
        : std::runtime_error(QStringLiteral("Exception: %1").arg(reason).toStdString()) {}
};

inline QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

inline QString jsonText(const nlohmann::ordered_json &value) {
    return QString::fromStdString(value.dump());
}

// A failure reply of the channel reads as {"success": false, "error": …}.
std::optional<QString> failureOf(const nlohmann::ordered_json &value);

inline AppLogger &logger() {
    return AppLogger::getInstance();
}

} // namespace clash_manager
