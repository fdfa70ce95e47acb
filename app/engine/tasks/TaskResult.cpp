#include "engine/tasks/TaskResult.h"

#include <utility>

TaskResult::TaskResult(bool succeeded, std::optional<QString> message, std::optional<Json> data)
    : _succeeded(succeeded), _message(std::move(message)), _data(std::move(data)) {}

TaskResult TaskResult::success(std::optional<Json> data, std::optional<QString> message) {
    return TaskResult(true, std::move(message), std::move(data));
}

TaskResult TaskResult::failure(QString message) {
    return TaskResult(false, std::move(message), std::nullopt);
}
