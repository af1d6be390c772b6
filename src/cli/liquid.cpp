// `quenlo liquid TEMPLATE [--vars VARS.json]`: renders a Liquid template file and prints exactly
// the rendered text.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "liquid/liquid.h"
#include "json/json.h"

namespace quenlo::cli {
namespace {

int error(const std::string& message) {
  std::fprintf(stderr, "quenlo liquid: %s\n", message.c_str());
  return 1;
}

int run_liquid(const std::vector<std::string>& args) {
  std::string template_path, vars_path;
  bool have_template = false, have_vars = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--vars") {
      if (i + 1 >= args.size()) return fail("liquid: --vars needs a file name");
      vars_path = args[++i];
      have_vars = true;
    } else if (a.rfind("--vars=", 0) == 0) {
      vars_path = a.substr(7);
      have_vars = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: quenlo liquid TEMPLATE [--vars VARS.json]\n");
      return 0;
    } else if (!have_template && (a == "-" || a.empty() || a[0] != '-')) {
      template_path = a;
      have_template = true;
    } else {
      return fail("liquid: unexpected argument '" + a +
                  "' (usage: quenlo liquid TEMPLATE [--vars VARS.json])");
    }
  }
  if (!have_template)
    return fail("liquid: missing TEMPLATE (usage: quenlo liquid TEMPLATE [--vars VARS.json])");
  if (have_vars && vars_path == "-" && template_path == "-")
    return fail("liquid: the template and the variables cannot both come from standard input");

  std::string source, read_error;
  if (!read_input(template_path, source, read_error)) return error(read_error);

  json::Json vars = json::Json::object();
  if (have_vars) {
    std::string text;
    if (!read_input(vars_path, text, read_error)) return error(read_error);
    vars = json::Json::parse(text, nullptr, false);
    if (vars.is_discarded()) return error(vars_path + ": not valid JSON");
    if (!vars.is_object()) return error(vars_path + ": the variables must be a JSON object");
  }

  std::string name = template_path.empty() || template_path == "-" ? "<stdin>" : template_path;
  auto result = liquid::render(name, std::move(source), vars);
  if (!result) return error(result.error().to_string());
  const std::string& out = result.value();
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return error("cannot write the output");
  return 0;
}

const bool registered =
    register_command({"liquid", "liquid TEMPLATE [--vars VARS.json]",
                      "renders a Liquid template with JSON variables", run_liquid});

} // namespace
} // namespace quenlo::cli
