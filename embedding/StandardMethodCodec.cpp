/*
 * Frames method calls and replies on top of the message codec: a call is two values written back
 * to back, and a reply is one envelope byte followed by either the result or the error's code,
 * message and details. Decoding requires every byte to be consumed. An empty reply stands for "not
 * implemented" both ways, because encodeResponse writes nothing for that kind and decodeEnvelope
 * reads nothing as that kind.
 */
#include "embedding/StandardMethodCodec.h"

#include "embedding/StandardMessageCodec.h"

namespace embed {

namespace {

constexpr char kSuccess = 0;
constexpr char kError = 1;

} // namespace

MethodResponse MethodResponse::success(Value result) {
    MethodResponse r;
    r.kind = Kind::success;
    r.result = std::move(result);
    return r;
}

MethodResponse MethodResponse::error(QString code, QString message, Value details) {
    MethodResponse r;
    r.kind = Kind::error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    return r;
}

// A default MethodResponse already has kind notImplemented and empty fields.
MethodResponse MethodResponse::notImplemented() {
    return {};
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    QByteArray out;
    // No envelope byte precedes a call; the name is an ordinary String value.
    StandardMessageCodec::writeValue(out, call.method);
    StandardMessageCodec::writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray &bytes) {
    qsizetype pos = 0;
    const Value method = StandardMessageCodec::readValue(bytes, pos);
    // The name must be text; the arguments after it may be any value, null included.
    if (!method.is<QString>())
        throw CodecError("method call without a method name");
    Value arguments = StandardMessageCodec::readValue(bytes, pos);
    if (pos != bytes.size())
        throw CodecError("bytes left over after the method call");
    return {method.get<QString>(), std::move(arguments)};
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const Value &result) {
    // The envelope byte is in the same buffer, so a double in the result stays aligned counting
    // from this first byte.
    QByteArray out(1, kSuccess);
    StandardMessageCodec::writeValue(out, result);
    return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const QString &code, const QString &message,
                                                    const Value &details) {
    QByteArray out(1, kError);
    StandardMessageCodec::writeValue(out, code);
    // A null message travels as null and an empty one as empty text; on decoding, toString turns
    // null back into a default QString.
    StandardMessageCodec::writeValue(out, message.isNull() ? Value() : Value(message));
    StandardMessageCodec::writeValue(out, details);
    return out;
}

QByteArray StandardMethodCodec::encodeResponse(const MethodResponse &response) {
    switch (response.kind) {
    case MethodResponse::Kind::success: return encodeSuccessEnvelope(response.result);
    case MethodResponse::Kind::error:
        return encodeErrorEnvelope(response.errorCode, response.errorMessage, response.errorDetails);
    case MethodResponse::Kind::notImplemented: return {};
    }
    return {};
}

MethodResponse StandardMethodCodec::decodeEnvelope(const QByteArray &bytes) {
    if (bytes.isEmpty())
        return MethodResponse::notImplemented();
    // Reading starts after the envelope byte.
    qsizetype pos = 1;
    if (bytes[0] == kSuccess) {
        Value result = StandardMessageCodec::readValue(bytes, pos);
        if (pos != bytes.size())
            throw CodecError("bytes left over after the result");
        return MethodResponse::success(std::move(result));
    }
    if (bytes[0] == kError) {
        const Value code = StandardMessageCodec::readValue(bytes, pos);
        const Value message = StandardMessageCodec::readValue(bytes, pos);
        Value details = StandardMessageCodec::readValue(bytes, pos);
        // A newer sender may add a stack trace after the details.
        if (pos < bytes.size()) {
            // The trace is read only to validate it and then dropped; it never reaches the
            // MethodResponse.
            const Value stack = StandardMessageCodec::readValue(bytes, pos);
            if (!stack.isNull() && !stack.is<QString>())
                throw CodecError("malformed error envelope");
        }
        // Trailing bytes, a code that is not text, or a message that is neither null nor text all
        // throw.
        if (pos != bytes.size() || !code.is<QString>() || !(message.isNull() || message.is<QString>()))
            throw CodecError("malformed error envelope");
        return MethodResponse::error(code.get<QString>(), message.toString(), std::move(details));
    }
    throw CodecError("unknown envelope");
}

} // namespace embed
