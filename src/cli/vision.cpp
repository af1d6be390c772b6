// `quenlo vision [--truncated] [FILE]`: parses a vision generation and prints the result as JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "parsing/vision.h"
#include "text/utf8.h"

namespace quenlo::cli {

namespace {

int run_vision(const std::vector<std::string>& args) {
  bool truncated = false;
  bool have_path = false;
  std::string path;
  bool options_done = false;
  for (const auto& arg : args) {
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--truncated") {
      truncated = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return fail("vision: unknown option '" + arg +
                  "' (usage: quenlo vision [--truncated] [FILE])");
    } else if (have_path) {
      return fail("vision: more than one FILE given (usage: quenlo vision [--truncated] [FILE])");
    } else {
      path = arg;
      have_path = true;
    }
  }

  std::string input;
  std::string error;
  if (!read_input(path, input, error)) return fail(error);
  // The result is written as JSON, which holds only valid UTF-8; refuse other input up front
  // rather than print half a document.
  if (!text::is_valid_utf8(input)) return fail("input is not valid UTF-8");

  parsing::VisionResult result = truncated ? parsing::parse_truncated_vision_generation(input)
                                           : parsing::parse_vision_generation(input);
  if (!result.ok()) return fail(result.error->to_string());
  std::string out = parsing::to_json(*result.generation).dump(2);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write standard output");
}

const bool registered = register_command({
    "vision",
    "vision [--truncated] [FILE]",
    "parse a vision generation (FILE or standard input) and print it as JSON",
    run_vision,
});

} // namespace

} // namespace quenlo::cli
