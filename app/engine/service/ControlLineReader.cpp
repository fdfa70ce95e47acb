#include "engine/service/ControlLineReader.h"

#include "models/BoundedJson.h"
#include "models/ControlMessage.h"

#include <QString>

#include <simdjson.h>

// The listeners read a line again as deep as this reader takes it.
static_assert(ControlMessage::kMaxDepth == simdjson::DEFAULT_MAX_DEPTH);

namespace {

bool isBlank(QByteArrayView bytes) {
    for (const char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

} // namespace

ControlLineReader::ControlLineReader(qsizetype maxLineBytes)
    : _maxLineBytes(maxLineBytes), _parser(std::make_unique<simdjson::dom::parser>()) {}

ControlLineReader::~ControlLineReader() = default;

void ControlLineReader::resetScan() {
    _scanned = 0;
    _depth = 0;
    _inString = _escaped = _tailNonBlank = _closedToZero = _tailSpent = false;
}

void ControlLineReader::reset() {
    _buffer.clear();
    resetScan();
}

void ControlLineReader::keepTail(qsizetype bytes) {
    _buffer = _buffer.right(bytes);
    resetScan();
}

bool ControlLineReader::feed(QByteArrayView chunk, const LineHandler &onLine) {
    _buffer.append(chunk.data(), chunk.size());
    const char *bytes = _buffer.constData();
    const qsizetype size = _buffer.size();
    qsizetype lineStart = 0;
    // A light scan of strings and brackets tells when the text after the last line feed may be a
    // whole object, without parsing it again for every chunk.
    for (qsizetype i = _scanned; i < size; ++i) {
        char c = bytes[i];
        if (_inString) {
            // Most bytes of a reply are inside strings: run to the next byte that matters.
            while (!_escaped && c != '"' && c != '\\' && c != '\n' && ++i < size)
                c = bytes[i];
            if (i == size)
                break;
            if (c == '\n') {
                // A line feed never appears inside a JSON string: the line ends here.
                _inString = false;
            } else {
                _tailNonBlank = true;
                if (_escaped)
                    _escaped = false;
                else if (c == '\\')
                    _escaped = true;
                else
                    _inString = false;
                continue;
            }
        }
        if (c == '\n') {
            parseLine(QByteArrayView(bytes + lineStart, i - lineStart), onLine);
            lineStart = i + 1;
            _depth = 0;
            _inString = _escaped = _tailNonBlank = _closedToZero = _tailSpent = false;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
            _tailNonBlank = true;
            // Text after a value that closed at the outermost level: the tail is two values now
            // and stays so until the line feed, so it is never tried on its own again.
            if (_closedToZero)
                _tailSpent = true;
        }
        switch (c) {
        case '"':
            _inString = true;
            break;
        case '{':
        case '[':
            ++_depth;
            break;
        case '}':
        case ']':
            if (_depth > 0 && --_depth == 0)
                _closedToZero = true;
            break;
        default:
            break;
        }
    }
    if (lineStart > 0)
        _buffer.remove(0, lineStart);
    _scanned = _buffer.size();

    if (!_tailNonBlank) {
        reset();
        return true;
    }
    // The tail is tried once per line, when its first outermost value has closed: a value whose
    // brackets balance only there must end there, so what fails then fails for every longer tail.
    // Trying again at every chunk read the whole tail each time, quadratic in the line's length.
    if (_closedToZero && !_tailSpent && _depth == 0 && !_inString) {
        _tailSpent = true;
        const QByteArray tail = _buffer;
        if (parseLine(tail, onLine)) {
            reset();
            return true;
        }
    }
    return _buffer.size() <= _maxLineBytes;
}

bool ControlLineReader::parseLine(QByteArrayView line, const LineHandler &onLine) {
    if (isBlank(line))
        return false;
    QByteArray text = line.toByteArray();
    simdjson::dom::element root;
    _bytesParsed += text.size();
    auto error = _parser->parse(text.constData(), std::size_t(text.size())).get(root);
    if (error == simdjson::UTF8_ERROR) {
        // Malformed sequences read as U+FFFD, as any UTF-8 decoder would have it.
        text = QString::fromUtf8(line).toUtf8();
        error = _parser->parse(text.constData(), std::size_t(text.size())).get(root);
    }
    if (error == simdjson::NUMBER_ERROR) {
        // Integers beyond 64 bits are still JSON: written back as decimals, they read like every
        // other number. The second reading takes the whole line and nests no deeper than the
        // first would have: what it writes back is dumped and read again level by level.
        const JsonBounds bounds{_parser->max_depth(), JsonBounds::kUnbounded, JsonBounds::kUnbounded};
        const auto wide = tryDecodeJson(std::string_view(text.constData(), std::size_t(text.size())), bounds);
        if (!wide)
            return false;
        text = QByteArray::fromStdString(wide->dump());
        error = _parser->parse(text.constData(), std::size_t(text.size())).get(root);
    }
    if (error)
        return false;
    if (root.is_object())
        onLine(Line{std::move(text), root});
    return true;
}
