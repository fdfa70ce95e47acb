#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>

// One object received from the core, as the message stream hands it to its listeners: the line's
// text with its method read ahead, the ordered tree built only when a listener asks for it (and
// then once for all listeners). Copies share one text and one tree.
class ControlMessage {
public:
    using Json = nlohmann::ordered_json;

    // How deep a line of the core may nest: as deep as the channel's reader takes it.
    static constexpr std::size_t kMaxDepth = 1024;

    ControlMessage() = default;
    // bytes must be one JSON object; method is its "method".
    ControlMessage(QByteArray bytes, QString method);

    const QString &method() const;
    const QByteArray &bytes() const;
    // The whole object, keys in the order received.
    const Json &json() const;

private:
    struct Shared {
        QByteArray bytes;
        QString method;
        mutable std::unique_ptr<Json> parsed;
    };
    std::shared_ptr<const Shared> _shared;
};
