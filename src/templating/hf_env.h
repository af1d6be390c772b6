// The environment published chat templates are written for, as transformers sets it up.
#pragma once

#include <string_view>
#include <variant>

#include "templating/jinja_env.h"

namespace quenlo::templating {

// A fresh environment holding `source` under `name` in transformers' environment: immutable
// sandbox, loop controls, the `generation` block, the globals raise_exception and strftime_now, and
// a `tojson` taking indent, separators, sort_keys and ensure_ascii.
std::variant<JinjaEnv, jinja::Error> get_hf_jinja_env(std::string_view name,
                                                      std::string_view source);

} // namespace quenlo::templating
