// `quenlo liquid`: renders a Liquid template file with JSON variables and prints exactly the
// rendered text.
#include <string>

#include "cli/command.h"
#include "liquid/liquid.h"

namespace quenlo::cli {
namespace {

int run_liquid(const Args& args) {
  TemplateInput input = read_template_input(args);

  auto result = liquid::render(input.name, std::move(input.source), input.vars);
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
