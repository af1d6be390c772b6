// The library's own Jinja environment.
#include "templating/jinja_env.h"

#include <memory>

#include "jinja/eval.h"
#include "text/utf8.h"
#include "json/write.h"

namespace quenlo::templating {

using jinja::CallArgs;
using jinja::Context;
using jinja::ErrorKind;
using jinja::Kind;
using jinja::Value;

std::variant<JinjaEnv, jinja::Error> with_template(JinjaEnv env, std::string_view name,
                                                   std::string_view source) {
  if (auto err = env->add_template(std::string(name), source)) return *err;
  return env;
}

void tojson_too_deep() {
  jinja::fail(ErrorKind::Limit, "maximum recursion depth exceeded");
}

namespace {

// Serialising recurses once per level (ours and the JSON library's), so the depth is checked
// first, on values borrowed from the caller's JSON too.
void check_json_depth(const jinja::Json& j, std::size_t level) {
  if (level > TOJSON_MAX_DEPTH) tojson_too_deep();
  if (j.is_array() || j.is_object())
    for (const auto& e : j)
      check_json_depth(e, level + 1);
}

void check_depth(const Value& v, std::size_t level) {
  if (level > TOJSON_MAX_DEPTH) tojson_too_deep();
  if (v.kind == Kind::Json) {
    for (const auto& e : *v.j)
      check_json_depth(e, level + 1);
  } else if (v.kind == Kind::List) {
    for (const auto& e : v.list_heap().items)
      check_depth(e, level + 1);
  } else if (v.kind == Kind::Dict) {
    for (const auto& [k, e] : v.dict_heap().items)
      check_depth(e, level + 1);
  }
}

} // namespace

std::string tojson(const Value& value) {
  check_depth(value, 0);
  // An array or object of the input is written where it is; other values are converted first.
  json::Json converted;
  if (value.kind != Kind::Json) {
    try {
      converted = jinja::to_json(value);
    } catch (const jinja::TemplateError& e) {
      jinja::fail(ErrorKind::Runtime, "cannot serialize to JSON: " + e.message);
    }
  }
  const json::Json& j = value.kind == Kind::Json ? *value.j : converted;
  std::string out;
  if (auto err = json::write_json(out, j, json::Separators::Spaced))
    jinja::fail(ErrorKind::Runtime, "cannot serialize to JSON: " + err->message);
  return out;
}

namespace {

jinja::Options own_options() {
  jinja::Options opt;
  opt.trim_blocks = true;
  opt.lstrip_blocks = true;
  opt.keep_trailing_newline = false;
  return opt;
}

// The environment's filter, registered once and shared read-only by every environment
// get_jinja_env makes.
const jinja::Environment& own_base() {
  static const std::unique_ptr<const jinja::Environment> base = [] {
    auto env = std::make_unique<jinja::Environment>(own_options());
    // Plain text, as the json.dumps the reference environment registers returns: escaping it
    // later escapes its quotes.
    env->add_filter("tojson",
                    [](Context&, const Value& v, CallArgs&) { return Value::string(tojson(v)); });
    return env;
  }();
  return *base;
}

} // namespace

std::variant<JinjaEnv, jinja::Error> get_jinja_env(std::string_view name, std::string_view source) {
  return with_template(std::make_unique<jinja::Environment>(own_options(), own_base()), name,
                       source);
}

} // namespace quenlo::templating
