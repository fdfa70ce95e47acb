#include "embedding/MethodChannel.h"

#include <QtGlobal>

#include <coroutine>
#include <optional>

namespace embed {

struct MethodResult::State {
    BinaryReply reply;
    bool answered = false;

    void answer(const QByteArray &bytes) {
        if (answered) {
            qWarning("embedding: a method call was answered twice; the second answer is dropped");
            return;
        }
        answered = true;
        reply(bytes);
    }

    ~State() {
        if (!answered)
            reply(StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("no_reply"),
                                                           QStringLiteral("the handler dropped the call"), {}));
    }
};

MethodResult::MethodResult(BinaryReply reply) : _state(std::make_shared<State>()) {
    _state->reply = std::move(reply);
}

void MethodResult::success(const Value &result) {
    _state->answer(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const QString &code, const QString &message, const Value &details) {
    _state->answer(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
    _state->answer({});
}

bool MethodResult::isAnswered() const {
    return _state->answered;
}

PlatformError::PlatformError(QString code_, QString message_, Value details_)
    : std::runtime_error(("PlatformException(" + code_ + ", " + message_ + ")").toStdString()),
      code(std::move(code_)), message(std::move(message_)), details(std::move(details_)) {}

MissingPluginError::MissingPluginError(const QString &what)
    : std::runtime_error(("MissingPluginException(" + what + ")").toStdString()) {}

MethodChannel::MethodChannel(BinaryMessenger &messenger, QString name)
    : _messenger(&messenger), _name(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    _messenger->setMessageHandler(_name, [handler = std::move(handler), alive = std::weak_ptr<const bool>(_alive)](
                                             const QByteArray &message, BinaryReply reply) {
        if (alive.expired()) {
            reply(QByteArray());
            return;
        }
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const std::exception &e) {
            reply(StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("bad_call"), QString::fromUtf8(e.what()), {}));
            return;
        }
        handler(call, MethodResult(std::move(reply)));
    });
}

void MethodChannel::invokeMethod(const QString &method, const Value &arguments,
                                 std::function<void(const MethodResponse &)> onResponse) {
    BinaryReply reply;
    if (onResponse) {
        reply = [onResponse = std::move(onResponse)](const QByteArray &bytes) {
            MethodResponse response;
            try {
                response = StandardMethodCodec::decodeEnvelope(bytes);
            } catch (const std::exception &e) {
                response = MethodResponse::error(QStringLiteral("bad_reply"), QString::fromUtf8(e.what()));
            }
            onResponse(response);
        };
    }
    _messenger->send(_name, StandardMethodCodec::encodeMethodCall({method, arguments}), std::move(reply));
}

namespace {

// Resumes the awaiting coroutine from the response callback, which the messenger always runs
// on a later loop turn, never inside invokeMethod().
struct ResponseAwaiter {
    struct State {
        std::optional<MethodResponse> response;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return state->response.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    MethodResponse await_resume() { return std::move(*state->response); }

    std::function<void(const MethodResponse &)> callback() {
        return [state = state](const MethodResponse &response) {
            state->response = response;
            if (auto waiter = std::exchange(state->waiter, {}))
                waiter.resume();
        };
    }
};

} // namespace

QCoro::Task<MethodResponse> MethodChannel::call(QString method, Value arguments) {
    ResponseAwaiter awaiter;
    invokeMethod(method, arguments, awaiter.callback());
    co_return co_await awaiter;
}

QCoro::Task<Value> MethodChannel::invoke(QString method, Value arguments) {
    // The channel object may be gone by the time the answer arrives.
    const QString channel = _name;
    const MethodResponse response = co_await call(method, std::move(arguments));
    switch (response.kind) {
    case MethodResponse::Kind::success: co_return response.result;
    case MethodResponse::Kind::error:
        throw PlatformError(response.errorCode, response.errorMessage, response.errorDetails);
    case MethodResponse::Kind::notImplemented: break;
    }
    throw MissingPluginError(QStringLiteral("No implementation found for method ") + method +
                             QStringLiteral(" on channel ") + channel);
}

} // namespace embed
