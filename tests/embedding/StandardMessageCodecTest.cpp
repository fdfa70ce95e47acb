#include "embedding/StandardMessageCodec.h"
#include "embedding/StandardMethodCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace embed;

namespace {

Value roundTrip(const Value &value) {
    return StandardMessageCodec::decode(StandardMessageCodec::encode(value));
}

QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list)
        out.append(static_cast<char>(b));
    return out;
}

} // namespace

class CodecRoundTrip : public ::testing::TestWithParam<std::pair<const char *, Value>> {};

TEST_P(CodecRoundTrip, DecodesWhatItEncoded) {
    const Value &value = GetParam().second;
    const Value back = roundTrip(value);
    EXPECT_EQ(back, value) << back.describe().toStdString();
    EXPECT_EQ(back.storage().index(), value.storage().index());
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, CodecRoundTrip,
    ::testing::Values(
        std::make_pair("null", Value()), std::make_pair("true", Value(true)), std::make_pair("false", Value(false)),
        std::make_pair("int32", Value(std::numeric_limits<std::int32_t>::min())),
        std::make_pair("int64", Value(std::int64_t{1} << 40)),
        std::make_pair("int64Small", Value(std::int64_t{7})),
        std::make_pair("double", Value(-2.5e-300)),
        std::make_pair("string", Value(QStringLiteral("显示窗口 ✓"))),
        std::make_pair("emptyString", Value(QString())),
        std::make_pair("bytes", Value(QByteArray("\x00\xff\x10", 3))),
        std::make_pair("int32List", Value(Int32List{-1, 0, 2147483647})),
        std::make_pair("int64List", Value(Int64List{-(std::int64_t{1} << 62), 3})),
        std::make_pair("float32List", Value(Float32List{1.5f, -0.25f})),
        std::make_pair("float64List", Value(Float64List{3.141592653589793, -1e200})),
        std::make_pair("emptyList", Value(ValueList{})),
        std::make_pair("nestedList", Value(ValueList{1, ValueList{QStringLiteral("a"), 2.0}, nullptr})),
        std::make_pair("mapWithNonTextKeys",
                       Value(ValueMap{{1, QStringLiteral("one")},
                                      {true, ValueList{}},
                                      {nullptr, 2.5},
                                      {ValueList{1, 2}, ValueMap{{QStringLiteral("k"), std::int64_t{9}}}}}))),
    [](const auto &info) { return std::string(info.param.first); });

TEST(StandardMessageCodecTest, WritesTheWireFormatLittleEndian) {
    EXPECT_EQ(StandardMessageCodec::encode(Value()), bytes({0}));
    EXPECT_EQ(StandardMessageCodec::encode(true), bytes({1}));
    EXPECT_EQ(StandardMessageCodec::encode(false), bytes({2}));
    EXPECT_EQ(StandardMessageCodec::encode(0x01020304), bytes({3, 4, 3, 2, 1}));
    EXPECT_EQ(StandardMessageCodec::encode(std::int64_t{-2}), bytes({4, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(StandardMessageCodec::encode(QStringLiteral("é")), bytes({7, 2, 0xc3, 0xa9}));
    // A double is aligned to 8 bytes from the start of the message: type byte, 7 pad bytes.
    EXPECT_EQ(StandardMessageCodec::encode(1.0), bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    EXPECT_EQ(StandardMessageCodec::encode(ValueMap{{QStringLiteral("a"), nullptr}}), bytes({13, 1, 7, 1, 'a', 0}));
}

class SizeBoundary : public ::testing::TestWithParam<std::pair<int, QByteArray>> {};

TEST_P(SizeBoundary, SizeTakesOneThreeOrFiveBytes) {
    const int size = GetParam().first;
    const QByteArray payload(size, 'x');
    const QByteArray encoded = StandardMessageCodec::encode(Value(payload));
    EXPECT_EQ(encoded.left(1 + GetParam().second.size()), bytes({8}) + GetParam().second);
    EXPECT_EQ(encoded.size(), 1 + GetParam().second.size() + size);
    EXPECT_EQ(roundTrip(Value(payload)), Value(payload));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SizeBoundary,
                         ::testing::Values(std::make_pair(0, bytes({0})), std::make_pair(253, bytes({253})),
                                           std::make_pair(254, bytes({254, 254, 0})),
                                           std::make_pair(65535, bytes({254, 0xff, 0xff})),
                                           std::make_pair(65536, bytes({255, 0, 0, 1, 0}))));

TEST(StandardMessageCodecTest, AlignsNumbersAfterOddOffsets) {
    // Inside a list the double starts after "list, count, string(3)" = 1+1+1+1+3 = 7 bytes, plus its
    // type byte at 7: the value begins at 8 with no padding. One more character shifts it by 7 bytes.
    for (int textLength = 0; textLength < 9; ++textLength) {
        const Value value = ValueList{QString(textLength, QLatin1Char('t')), 0.5, Int32List{7, 8},
                                      Float64List{1.25}, Int64List{5}, Float32List{2.0f}};
        const QByteArray encoded = StandardMessageCodec::encode(value);
        const qsizetype doubleType = 3 + 1 + textLength;
        ASSERT_EQ(encoded[doubleType], char(StandardMessageCodec::Float64));
        const qsizetype doubleStart = (doubleType + 1 + 7) / 8 * 8;
        double stored;
        std::memcpy(&stored, encoded.constData() + doubleStart, 8);
        EXPECT_EQ(stored, 0.5) << textLength;
        EXPECT_EQ(roundTrip(value), value) << textLength;
    }
}

TEST(StandardMessageCodecTest, RejectsMalformedMessages) {
    for (const QByteArray &bad : {QByteArray(), bytes({3, 1, 2}), bytes({7, 5, 'a'}), bytes({12, 3, 0}),
                                  bytes({99}), bytes({0, 0}), bytes({13, 255, 0xff, 0xff, 0xff, 0x7f}),
                                  bytes({9, 200, 0, 0, 0})}) {
        EXPECT_THROW(StandardMessageCodec::decode(bad), CodecError) << bad.toHex().toStdString();
    }
}

TEST(StandardMethodCodecTest, EncodesCallsAndEnvelopes) {
    const MethodCall call{QStringLiteral("setToolTip"), ValueMap{{QStringLiteral("toolTip"), QStringLiteral("Pelko")}}};
    const QByteArray encoded = StandardMethodCodec::encodeMethodCall(call);
    EXPECT_EQ(encoded.left(12), bytes({7, 10}) + QByteArray("setToolTip"));
    const MethodCall back = StandardMethodCodec::decodeMethodCall(encoded);
    EXPECT_EQ(back.method, call.method);
    EXPECT_EQ(back.arguments, call.arguments);

    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(true), bytes({0, 1}));
    const MethodResponse ok = StandardMethodCodec::decodeEnvelope(bytes({0, 3, 5, 0, 0, 0}));
    EXPECT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.result, Value(5));

    const QByteArray error = StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("E1"), QString(), 7);
    EXPECT_EQ(error, bytes({1, 7, 2, 'E', '1', 0, 3, 7, 0, 0, 0}));
    const MethodResponse failed = StandardMethodCodec::decodeEnvelope(error);
    EXPECT_EQ(failed.kind, MethodResponse::Kind::error);
    EXPECT_EQ(failed.errorCode, QStringLiteral("E1"));
    EXPECT_EQ(failed.errorDetails, Value(7));
    // A sender may append a stack trace to an error.
    EXPECT_EQ(StandardMethodCodec::decodeEnvelope(error + bytes({7, 1, 's'})).errorCode, QStringLiteral("E1"));

    EXPECT_EQ(StandardMethodCodec::decodeEnvelope({}).kind, MethodResponse::Kind::notImplemented);
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes({2})), CodecError);
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes({0, 1, 1})), CodecError);
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes({3, 1, 0, 0, 0, 0})), CodecError);
}
