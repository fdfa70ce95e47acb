#pragma once

#include <stdexcept>
#include <string>

// A value of the wrong JSON type in a record the client decodes; the record is not produced.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
