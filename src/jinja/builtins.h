// The built-in filters, tests and global functions, and the helpers they share with the evaluator.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jinja/callables.h"
#include "jinja/value.h"

namespace quenlo::jinja {

class Environment;
class Context;

void register_builtin_filters(Environment& env);
void register_builtin_tests(Environment& env);
void register_builtin_globals(Environment& env);

// A callable value that runs `fn`.
Value make_function(std::string name, FunctionFn fn);

// HTML escaping of &, <, >, " and ' (the `escape` filter and safe-string arithmetic).
std::string html_escape(std::string_view s);
// markupsafe's escape(): safe text as it is, anything else as the safe, escaped text of str().
Value markup_escape(const Value& v);

// Integer and float conversions used by several filters; throw on values that do not convert.
std::int64_t arg_int(const CallArgs& args, std::size_t pos, std::string_view name,
                     std::int64_t fallback);

} // namespace quenlo::jinja
