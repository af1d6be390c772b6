// `quenlo jinja TEMPLATE [--vars VARS.json] [--hf]`: renders a template file and prints exactly
// the rendered text.
#include <cstdio>
#include <string>

#include "cli/command.h"
#include "templating/hf_env.h"
#include "templating/jinja_env.h"

namespace quenlo::cli {

namespace {

int run_jinja(const std::vector<std::string>& args) {
  std::string template_path, vars_path;
  bool hf = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--vars") {
      if (i + 1 >= args.size()) return fail("--vars needs a file");
      vars_path = args[++i];
    } else if (args[i] == "--hf") {
      hf = true;
    } else if (template_path.empty()) {
      template_path = args[i];
    } else {
      return fail("unexpected argument '" + args[i] + "'");
    }
  }
  if (template_path.empty()) return fail("usage: quenlo jinja TEMPLATE [--vars VARS.json] [--hf]");
  if (template_path == "-" && vars_path == "-")
    return fail("the template and the variables cannot both come from standard input");
  std::string source, error;
  if (!read_input(template_path, source, error)) return fail(error);
  json::Json vars = json::Json::object();
  if (!vars_path.empty()) {
    std::string text;
    if (!read_input(vars_path, text, error)) return fail(error);
    try {
      vars = json::Json::parse(text);
    } catch (const std::exception& e) {
      return fail("invalid JSON in " + vars_path + ": " + e.what());
    }
    if (!vars.is_object()) return fail("the variables must be a JSON object");
  }
  std::string_view name = templating::CHAT_TEMPLATE_NAME;
  auto env =
      hf ? templating::get_hf_jinja_env(name, source) : templating::get_jinja_env(name, source);
  if (auto* err = std::get_if<jinja::Error>(&env)) {
    std::fprintf(stderr, "quenlo: %s\n", err->to_string().c_str());
    return 1;
  }
  auto result = std::get<templating::JinjaEnv>(env)->render(name, vars);
  if (!result.ok()) {
    std::fprintf(stderr, "quenlo: %s\n", result.error().to_string().c_str());
    return 1;
  }
  const std::string& out = result.value();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

const bool registered = register_command(
    {"jinja", "jinja TEMPLATE [--vars VARS.json] [--hf]",
     "renders a Jinja template (--hf: with transformers' chat-template environment)", run_jinja});

} // namespace

} // namespace quenlo::cli
