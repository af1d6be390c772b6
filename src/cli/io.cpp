// Reading the command's inputs and writing its output, with errors that name the input.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "json/parse.h"

namespace quenlo::cli {

namespace {

bool is_stdin(const std::optional<std::string>& path) {
  return !path || path->empty() || *path == "-";
}

// Reads in 64 KiB blocks until fread returns zero; ferror then tells a read error from end of
// file, and errno's text goes into the message.
std::string read_all(std::FILE* file, const std::string& name) {
  std::string out;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    out.append(buffer, n);
  if (std::ferror(file)) throw InputError("cannot read " + name + ": " + std::strerror(errno));
  return out;
}

} // namespace

std::string input_name(const std::optional<std::string>& path) {
  return is_stdin(path) ? "<stdin>" : *path;
}

std::string read_input(const std::optional<std::string>& path) {
  if (is_stdin(path)) return read_all(stdin, "standard input");
  // Binary mode keeps the bytes exactly as stored.
  std::FILE* file = std::fopen(path->c_str(), "rb");
  if (file == nullptr) throw InputError("cannot read " + *path + ": " + std::strerror(errno));
  try {
    std::string text = read_all(file, *path);
    std::fclose(file);
    return text;
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

json::Json read_json_object(const std::optional<std::string>& path) {
  std::string text = read_input(path);
  // The library's reader bounds the nesting depth, so no input can exhaust the stack.
  json::ReadResult<json::Json> parsed = json::parse_json(text);
  if (auto* error = std::get_if<json::ReadError>(&parsed))
    throw InputError(input_name(path) + ": not valid JSON: " + error->to_string());
  json::Json value = std::move(std::get<json::Json>(parsed));
  // Valid JSON that is not an object, such as [1] or "x", is rejected here.
  if (!value.is_object()) throw InputError(input_name(path) + ": must be a JSON object");
  return value;
}

TemplateInput read_template_input(const Args& args) {
  const auto template_path = args.positional("TEMPLATE");
  const auto vars_path = args.value("vars");
  // Checked before anything is read, because standard input can be consumed only once; without
  // --vars the template alone may come from standard input.
  if (is_stdin(template_path) && vars_path && is_stdin(vars_path))
    throw UsageError("the template and the variables cannot both come from standard input");
  // The template is read first; vars stay an empty object when --vars is absent.
  TemplateInput input{input_name(template_path), read_input(template_path), json::Json::object()};
  if (vars_path) input.vars = read_json_object(vars_path);
  return input;
}

void write_output(std::string_view text) {
  // A short count from fwrite is the failure checked here; data that later fails to leave the
  // buffer is reported at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw InputError("cannot write standard output");
}

} // namespace quenlo::cli
