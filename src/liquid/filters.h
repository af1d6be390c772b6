// The standard filters: one table of {name, function, argument counts} from which lookup, the
// arity check and the call all follow.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "liquid/render.h"

namespace quenlo::liquid {

using KwArgs = std::span<const std::pair<std::string_view, Value>>;

// What a filter is called with, besides the value it transforms.
struct FilterArgs {
  Context& ctx;
  std::string_view name; // as written in the template, for messages
  std::span<const Value> args;
  KwArgs kwargs;
};

// Replaces `value` with the filter's result; throws RenderError for bad arguments.
using FilterFn = void (*)(const FilterArgs& call, Value& value);

struct FilterDef {
  std::string_view name;
  FilterFn fn;
  std::uint8_t min_args;
  std::uint8_t max_args;
};

// The standard filter of that name, or nullptr when there is none.
const FilterDef* find_filter(std::string_view name);

// Checks the argument count against the table, then calls the filter.
void apply_filter(const FilterDef& def, const FilterArgs& call, Value& value);

} // namespace quenlo::liquid
