// Python's printf-style and brace formatting of values.
#pragma once

#include <string>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

// `fmt % args` for strings, with Python's printf-style conversions.
std::string percent_format(std::string_view fmt, const Value& args);
// `fmt.format(*args, **kwargs)` with automatic and explicit field numbering and names.
std::string brace_format(std::string_view fmt, const CallArgs& args);

} // namespace quenlo::jinja
