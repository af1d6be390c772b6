// `quenlo render`: renders a prompt from a configuration in the shape the Python render functions
// take, or prints the template variables that the render would hand its engine.
#include <string>

#include "cli/command.h"
#include "request/reader.h"
#include "templating/render.h"
#include "json/parse.h"

namespace quenlo::cli {

namespace {

// Throws the reading error the way the Python functions word it, after the input's name.
template <class T>
T value_or_throw(json::ReadResult<T>&& result, const std::optional<std::string>& path) {
  // A reading failure is reported as "NAME: Invalid config: …", where NAME comes from input_name
  // for the CONFIG path.
  if (auto* error = std::get_if<json::ReadError>(&result)) {
    throw InputError(input_name(path) + ": Invalid config: " + error->to_string());
  }
  return std::move(std::get<T>(result));
}

// This is the render-stage counterpart: engine failures read "NAME: Render error: …", so a bad
// configuration can be told apart from a failed render.
template <class T>
T value_or_throw(templating::Result<T>&& result, const std::optional<std::string>& path) {
  if (!result.ok()) {
    throw InputError(input_name(path) + ": Render error: " + result.error().to_string());
  }
  return std::move(result).value();
}

void print_variables(const json::Json& variables) {
  // The output is indented by two spaces, and invalid UTF-8 in strings is replaced instead of
  // throwing. A newline is appended, unlike the prompt, which is written exactly.
  std::string out = variables.dump(2, ' ', false, json::Json::error_handler_t::replace);
  out.push_back('\n');
  write_output(out);
}

int run_render(const Args& args) {
  // FORMAT is declared required with the choices vrl3, vrl4 and vrl5. It is dereferenced without a
  // check, and anything other than vrl3 or vrl4 takes the vrl5 path.
  const std::string format = *args.positional("FORMAT");
  const auto path = args.positional("CONFIG");
  const json::Json config = value_or_throw(json::parse_json(read_input(path)), path);
  const bool vars = args.has("vars");

  if (format == "vrl3") {
    const auto options = value_or_throw(request::read_render_vrl3_options(config), path);
    if (vars) {
      print_variables(value_or_throw(templating::vrl3_template_variables(options), path));
    } else {
      write_output(value_or_throw(templating::render_vrl3(options), path));
    }
    return 0;
  }
  // vrl4 and vrl5 read the same options shape, so it is parsed once before choosing between them.
  const auto options = value_or_throw(request::read_render_vrl4_options(config), path);
  if (format == "vrl4") {
    if (vars) {
      print_variables(value_or_throw(templating::vrl4_template_variables(options), path));
    } else {
      write_output(value_or_throw(templating::render_vrl4(options), path));
    }
  } else if (vars) {
    print_variables(value_or_throw(templating::vrl5_template_variables(options), path));
  } else {
    write_output(value_or_throw(templating::render_vrl5(options), path));
  }
  return 0;
}

const bool registered = register_command({
    .name = "render",
    .summary = "render a prompt from a JSON configuration",
    .details = "The configuration is a JSON object in the shape the Python functions render_vrl3, "
               "render_vrl4 and render_vrl5 take (vrl5 takes the vrl4 one), read with the same "
               "rules and errors. The prompt is printed exactly, without an added newline.",
    .flags = {{"vars", "",
               "print the template variables as JSON instead of the prompt, keys in the order "
               "the template engine receives them"}},
    .positionals = {{"FORMAT", "the format of the prompt", true, {"vrl3", "vrl4", "vrl5"}},
                    {"CONFIG", "the configuration; standard input when missing or \"-\""}},
    .run = run_render,
});

} // namespace
} // namespace quenlo::cli
