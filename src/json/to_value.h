// The one mapping of JSON node types onto a template engine's values. Each engine passes a maker
// with one function per kind; containers are handed over as the JSON node itself, so that an
// engine can borrow them instead of copying.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "json/json.h"

namespace quenlo::json {

template <class Maker> auto to_value(const Json& j, Maker&& make) {
  switch (j.type()) {
  case Json::value_t::boolean:
    return make.boolean(j.get<bool>());
  case Json::value_t::number_integer:
    return make.integer(j.get<std::int64_t>());
  case Json::value_t::number_unsigned: {
    auto u = j.get<std::uint64_t>();
    // Beyond the engines' 64-bit integers: the engine decides (a float, or an error).
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return make.wide_unsigned(u);
    return make.integer(static_cast<std::int64_t>(u));
  }
  case Json::value_t::number_float:
    return make.number(j.get<double>());
  case Json::value_t::string:
    return make.string(j.get_ref<const std::string&>());
  case Json::value_t::array:
    return make.array(j);
  case Json::value_t::object:
    return make.object(j);
  case Json::value_t::null:
  case Json::value_t::discarded:
  case Json::value_t::binary:
    break;
  }
  return make.null();
}

} // namespace quenlo::json
