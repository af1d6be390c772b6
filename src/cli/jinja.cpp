// `quenlo jinja`: renders a Jinja template file with JSON variables and prints exactly the
// rendered text.
#include <string>

#include "cli/command.h"
#include "templating/hf_env.h"
#include "templating/jinja_env.h"

namespace quenlo::cli {

namespace {

// Reads the template and its variables, then builds either the library's environment or, with
// --hf, the one for published chat templates. An environment error and a render error both become
// an InputError, which run in main reports with EXIT_BAD_INPUT.
int run_jinja(const Args& args) {
  TemplateInput input = read_template_input(args);

  // The source is loaded and rendered under the same name, so render finds exactly the template
  // just loaded.
  std::string_view name = templating::CHAT_TEMPLATE_NAME;
  auto env = args.has("hf") ? templating::get_hf_jinja_env(name, input.source)
                            : templating::get_jinja_env(name, input.source);
  if (auto* err = std::get_if<jinja::Error>(&env)) throw InputError(err->to_string());
  auto result = std::get<templating::JinjaEnv>(env)->render(name, input.vars);
  if (!result.ok()) throw InputError(result.error().to_string());
  write_output(result.value());
  return 0;
}

// The call runs during static initialization. The bool only gives it a place to run;
// register_command always returns true.
const bool registered = register_command({
    .name = "jinja",
    .summary = "render a Jinja template with JSON variables",
    .details = "The library's environment: trimmed blocks, stripped block indentation, no kept "
               "trailing newline, lenient undefined values, no auto-escaping and the library's "
               "tojson. The output is printed exactly, without an added newline.",
    .flags =
        {
            {"vars", "VARS.json", "a JSON object of template variables (\"-\": standard input)"},
            {"hf", "",
             "render in the environment of published chat templates instead: sandboxed, with "
             "raise_exception, strftime_now and the generation tag"},
        },
    .positionals = {{"TEMPLATE", "the template file; \"-\" for standard input", true}},
    .run = run_jinja,
});

} // namespace
} // namespace quenlo::cli
