#pragma once

#include "embedding/Value.h"

#include <QByteArray>
#include <QString>

namespace embed {

struct MethodCall {
    QString method;
    Value arguments;
};

// What came back for a method call: a result, an error with code, message and details, or
// nothing at all because no handler took the call.
struct MethodResponse {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    Value result;
    QString errorCode;
    QString errorMessage;
    Value errorDetails;

    static MethodResponse success(Value result = {});
    static MethodResponse error(QString code, QString message = {}, Value details = {});
    static MethodResponse notImplemented();

    bool isSuccess() const { return kind == Kind::success; }
};

// Method calls travel as the method name followed by the arguments; replies as an envelope
// whose first byte tells success (0, then the result) from error (1, then code, message and
// details). An empty reply means nobody implements the method.
class StandardMethodCodec {
public:
    static QByteArray encodeMethodCall(const MethodCall &call);
    // Throws CodecError on malformed input.
    static MethodCall decodeMethodCall(const QByteArray &bytes);

    static QByteArray encodeSuccessEnvelope(const Value &result);
    static QByteArray encodeErrorEnvelope(const QString &code, const QString &message, const Value &details);
    static QByteArray encodeResponse(const MethodResponse &response);
    // An empty reply decodes as "not implemented"; anything else malformed throws CodecError.
    static MethodResponse decodeEnvelope(const QByteArray &bytes);
};

} // namespace embed
