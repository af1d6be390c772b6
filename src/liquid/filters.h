// The standard filters.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "liquid/render.h"

namespace quenlo::liquid {

using KwArgs = std::span<const std::pair<std::string_view, Value>>;

// The id of a standard filter, or -1 when there is none of that name.
int filter_id(std::string_view name);

// Applies the filter `id` (named `name` in messages); returns false for an unknown id, which
// leaves the value as it was. Throws RenderError for bad arguments.
bool apply_filter(Context& ctx, int id, std::string_view name, Value& value,
                  std::span<const Value> args, KwArgs kwargs);

} // namespace quenlo::liquid
