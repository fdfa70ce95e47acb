#include "desktop/plugins/HostConnection.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

class DetachedMessenger final : public embed::BinaryMessenger {
public:
    void send(const QString &, const QByteArray &, embed::BinaryReply onReply) override {
        if (onReply)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [onReply] { onReply({}); }, Qt::QueuedConnection);
    }
    void setMessageHandler(const QString &, embed::BinaryMessageHandler) override {}
};

embed::BinaryMessenger *g_attached = nullptr;

} // namespace

embed::BinaryMessenger &HostConnection::messenger() {
    static DetachedMessenger detached;
    return g_attached ? *g_attached : detached;
}

void HostConnection::attach(embed::BinaryMessenger *messenger) {
    g_attached = messenger;
}
