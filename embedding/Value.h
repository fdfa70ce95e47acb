#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace embed {

class Value;
using ValueList = std::vector<Value>;
// Maps keep their insertion order and may have keys of any type, as the codec allows.
using ValueMap = std::vector<std::pair<Value, Value>>;
using ByteList = QByteArray;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;

// One value that the standard message codec can carry.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, QString, ByteList,
                                 Int32List, Int64List, Float32List, Float64List, ValueList, ValueMap>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : _storage(v) {}
    Value(std::int32_t v) : _storage(v) {}
    Value(std::int64_t v) : _storage(v) {}
    // qint64 is long long, a type of its own beside std::int64_t on LP64 systems.
    template<typename T>
        requires(std::is_same_v<T, long long> && !std::is_same_v<long long, std::int64_t>)
    Value(T v) : _storage(static_cast<std::int64_t>(v)) {}
    Value(double v) : _storage(v) {}
    Value(const char *v) : _storage(QString::fromUtf8(v)) {}
    Value(QString v) : _storage(std::move(v)) {}
    Value(ByteList v) : _storage(std::move(v)) {}
    Value(Int32List v) : _storage(std::move(v)) {}
    Value(Int64List v) : _storage(std::move(v)) {}
    Value(Float32List v) : _storage(std::move(v)) {}
    Value(Float64List v) : _storage(std::move(v)) {}
    Value(ValueList v) : _storage(std::move(v)) {}
    Value(ValueMap v) : _storage(std::move(v)) {}

    const Storage &storage() const { return _storage; }

    template<typename T>
    bool is() const { return std::holds_alternative<T>(_storage); }
    template<typename T>
    const T &get() const { return std::get<T>(_storage); }
    template<typename T>
    const T *getIf() const { return std::get_if<T>(&_storage); }

    bool isNull() const { return is<std::monostate>(); }
    // An int32 or an int64 widened; nothing for other types.
    std::optional<std::int64_t> toInteger() const;
    // The text, or an empty text for other types.
    QString toString() const;
    // The value under a text key of a map; null when absent or not a map.
    Value operator[](const QString &key) const;

    // Debugging text, JSON-like.
    QString describe() const;

    friend bool operator==(const Value &a, const Value &b) { return a._storage == b._storage; }

private:
    Storage _storage;
};

} // namespace embed
