#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// The process's local time zone set to zone (a tz name, "Asia/Shanghai") for the object's life,
// then given back. A test of a conversion to local time sets a zone of its own: on a machine in
// UTC a time shown in its own zone (or in UTC) would pass as converted.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        if (const char *tz = std::getenv("TZ"))
            _saved = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (_saved)
            setenv("TZ", _saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    std::optional<std::string> _saved;
};
