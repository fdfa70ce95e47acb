#include "core/ControlLineReader.h"

#include <QString>

namespace {

bool isBlank(QByteArrayView bytes) {
    for (const char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

} // namespace

void ControlLineReader::resetScan() {
    _scanned = 0;
    _depth = 0;
    _inString = _escaped = _tailNonBlank = _closedToZero = false;
}

void ControlLineReader::reset() {
    _buffer.clear();
    resetScan();
}

void ControlLineReader::keepTail(qsizetype bytes) {
    _buffer = _buffer.right(bytes);
    resetScan();
}

bool ControlLineReader::feed(QByteArrayView chunk, const ObjectHandler &onObject) {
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
            parseLine(QByteArrayView(bytes + lineStart, i - lineStart), onObject);
            lineStart = i + 1;
            _depth = 0;
            _inString = _escaped = _tailNonBlank = _closedToZero = false;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r')
            _tailNonBlank = true;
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
    if (_closedToZero && _depth == 0 && !_inString) {
        _closedToZero = false;
        Json parsed = Json::parse(_buffer.cbegin(), _buffer.cend(), nullptr, false);
        if (!parsed.is_discarded()) {
            reset();
            if (parsed.is_object())
                onObject(std::move(parsed));
            return true;
        }
    }
    return _buffer.size() <= _maxLineBytes;
}

void ControlLineReader::parseLine(QByteArrayView line, const ObjectHandler &onObject) {
    if (isBlank(line))
        return;
    Json parsed = Json::parse(line.begin(), line.end(), nullptr, false);
    if (parsed.is_discarded() && !line.isValidUtf8()) {
        // Malformed sequences read as U+FFFD, as any UTF-8 decoder would have it.
        const QByteArray repaired = QString::fromUtf8(line).toUtf8();
        parsed = Json::parse(repaired.cbegin(), repaired.cend(), nullptr, false);
    }
    if (!parsed.is_discarded() && parsed.is_object())
        onObject(std::move(parsed));
}
