// Reading the command's inputs and writing its output, with errors that name the input.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"

namespace quenlo::cli {

namespace {

bool is_stdin(const std::optional<std::string>& path) {
  return !path || path->empty() || *path == "-";
}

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
  json::Json value;
  try {
    value = json::Json::parse(text);
  } catch (const json::Json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep where and why.
    std::string what = e.what();
    if (std::size_t tag = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
      what.erase(0, tag + 2);
    throw InputError(input_name(path) + ": not valid JSON: " + what);
  }
  if (!value.is_object()) throw InputError(input_name(path) + ": must be a JSON object");
  return value;
}

void write_output(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw InputError("cannot write standard output");
}

} // namespace quenlo::cli
