#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>

namespace simdjson::dom {
class element;
class parser;
} // namespace simdjson::dom

// Frames the bytes of the control socket into JSON objects, one per line. Every byte is looked at
// once, however the bytes are cut into chunks; the text after the last line feed counts as soon
// as it is a whole object on its own. Lines that are not JSON objects are dropped.
//
// A line is parsed once, into a read-only document that keeps no per-key allocations: a 10 MB
// connections reply must not become an ordered tree just to find its id. The handler reads what
// it needs from the document and keeps the bytes when it wants the whole object later.
class ControlLineReader {
public:
    // One received object: its text (valid UTF-8, one line) and its parsed document. The document
    // is valid only while the handler runs.
    struct Line {
        QByteArray bytes;
        const simdjson::dom::element &root;
    };
    using LineHandler = std::function<void(const Line &)>;

    explicit ControlLineReader(qsizetype maxLineBytes);
    ~ControlLineReader();
    ControlLineReader(const ControlLineReader &) = delete;
    ControlLineReader &operator=(const ControlLineReader &) = delete;

    // Hands every object completed by chunk to onLine, in order. Returns false when the text
    // after the last line feed has grown beyond the longest line allowed.
    bool feed(QByteArrayView chunk, const LineHandler &onLine);
    // Forgets everything buffered (a new connection starts clean).
    void reset();
    // Keeps only the last bytes of the buffer, after a failure to frame it.
    void keepTail(qsizetype bytes);
    qsizetype buffered() const { return _buffer.size(); }
    // Bytes handed to the JSON parser so far (a line's second reading aside): each line once, and
    // the text after the last line feed at most once more, however it is cut into chunks.
    qint64 bytesParsed() const { return _bytesParsed; }

private:
    // True when the bytes are one JSON value; an object among them goes to onLine.
    bool parseLine(QByteArrayView line, const LineHandler &onLine);
    void resetScan();

    qsizetype _maxLineBytes;
    QByteArray _buffer;
    qsizetype _scanned = 0;
    int _depth = 0;
    bool _inString = false;
    bool _escaped = false;
    bool _tailNonBlank = false;
    bool _closedToZero = false;
    // The text after the last line feed has been tried as a whole object, or can no longer be one.
    bool _tailSpent = false;
    qint64 _bytesParsed = 0;
    // Reused for every line, so its buffers grow once to the longest line seen.
    std::unique_ptr<simdjson::dom::parser> _parser;
};
