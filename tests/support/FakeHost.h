#pragma once

#include "embedding/MessengerLink.h"
#include "embedding/MethodChannel.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// The host's side of the embedding for tests: attaches a fresh messenger pair to the App's
// plug-in front-ends, records every call the App makes on a served channel and answers it from
// a script, and sends calls to the App as the host's plug-ins would. Detaches on destruction.
class FakeHost {
public:
    // Answers one call; leaving the result unanswered answers null.
    using Script = std::function<void(const embed::MethodCall &call, embed::MethodResult &result)>;

    FakeHost();
    ~FakeHost();

    void serve(const QString &channel, Script script = {});
    // The methods called on a channel, in order.
    QStringList methods(const QString &channel) const;
    const std::vector<embed::MethodCall> &calls(const QString &channel) const;
    // Waits (running the loop) until the channel has seen at least count calls.
    bool waitForCalls(const QString &channel, std::size_t count, int timeoutMs = 5000) const;

    // A call from the host to the App.
    embed::MethodResponse send(const QString &channel, const QString &method, embed::Value arguments = {});

    embed::MessengerLink &link() { return *_link; }

private:
    std::unique_ptr<embed::MessengerLink> _link;
    std::map<QString, std::unique_ptr<embed::MethodChannel>> _channels;
    std::map<QString, std::vector<embed::MethodCall>> _calls;
};
