#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Reads a YAML document back as JSON, the way the core reads the profile: quoted scalars are
// text, plain ones true/false, null/~, integers and decimals as such; mappings keep their order.
// Throws YAML::Exception for text that is not YAML, std::runtime_error for a plain scalar
// that is none of those kinds (the profile must not rely on YAML's guesses for text).
nlohmann::ordered_json yamlToJson(const std::string &yaml);
