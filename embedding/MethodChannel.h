#pragma once

#include "embedding/BinaryMessenger.h"
#include "embedding/StandardMethodCodec.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace embed {

// The answer to one incoming method call. It can be given once; later answers are ignored.
// A result dropped without an answer answers with an error, so the caller never waits forever.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply);

    void success(const Value &result = {});
    void error(const QString &code, const QString &message = {}, const Value &details = {});
    void notImplemented();

    bool isAnswered() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

using MethodCallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

// Raised by MethodChannel::invoke when the other side answers with an error.
class PlatformError : public std::runtime_error {
public:
    PlatformError(QString code, QString message, Value details);
    QString code;
    QString message;
    Value details;
};

// Raised by MethodChannel::invoke when nobody on the other side implements the method.
class MissingPluginError : public std::runtime_error {
public:
    explicit MissingPluginError(const QString &what);
};

// A named channel of method calls over a messenger, in the standard method codec.
class MethodChannel {
public:
    MethodChannel(BinaryMessenger &messenger, QString name);

    const QString &name() const { return _name; }

    // Installs the handler for calls from the other side; an empty handler removes it, so that
    // later calls are answered "not implemented". The handler lives no longer than the channel:
    // once the channel is gone, calls are answered "not implemented" without reaching it. So a
    // channel never has to touch its messenger on destruction, which may already be gone at exit.
    void setMethodCallHandler(MethodCallHandler handler);

    // Calls a method on the other side; onResponse (optional) runs on a later loop turn.
    void invokeMethod(const QString &method, const Value &arguments = {},
                      std::function<void(const MethodResponse &)> onResponse = {});
    // Awaits the whole response, whatever its kind.
    QCoro::Task<MethodResponse> call(QString method, Value arguments = {});
    // Awaits the result; throws PlatformError for an error and MissingPluginError for no handler.
    QCoro::Task<Value> invoke(QString method, Value arguments = {});

private:
    BinaryMessenger *_messenger;
    QString _name;
    std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
};

} // namespace embed
