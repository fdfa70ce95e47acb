#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// The outcome of one service task, as the submitter and the task's callbacks see it.
class TaskResult {
public:
    // Only for the coroutine machinery, which needs a value before the task's own is moved in.
    TaskResult() = default;

    static TaskResult success(std::optional<QVariantMap> data = std::nullopt,
                              std::optional<QString> message = std::nullopt);
    static TaskResult failure(QString message);

    bool succeeded() const { return _succeeded; }
    const std::optional<QString> &message() const { return _message; }
    const std::optional<QVariantMap> &data() const { return _data; }

private:
    TaskResult(bool succeeded, std::optional<QString> message, std::optional<QVariantMap> data);

    bool _succeeded = false;
    std::optional<QString> _message;
    std::optional<QVariantMap> _data;
};
