// The JSON value type of the library: objects keep the insertion order of their keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "text/name_map.h"

namespace quenlo::json {

using Json = nlohmann::ordered_json;

// The member `key` of `obj`, or null when there is none or `obj` is no object. Keys are short and
// compared inline, where the library's own find calls memcmp for every key of the same length.
inline const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& member : obj.get_ref<const Json::object_t&>())
    if (text::same_name(member.first, key)) return &member.second;
  return nullptr;
}

} // namespace quenlo::json
