// `quenlo liquid`: renders a Liquid template file with JSON variables and prints exactly the
// rendered text.
#include <string>

#include "cli/command.h"
#include "liquid/liquid.h"

namespace quenlo::cli {
namespace {

int run_liquid(const Args& args) {
  const auto template_path = args.positional("TEMPLATE");
  const auto vars_path = args.value("vars");
  if (input_name(template_path) == "<stdin>" && vars_path && input_name(vars_path) == "<stdin>")
    throw UsageError("the template and the variables cannot both come from standard input");
  std::string source = read_input(template_path);
  json::Json vars = vars_path ? read_json_object(vars_path) : json::Json::object();

  auto result = liquid::render(input_name(template_path), std::move(source), vars);
  if (!result) throw InputError(result.error().to_string());
  write_output(result.value());
  return 0;
}

const bool registered = register_command({
    .name = "liquid",
    .summary = "render a Liquid template with JSON variables",
    .details = "The output is printed exactly, without an added newline.",
    .flags = {{"vars", "VARS.json", "a JSON object of template variables (\"-\": standard input)"}},
    .positionals = {{"TEMPLATE", "the template file; \"-\" for standard input", true}},
    .run = run_liquid,
});

} // namespace
} // namespace quenlo::cli
