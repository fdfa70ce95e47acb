#include "models/ControlMessage.h"

#include "models/BoundedJson.h"

ControlMessage::ControlMessage(QByteArray bytes, QString method)
    : _shared(std::make_shared<const Shared>(Shared{std::move(bytes), std::move(method), nullptr})) {}

const QString &ControlMessage::method() const {
    static const QString none;
    return _shared ? _shared->method : none;
}

const QByteArray &ControlMessage::bytes() const {
    static const QByteArray none;
    return _shared ? _shared->bytes : none;
}

const ControlMessage::Json &ControlMessage::json() const {
    static const Json empty = Json::object();
    if (!_shared)
        return empty;
    if (!_shared->parsed) {
        // The channel's reader has already bounded the line's length and depth.
        const JsonBounds bounds{kMaxDepth, JsonBounds::kUnbounded, JsonBounds::kUnbounded};
        auto parsed = tryDecodeJson(std::string_view(_shared->bytes.constData(), std::size_t(_shared->bytes.size())), bounds);
        _shared->parsed = std::make_unique<Json>(parsed ? std::move(*parsed) : Json::object());
    }
    return *_shared->parsed;
}
