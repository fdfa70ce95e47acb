#include "support/ChannelPeer.h"
#include "support/EventWait.h"

#include <QTest>

ChannelPeer::ChannelPeer(Side side) : _side(side), _link(std::make_unique<embed::MessengerLink>()) {}

ChannelPeer::~ChannelPeer() = default;

embed::BinaryMessenger &ChannelPeer::ownSide() {
    return _side == Side::host ? _link->hostSide() : _link->appSide();
}

embed::BinaryMessenger &ChannelPeer::otherSide() {
    return _side == Side::host ? _link->appSide() : _link->hostSide();
}

void ChannelPeer::serve(const QString &channel, Script script) {
    auto &slot = _channels[channel];
    slot = std::make_unique<embed::MethodChannel>(ownSide(), channel);
    slot->setMethodCallHandler([this, channel, script](const embed::MethodCall &call, embed::MethodResult result) {
        _calls[channel].push_back(call);
        if (script)
            script(call, result);
        if (!result.isAnswered())
            result.success();
    });
}

QStringList ChannelPeer::methods(const QString &channel) const {
    QStringList names;
    for (const auto &call : calls(channel))
        names << call.method;
    return names;
}

const std::vector<embed::MethodCall> &ChannelPeer::calls(const QString &channel) const {
    static const std::vector<embed::MethodCall> none;
    const auto it = _calls.find(channel);
    return it == _calls.end() ? none : it->second;
}

bool ChannelPeer::waitForCalls(const QString &channel, std::size_t count, int timeoutMs) const {
    return QTest::qWaitFor([&] { return calls(channel).size() >= count; }, timeoutMs);
}

embed::MethodResponse ChannelPeer::send(const QString &channel, const QString &method, embed::Value arguments) {
    embed::MethodChannel sender(ownSide(), channel);
    return waitForTask(sender.call(method, std::move(arguments)));
}
