#pragma once

#include "foundation/AppLogger.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

// The administrator passwords an operation holds. Whatever repeats one (sudo's prompt, a failing
// tool, a reply of the core) while it is held reaches no log line as itself, whoever writes the
// line, and the operation's error text keeps it masked after the operation.
class PasswordsInUse {
public:
    explicit PasswordsInUse(QString &lastError) : _lastError(lastError) {}
    ~PasswordsInUse() { _lastError = AppLogger::getInstance().masked(_lastError); }
    PasswordsInUse(const PasswordsInUse &) = delete;
    PasswordsInUse &operator=(const PasswordsInUse &) = delete;

    void hold(const std::optional<QString> &password) {
        if (password && !password->isEmpty())
            _scopes.push_back(std::make_unique<AppLogger::SecretScope>(*password));
    }

private:
    QString &_lastError;
    std::vector<std::unique_ptr<AppLogger::SecretScope>> _scopes;
};
