#include "models/ControlMessage.h"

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
        Json parsed = Json::parse(_shared->bytes.cbegin(), _shared->bytes.cend(), nullptr, false);
        if (parsed.is_discarded())
            parsed = Json::object();
        _shared->parsed = std::make_unique<Json>(std::move(parsed));
    }
    return *_shared->parsed;
}
