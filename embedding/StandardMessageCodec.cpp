/*
 * Encodes and decodes the standard message format by recursion over the value variant: writeValue
 * appends a type byte and a payload to one growing buffer, and readValue consumes them while
 * advancing a shared position. Every read goes through need, so a truncated buffer or an
 * overstated size throws CodecError instead of reading past the end. Padding is computed from the
 * buffer size or the position, so alignment holds only when both count from the message's first
 * byte. encode and decode wrap exactly one value; the method codec calls the building blocks to
 * put several values in one message.
 */
#include "embedding/StandardMessageCodec.h"

#include <bit>
#include <cstring>
#include <string>
#include <limits>

namespace embed {

namespace {

// Copies the value's bytes as they lie in memory; the static assertion makes that order
// little-endian, as the format expects, and stops compilation on any other host.
template<typename T>
void writeRaw(QByteArray &out, T value) {
    // Every supported host is little-endian, like the format.
    static_assert(std::endian::native == std::endian::little);
    out.append(reinterpret_cast<const char *>(&value), sizeof(T));
}

// Pads with zero bytes up to the next multiple of alignment, counted from the buffer's start; with
// 13 bytes written and alignment 8, rest is 5 and three zeros are appended.
void align(QByteArray &out, qsizetype alignment) {
    const qsizetype rest = out.size() % alignment;
    if (rest != 0)
        out.append(alignment - rest, '\0');
}

// Throws unless count bytes remain from pos. Subtracting pos from the size, instead of adding
// count to pos, keeps a huge count from wrapping; a pos beyond the end is rejected first, so the
// subtraction cannot go negative.
void need(const QByteArray &in, qsizetype pos, qsizetype count) {
    if (count < 0 || pos > in.size() || in.size() - pos < count)
        throw CodecError("message ends inside a value");
}

template<typename T>
T readRaw(const QByteArray &in, qsizetype &pos) {
    need(in, pos, sizeof(T));
    T value;
    std::memcpy(&value, in.constData() + pos, sizeof(T));
    pos += sizeof(T);
    return value;
}

void skipAlignment(const QByteArray &in, qsizetype &pos, qsizetype alignment) {
    const qsizetype rest = pos % alignment;
    if (rest != 0) {
        need(in, pos, alignment - rest);
        pos += alignment - rest;
    }
}

// Writes a number list as type byte, element count, padding to the element size, then the raw
// elements; an Int64List of two at the message start puts the type at offset 0, the count at 1,
// six zero bytes, and the elements at offsets 8 and 16.
template<typename List>
void writeNumbers(QByteArray &out, StandardMessageCodec::Type type, const List &list) {
    using Element = typename List::value_type;
    out.append(static_cast<char>(type));
    StandardMessageCodec::writeSize(out, static_cast<quint32>(list.size()));
    align(out, sizeof(Element));
    for (Element e : list)
        writeRaw(out, e);
}

template<typename List>
List readNumbers(const QByteArray &in, qsizetype &pos) {
    using Element = typename List::value_type;
    const quint32 count = StandardMessageCodec::readSize(in, pos);
    skipAlignment(in, pos, sizeof(Element));
    // The whole payload is checked before the list is allocated, so a forged count cannot make it
    // allocate more than the input could fill.
    need(in, pos, static_cast<qsizetype>(count) * static_cast<qsizetype>(sizeof(Element)));
    List list(count);
    std::memcpy(list.data(), in.constData() + pos, count * sizeof(Element));
    pos += static_cast<qsizetype>(count * sizeof(Element));
    return list;
}

// Rejects lengths a four-byte size cannot hold, so writeSize never receives a truncated value.
quint32 checkedSize(qsizetype size) {
    if (size < 0 || static_cast<quint64>(size) > std::numeric_limits<quint32>::max())
        throw CodecError("value too large for the message format");
    return static_cast<quint32>(size);
}

} // namespace

// Example: 200 takes one byte; 300 takes 254 followed by 2C 01; 70000 takes 255 followed by four
// bytes. 254 and 255 themselves need the two-byte form because they are the markers.
void StandardMessageCodec::writeSize(QByteArray &out, quint32 size) {
    if (size < 254) {
        out.append(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.append(static_cast<char>(254));
        writeRaw(out, static_cast<quint16>(size));
    } else {
        out.append(static_cast<char>(255));
        writeRaw(out, size);
    }
}

quint32 StandardMessageCodec::readSize(const QByteArray &in, qsizetype &pos) {
    const auto first = readRaw<quint8>(in, pos);
    if (first < 254)
        return first;
    if (first == 254)
        return readRaw<quint16>(in, pos);
    return readRaw<quint32>(in, pos);
}

void StandardMessageCodec::writeValue(QByteArray &out, const Value &value) {
    std::visit(
        [&out](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.append(static_cast<char>(Null));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(static_cast<char>(v ? True : False));
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.append(static_cast<char>(Int32));
                writeRaw(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.append(static_cast<char>(Int64));
                writeRaw(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                out.append(static_cast<char>(Float64));
                // Only the payload is padded, not the type byte, so the padding sits between them,
                // where skipAlignment in readValue expects it.
                align(out, 8);
                writeRaw(out, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                const QByteArray utf8 = v.toUtf8();
                out.append(static_cast<char>(String));
                writeSize(out, checkedSize(utf8.size()));
                out.append(utf8);
            } else if constexpr (std::is_same_v<T, ByteList>) {
                out.append(static_cast<char>(Uint8List));
                writeSize(out, checkedSize(v.size()));
                out.append(v);
            } else if constexpr (std::is_same_v<T, embed::Int32List>) {
                writeNumbers(out, Int32List, v);
            } else if constexpr (std::is_same_v<T, embed::Int64List>) {
                writeNumbers(out, Int64List, v);
            } else if constexpr (std::is_same_v<T, embed::Float32List>) {
                writeNumbers(out, Float32List, v);
            } else if constexpr (std::is_same_v<T, embed::Float64List>) {
                writeNumbers(out, Float64List, v);
            } else if constexpr (std::is_same_v<T, ValueList>) {
                out.append(static_cast<char>(List));
                writeSize(out, checkedSize(static_cast<qsizetype>(v.size())));
                for (const Value &item : v)
                    writeValue(out, item);
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                out.append(static_cast<char>(Map));
                writeSize(out, checkedSize(static_cast<qsizetype>(v.size())));
                for (const auto &[key, item] : v) {
                    writeValue(out, key);
                    writeValue(out, item);
                }
            }
        },
        value.storage());
}

Value StandardMessageCodec::readValue(const QByteArray &in, qsizetype &pos) {
    const auto type = readRaw<quint8>(in, pos);
    // Any type byte outside the enum falls to the default branch and throws, naming the byte.
    switch (type) {
    case Null: return {};
    case True: return true;
    case False: return false;
    case Int32: return readRaw<std::int32_t>(in, pos);
    case Int64: return readRaw<std::int64_t>(in, pos);
    case Float64:
        skipAlignment(in, pos, 8);
        return readRaw<double>(in, pos);
    // A LargeInt payload is read exactly like a String, so it comes back as text, not as a number.
    case LargeInt:
    case String: {
        const quint32 size = readSize(in, pos);
        need(in, pos, size);
        QString text = QString::fromUtf8(in.constData() + pos, size);
        pos += size;
        return text;
    }
    case Uint8List: {
        const quint32 size = readSize(in, pos);
        need(in, pos, size);
        QByteArray bytes = in.mid(pos, size);
        pos += size;
        return bytes;
    }
    case Int32List: return readNumbers<embed::Int32List>(in, pos);
    case Int64List: return readNumbers<embed::Int64List>(in, pos);
    case Float32List: return readNumbers<embed::Float32List>(in, pos);
    case Float64List: return readNumbers<embed::Float64List>(in, pos);
    case List: {
        const quint32 count = readSize(in, pos);
        // Every element takes at least one byte: a count beyond the rest is a lie, not a reason to allocate.
        need(in, pos, count);
        ValueList list;
        list.reserve(count);
        for (quint32 i = 0; i < count; ++i)
            list.push_back(readValue(in, pos));
        return list;
    }
    case Map: {
        const quint32 count = readSize(in, pos);
        // Each entry needs a key and a value of at least one byte each, so the count is checked
        // against twice its size before reserving.
        need(in, pos, static_cast<qsizetype>(count) * 2);
        ValueMap map;
        map.reserve(count);
        for (quint32 i = 0; i < count; ++i) {
            Value key = readValue(in, pos);
            Value item = readValue(in, pos);
            map.emplace_back(std::move(key), std::move(item));
        }
        return map;
    }
    default: throw CodecError("unknown type byte " + std::to_string(type));
    }
}

QByteArray StandardMessageCodec::encode(const Value &value) {
    QByteArray out;
    writeValue(out, value);
    return out;
}

Value StandardMessageCodec::decode(const QByteArray &bytes) {
    qsizetype pos = 0;
    Value value = readValue(bytes, pos);
    // readValue alone stops after the first value; decode also rejects trailing bytes, since the
    // input must be exactly one value.
    if (pos != bytes.size())
        throw CodecError("bytes left over after the value");
    return value;
}

} // namespace embed
