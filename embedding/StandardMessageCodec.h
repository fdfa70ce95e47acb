#pragma once

#include "embedding/Value.h"

#include <QByteArray>

#include <stdexcept>

namespace embed {

// Raised when bytes do not hold a well-formed message.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The binary format both sides of every channel speak. Each value is a type byte followed by
// its payload, little-endian. Sizes take 1 byte below 254, else 254 and 2 bytes up to 65535,
// else 255 and 4 bytes. Doubles and number lists are aligned to their element size, counted
// from the start of the message, so the receiver can read them in place.
class StandardMessageCodec {
public:
    enum Type : char {
        Null = 0,
        True = 1,
        False = 2,
        Int32 = 3,
        Int64 = 4,
        LargeInt = 5,
        Float64 = 6,
        String = 7,
        Uint8List = 8,
        Int32List = 9,
        Int64List = 10,
        Float64List = 11,
        List = 12,
        Map = 13,
        Float32List = 14,
    };

    static QByteArray encode(const Value &value);
    // Throws CodecError on malformed input, also on bytes left over after the value.
    static Value decode(const QByteArray &bytes);

    // Building blocks for the method codec, which writes several values into one message.
    static void writeValue(QByteArray &out, const Value &value);
    static Value readValue(const QByteArray &in, qsizetype &pos);
    static void writeSize(QByteArray &out, quint32 size);
    static quint32 readSize(const QByteArray &in, qsizetype &pos);
};

} // namespace embed
