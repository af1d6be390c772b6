// The built-in filters, tests and global functions, and the helpers they share with the evaluator.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

class Environment;
class Context;

void register_builtin_filters(Environment& env);
void register_builtin_tests(Environment& env);
void register_builtin_globals(Environment& env);

// A callable value that runs `fn`.
Value make_function(std::string name, std::function<Value(Context&, CallArgs&)> fn);

// HTML escaping of &, <, >, " and ' (the `escape` filter and safe-string arithmetic).
std::string html_escape(std::string_view s);

// `fmt % args` for strings, with Python's printf-style conversions.
std::string percent_format(std::string_view fmt, const Value& args);
// `fmt.format(*args, **kwargs)` with automatic and explicit field numbering and names.
std::string brace_format(std::string_view fmt, const CallArgs& args);

// Integer and float conversions used by several filters; throw on values that do not convert.
std::int64_t arg_int(const CallArgs& args, std::size_t pos, std::string_view name,
                     std::int64_t fallback);

} // namespace quenlo::jinja
