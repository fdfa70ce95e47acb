#pragma once

#include "embedding/MessengerLink.h"
#include "embedding/MethodChannel.h"
#include "support/QtPrinters.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

namespace embed {
// Values read as text in the failure messages of tests.
inline void PrintTo(const Value &value, std::ostream *os) {
    *os << value.describe().toStdString();
}
} // namespace embed

// One side of a fresh messenger pair for tests: records every call the other side makes on a
// served channel and answers it from a script, and makes calls to the other side.
class ChannelPeer {
public:
    enum class Side { host, app };
    // Answers one call; leaving the result unanswered answers null.
    using Script = std::function<void(const embed::MethodCall &call, embed::MethodResult &result)>;

    explicit ChannelPeer(Side side);
    virtual ~ChannelPeer();

    void serve(const QString &channel, Script script = {});
    // The methods called on a channel, in order.
    QStringList methods(const QString &channel) const;
    const std::vector<embed::MethodCall> &calls(const QString &channel) const;
    // Waits (running the loop) until the channel has seen at least count calls.
    bool waitForCalls(const QString &channel, std::size_t count, int timeoutMs = 5000) const;

    // A call to the other side, its response awaited.
    embed::MethodResponse send(const QString &channel, const QString &method, embed::Value arguments = {});

    embed::MessengerLink &link() { return *_link; }
    // The messenger of this side and of the other side.
    embed::BinaryMessenger &ownSide();
    embed::BinaryMessenger &otherSide();

private:
    Side _side;
    std::unique_ptr<embed::MessengerLink> _link;
    std::map<QString, std::unique_ptr<embed::MethodChannel>> _channels;
    std::map<QString, std::vector<embed::MethodCall>> _calls;
};
