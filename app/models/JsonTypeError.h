#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// A value of the wrong JSON type in a record the client decodes; the record is not produced.
class JsonTypeError : public std::runtime_error {
public:
    // What is wrong with the one field named, so a page can say it in its own words.
    enum class Problem { wrongType, tooLong, outOfRange };

    using std::runtime_error::runtime_error;
    JsonTypeError(const std::string &message, std::string field, Problem problem, std::int64_t maxChars = 0)
        : std::runtime_error(message), _field(std::move(field)), _problem(problem), _maxChars(maxChars) {}

    // The key of the field that did not read; empty when the error is not about one field.
    const std::string &field() const { return _field; }
    Problem problem() const { return _problem; }
    // The length a text went past (tooLong).
    std::int64_t maxChars() const { return _maxChars; }

private:
    std::string _field;
    Problem _problem = Problem::wrongType;
    std::int64_t _maxChars = 0;
};
