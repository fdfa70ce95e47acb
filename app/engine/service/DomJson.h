#pragma once

#include <nlohmann/json.hpp>

namespace simdjson::dom {
class element;
} // namespace simdjson::dom

// The ordered tree of a part of a parsed line, keys in the order received, built in time linear in
// its size; a key received twice keeps its first place and its last value, as decodeJson reads it.
// Non-negative integers come out unsigned, as nlohmann's own parser makes them.
nlohmann::ordered_json domToJson(const simdjson::dom::element &element);
