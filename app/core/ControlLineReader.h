#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <nlohmann/json.hpp>

#include <functional>

// Frames the bytes of the control socket into JSON objects, one per line. Every byte is looked at
// once, however the bytes are cut into chunks; the text after the last line feed counts as soon
// as it is a whole object on its own. Lines that are not JSON objects are dropped.
class ControlLineReader {
public:
    using Json = nlohmann::ordered_json;
    using ObjectHandler = std::function<void(Json &&)>;

    explicit ControlLineReader(qsizetype maxLineBytes) : _maxLineBytes(maxLineBytes) {}

    // Hands every object completed by chunk to onObject, in order. Returns false when the text
    // after the last line feed has grown beyond the longest line allowed.
    bool feed(QByteArrayView chunk, const ObjectHandler &onObject);
    // Forgets everything buffered (a new connection starts clean).
    void reset();
    // Keeps only the last bytes of the buffer, after a failure to frame it.
    void keepTail(qsizetype bytes);
    qsizetype buffered() const { return _buffer.size(); }

private:
    void parseLine(QByteArrayView line, const ObjectHandler &onObject);
    void resetScan();

    qsizetype _maxLineBytes;
    QByteArray _buffer;
    qsizetype _scanned = 0;
    int _depth = 0;
    bool _inString = false;
    bool _escaped = false;
    bool _tailNonBlank = false;
    bool _closedToZero = false;
};
