#include "support/FakeHost.h"

#include "plugins/HostConnection.h"
#include "plugins/TrayManager.h"
#include "plugins/WindowManager.h"
#include "window_ext/WindowExtManager.h"

#include <QTest>

namespace {
void resetFrontEnds() {
    TrayManager::resetForTests();
    WindowManager::resetForTests();
    WindowExtManager::resetForTests();
}
} // namespace

FakeHost::FakeHost() : _link(std::make_unique<embed::MessengerLink>()) {
    HostConnection::attach(&_link->appSide());
    resetFrontEnds();
}

FakeHost::~FakeHost() {
    HostConnection::attach(nullptr);
    resetFrontEnds();
}

void FakeHost::serve(const QString &channel, Script script) {
    auto &slot = _channels[channel];
    slot = std::make_unique<embed::MethodChannel>(_link->hostSide(), channel);
    slot->setMethodCallHandler([this, channel, script](const embed::MethodCall &call, embed::MethodResult result) {
        _calls[channel].push_back(call);
        if (script)
            script(call, result);
        if (!result.isAnswered())
            result.success();
    });
}

QStringList FakeHost::methods(const QString &channel) const {
    QStringList names;
    for (const auto &call : calls(channel))
        names << call.method;
    return names;
}

const std::vector<embed::MethodCall> &FakeHost::calls(const QString &channel) const {
    static const std::vector<embed::MethodCall> none;
    const auto it = _calls.find(channel);
    return it == _calls.end() ? none : it->second;
}

bool FakeHost::waitForCalls(const QString &channel, std::size_t count, int timeoutMs) const {
    return QTest::qWaitFor([&] { return calls(channel).size() >= count; }, timeoutMs);
}

embed::MethodResponse FakeHost::send(const QString &channel, const QString &method, embed::Value arguments) {
    embed::MethodChannel sender(_link->hostSide(), channel);
    return QCoro::waitFor(sender.call(method, std::move(arguments)));
}
