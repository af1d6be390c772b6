// The standard filters.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "liquid/render.h"

namespace quenlo::liquid {

using KwArgs = std::span<const std::pair<std::string_view, Value>>;

// Applies filter `name`; returns false when no such filter exists (the caller leaves the value
// as it was). Throws RenderError for bad arguments.
bool apply_filter(Context& ctx, std::string_view name, Value& value, std::span<const Value> args,
                  KwArgs kwargs);

} // namespace quenlo::liquid
