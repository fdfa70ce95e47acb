#include "engine/service/DomJson.h"

#include "models/BoundedJson.h"

#include <simdjson.h>

nlohmann::ordered_json domToJson(const simdjson::dom::element &element) {
    using Json = nlohmann::ordered_json;
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::OBJECT: {
        Json object = Json::object();
        JsonObjectBuilder members(object);
        for (const auto field : simdjson::dom::object(element))
            members.member(std::string(field.key)) = domToJson(field.value);
        return object;
    }
    case element_type::ARRAY: {
        Json array = Json::array();
        const simdjson::dom::array items(element);
        array.get_ref<Json::array_t &>().reserve(items.size());
        for (const auto item : items)
            array.push_back(domToJson(item));
        return array;
    }
    case element_type::STRING:
        return Json(std::string(std::string_view(element)));
    case element_type::INT64: {
        const int64_t value = int64_t(element);
        if (value >= 0)
            return Json(uint64_t(value));
        return Json(value);
    }
    case element_type::UINT64:
        return Json(uint64_t(element));
    case element_type::DOUBLE:
        return Json(double(element));
    case element_type::BOOL:
        return Json(bool(element));
    case element_type::NULL_VALUE:
        break;
    }
    return Json(nullptr);
}
