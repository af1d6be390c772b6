// Python's printf-style and brace formatting of values.
#pragma once

#include <string>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

// `fmt % args` for strings, with Python's printf-style conversions. With `escape` (a safe format
// string, as markupsafe's Markup formats), the text of %s, %r and %a is HTML-escaped unless it
// is a safe string given to %s.
std::string percent_format(std::string_view fmt, const Value& args, bool escape = false);
// `fmt.format(*args, **kwargs)` with automatic and explicit field numbering and names. With
// `escape`, each field's text is HTML-escaped after formatting, except a safe string's (which
// takes no format spec there).
std::string brace_format(std::string_view fmt, const CallArgs& args, bool escape = false);

} // namespace quenlo::jinja
