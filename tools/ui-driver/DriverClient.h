#pragma once

// The other end of the preloaded UI driver (UiDriver.cpp): one line of JSON per command, one per
// answer, over its Unix socket. Plain POSIX, so test suites, benchmarks and the demo walk-through
// can all use it.

#include <nlohmann/json.hpp>

#include <string>

class DriverClient {
public:
    using Json = nlohmann::ordered_json;

    DriverClient() = default;
    ~DriverClient();
    DriverClient(const DriverClient &) = delete;
    DriverClient &operator=(const DriverClient &) = delete;

    // Connects, retrying while the program starts; false after timeoutMs.
    bool connect(const std::string &socketPath, int timeoutMs);
    bool connected() const { return _fd >= 0; }
    // One command and its answer; {"ok": false, "error": …} when the program does not answer.
    Json send(const Json &command, int timeoutMs = 10000);

    // Polls "find" until the selector matches a visible widget; false after timeoutMs.
    bool waitFor(const Json &selector, int timeoutMs);
    // Polls until no visible widget matches.
    bool waitForGone(const Json &selector, int timeoutMs);
    // Every visible text, joined by new lines (for messages when something is missing).
    std::string texts();

private:
    int _fd = -1;
    std::string _buffer;
};
