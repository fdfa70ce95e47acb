#include "models/BoundedJson.h"

#include "foundation/LogExcerpt.h"

#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Below this many members a look among the earlier keys is cheaper than an index.
constexpr std::size_t kIndexFrom = 16;

// nlohmann's own tree builder looks up every key among the earlier ones and takes no bounds; this
// one refuses a container or a member past the bounds before it is built.
class BoundedBuilder {
public:
    explicit BoundedBuilder(const JsonBounds &bounds) : _bounds(bounds) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &) { return put(value); }
    bool string(Json::string_t &value) { return put(std::move(value)); }
    bool binary(Json::binary_t &) { return refuse("不是 JSON 文本"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t &key) {
        Frame &top = _stack.back();
        _keySlot = &top.object->member(std::move(key));
        if (top.object->added() > _bounds.maxMembers)
            return refuse("JSON 对象的成员超过 " + std::to_string(_bounds.maxMembers) + " 个");
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    // The library's complaint quotes the last token read whole: a string of megabytes that never
    // closes would be quoted whole in every log line and message that names the refusal.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) {
        return refuse(logExcerpt(error.what(), std::size_t(kLogExcerptChars)));
    }

    Json take() { return std::move(_root); }
    const std::string &failure() const { return _failure; }

private:
    struct Frame {
        Json *container;
        std::optional<JsonObjectBuilder> object;
    };

    // Where the next value goes: the root, the slot of the key just read, or a new array element.
    Json &slot() {
        if (_stack.empty())
            return _root;
        Frame &top = _stack.back();
        if (top.object)
            return *_keySlot;
        auto &items = top.container->get_ref<Json::array_t &>();
        items.emplace_back();
        return items.back();
    }
    bool put(Json value) {
        slot() = std::move(value);
        return true;
    }
    bool open(Json empty) {
        if (_stack.size() >= _bounds.maxDepth)
            return refuse("JSON 嵌套超过 " + std::to_string(_bounds.maxDepth) + " 层");
        const bool isObject = empty.is_object();
        Json &container = slot();
        container = std::move(empty);
        // The container stays in place while it is open: its parent grows only after it closes.
        _stack.push_back(Frame{&container, std::nullopt});
        if (isObject)
            _stack.back().object.emplace(container);
        return true;
    }
    bool close() {
        _stack.pop_back();
        return true;
    }
    bool refuse(std::string why) {
        _failure = std::move(why);
        return false;
    }

    const JsonBounds &_bounds;
    Json _root;
    std::vector<Frame> _stack;
    Json *_keySlot = nullptr;
    std::string _failure;
};

} // namespace

JsonObjectBuilder::JsonObjectBuilder(Json &object) : _members(object.get_ref<Json::object_t &>()) {}

Json &JsonObjectBuilder::member(std::string key) {
    ++_added;
    // The map's own vector, appended to without its look-up of every earlier key.
    auto &places = static_cast<std::vector<Json::object_t::value_type> &>(_members);
    if (places.size() < kIndexFrom) {
        for (auto &place : places) {
            if (place.first == key)
                return place.second = Json();
        }
    } else {
        if (_index.empty()) {
            for (std::size_t i = 0; i < places.size(); ++i)
                _index.emplace(places[i].first, i);
        }
        const auto [found, added] = _index.try_emplace(key, places.size());
        if (!added)
            return places[found->second].second = Json();
    }
    places.emplace_back(std::move(key), Json());
    return places.back().second;
}

Json decodeJson(std::string_view text, const JsonBounds &bounds) {
    if (text.size() > bounds.maxBytes)
        throw JsonDecodeError("JSON 文本超过 " + std::to_string(bounds.maxBytes) + " 字节");
    // nlohmann's reader takes a NUL byte for the end of the text and would ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        throw JsonDecodeError("JSON 文本含有 NUL 字节");
    BoundedBuilder builder(bounds);
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        throw JsonDecodeError(builder.failure());
    return builder.take();
}

std::optional<Json> tryDecodeJson(std::string_view text, const JsonBounds &bounds) {
    try {
        return decodeJson(text, bounds);
    } catch (const JsonDecodeError &) {
        return std::nullopt;
    }
}
