// The Jinja environment prompts are rendered in: the library's own (trim_blocks, lstrip_blocks,
// lenient undefined, its `tojson`). The environment of published templates is in hf_env.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include "jinja/environment.h"

namespace quenlo::templating {

// The name under which the library adds every template it renders.
inline constexpr std::string_view CHAT_TEMPLATE_NAME = "chat_template.jinja";

using JinjaEnv = std::unique_ptr<jinja::Environment>;

// A fresh environment holding `source` under `name` (callers pass CHAT_TEMPLATE_NAME), or the
// engine's error when the source does not compile.
std::variant<JinjaEnv, jinja::Error> get_jinja_env(std::string_view name, std::string_view source);

// Adds `source` under `name` to `env`: the environment, or the engine's error when the source does
// not compile.
std::variant<JinjaEnv, jinja::Error> with_template(JinjaEnv env, std::string_view name,
                                                   std::string_view source);

// Both environments' `tojson` stop at this nesting depth (the top value is at depth 0) with
// tojson_too_deep()'s error, as Python's encoder stops at its recursion limit.
inline constexpr std::size_t TOJSON_MAX_DEPTH = 512;
[[noreturn]] void tojson_too_deep();

// The library's `tojson`: compact JSON (insertion order, shortest floats keeping ".0",
// non-finite as null) spaced by add_spaces_to_json_encoding. Throws jinja::TemplateError with
// "cannot serialize to JSON" for values JSON cannot hold.
std::string tojson(const jinja::Value& value);

} // namespace quenlo::templating
