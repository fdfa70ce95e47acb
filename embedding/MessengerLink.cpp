#include "embedding/MessengerLink.h"

#include <QMetaObject>
#include <QPointer>

namespace embed {

class MessengerLink::Side final : public BinaryMessenger {
public:
    explicit Side(QObject *context) : _context(context) {}

    void connect(Side *peer) { _peer = peer; }

    void send(const QString &channel, const QByteArray &message, BinaryReply onReply) override {
        Side *peer = _peer;
        post([peer, channel, message, onReply, context = _context] {
            peer->deliver(channel, message, onReply, context);
        });
    }

    void setMessageHandler(const QString &channel, BinaryMessageHandler handler) override {
        if (handler)
            _handlers[channel] = std::move(handler);
        else
            _handlers.erase(channel);
    }

private:
    void post(std::function<void()> fn) {
        QMetaObject::invokeMethod(_context, std::move(fn), Qt::QueuedConnection);
    }

    void deliver(const QString &channel, const QByteArray &message, BinaryReply onReply, QObject *context) {
        // The reply goes back through the loop too, and only once, however often the handler calls it.
        auto answered = std::make_shared<bool>(false);
        QPointer<QObject> guard(context);
        BinaryReply reply = [answered, onReply, guard](const QByteArray &bytes) {
            if (*answered)
                return;
            *answered = true;
            if (!onReply || !guard)
                return;
            QMetaObject::invokeMethod(guard.data(), [onReply, bytes] { onReply(bytes); }, Qt::QueuedConnection);
        };
        const auto it = _handlers.find(channel);
        if (it == _handlers.end()) {
            reply({});
            return;
        }
        // A copy: the handler may replace itself while it runs.
        BinaryMessageHandler handler = it->second;
        handler(message, reply);
    }

    QObject *_context;
    Side *_peer = nullptr;
    std::map<QString, BinaryMessageHandler> _handlers;
};

MessengerLink::MessengerLink()
    : _context(std::make_unique<QObject>()),
      _host(std::make_unique<Side>(_context.get())),
      _app(std::make_unique<Side>(_context.get())) {
    _host->connect(_app.get());
    _app->connect(_host.get());
}

MessengerLink::~MessengerLink() = default;

BinaryMessenger &MessengerLink::hostSide() {
    return *_host;
}

BinaryMessenger &MessengerLink::appSide() {
    return *_app;
}

} // namespace embed
