// The library's own Jinja environment.
#include "templating/jinja_env.h"

#include "jinja/eval.h"
#include "text/utf8.h"
#include "json/spacing.h"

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

std::string tojson(const Value& value) {
  try {
    return json::add_spaces_to_json_encoding(jinja::to_json(value).dump());
  } catch (const jinja::TemplateError& e) {
    jinja::fail(ErrorKind::Runtime, "cannot serialize to JSON: " + e.message);
  } catch (const std::exception& e) {
    jinja::fail(ErrorKind::Runtime, std::string("cannot serialize to JSON: ") + e.what());
  }
}

std::variant<JinjaEnv, jinja::Error> get_jinja_env(std::string_view name, std::string_view source) {
  jinja::Options opt;
  opt.trim_blocks = true;
  opt.lstrip_blocks = true;
  opt.keep_trailing_newline = false;
  auto env = std::make_unique<jinja::Environment>(opt);
  env->add_filter("tojson", [](Context&, const Value& v, CallArgs&) {
    Value r = Value::string(tojson(v));
    r.safe = true;
    return r;
  });
  return with_template(std::move(env), name, source);
}

} // namespace quenlo::templating
