#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The outcome of one service task, as the submitter and the task's callbacks see it. Data maps
// keep their keys in the order the task wrote them.
class TaskResult {
public:
    using Json = nlohmann::ordered_json;

    // Only for the coroutine machinery, which needs a value before the task's own is moved in.
    TaskResult() = default;

    static TaskResult success(std::optional<Json> data = std::nullopt,
                              std::optional<QString> message = std::nullopt);
    static TaskResult failure(QString message);

    bool succeeded() const { return _succeeded; }
    const std::optional<QString> &message() const { return _message; }
    const std::optional<Json> &data() const { return _data; }

private:
    TaskResult(bool succeeded, std::optional<QString> message, std::optional<Json> data);

    bool _succeeded = false;
    std::optional<QString> _message;
    std::optional<Json> _data;
};
