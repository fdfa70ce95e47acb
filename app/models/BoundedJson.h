#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

// What one piece of outside JSON (an answer of the service, a line of the core, a file the client
// left behind) may hold before it is refused unread. A tree deeper than maxDepth would overflow
// the stack in every recursive copy, comparison or dump of it; one object with more members than
// maxMembers makes every later lookup and merge in it slow.
struct JsonBounds {
    // Nested objects and arrays, the outermost one counting 1. Real answers nest 4 levels.
    std::size_t maxDepth = 128;
    // Members of one object. The largest object the client reads is a map of the settings (the
    // user's hosts, a few dozen entries); a record of the service holds at most 31 keys.
    std::size_t maxMembers = 10000;
    // The whole text. The largest answer, the node list of a big account, is well under 1 MB.
    std::size_t maxBytes = 8 * 1024 * 1024;

    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
};

// Why a text was refused: not JSON at all, or beyond one of its bounds.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the whole text as one JSON value, keys in the order written, in time linear in its
// length. A key written twice keeps its first place and its last value. The text must be nothing
// but the value (white space aside); a NUL byte anywhere refuses it.
// Throws JsonDecodeError when the text is not JSON or goes beyond bounds.
nlohmann::ordered_json decodeJson(std::string_view text, const JsonBounds &bounds = {});
// The same; nothing instead of the error.
std::optional<nlohmann::ordered_json> tryDecodeJson(std::string_view text, const JsonBounds &bounds = {});

// Fills one ordered object member by member in linear time (the object's own operator[] looks
// for the key among all earlier ones): a key added again keeps its first place and takes the new
// value, as decodeJson reads it.
class JsonObjectBuilder {
public:
    // object must be an object and outlive the builder; members are added to it in place.
    explicit JsonObjectBuilder(nlohmann::ordered_json &object);
    // The place of the value under key: null when the key is new.
    nlohmann::ordered_json &member(std::string key);
    // Members added, a key added again counting each time.
    std::size_t added() const { return _added; }

private:
    nlohmann::ordered_json::object_t &_members;
    // Key -> place, built once the object grows past a handful of members.
    std::unordered_map<std::string, std::size_t> _index;
    std::size_t _added = 0;
};
