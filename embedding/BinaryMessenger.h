#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace embed {

// Answers one message. Calling it more than once has no effect after the first call; an empty
// reply tells the sender that nobody handles the message.
using BinaryReply = std::function<void(const QByteArray &reply)>;
using BinaryMessageHandler = std::function<void(const QByteArray &message, BinaryReply reply)>;

// One side of the connection between the host and the App: sends messages on named channels
// to the other side and receives the other side's messages through the handlers set here.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // Delivers the message to the other side's handler of the channel. The reply, if one is
    // wanted, arrives on a later turn of the event loop, never inside send().
    virtual void send(const QString &channel, const QByteArray &message, BinaryReply onReply = {}) = 0;
    // Installs the handler of the channel; an empty handler removes it.
    virtual void setMessageHandler(const QString &channel, BinaryMessageHandler handler) = 0;
};

} // namespace embed
