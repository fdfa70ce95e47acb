#pragma once

#include <QString>

#include <exception>

// The text of a caught failure for a log line or a message: what() of a std::exception, else
// the fallback.
QString errorText(std::exception_ptr error, const QString &fallback = QStringLiteral("未知错误"));
// what() of a caught std::exception, for a log line or a message.
QString errorText(const std::exception &error);
