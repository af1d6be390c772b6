// `quenlo vision`: parses a vision generation and prints the result as JSON.
#include <string>

#include "cli/command.h"
#include "parsing/vision.h"
#include "text/utf8.h"

namespace quenlo::cli {

namespace {

int run_vision(const Args& args) {
  const auto path = args.positional("FILE");
  std::string input = read_input(path);
  // The result is written as JSON, which holds only valid UTF-8; refuse other input up front
  // rather than print half a document.
  if (!text::is_valid_utf8(input)) throw InputError(input_name(path) + ": not valid UTF-8");

  parsing::VisionResult result = args.has("truncated")
                                     ? parsing::parse_truncated_vision_generation(input)
                                     : parsing::parse_vision_generation(input);
  if (!result.ok()) throw InputError(input_name(path) + ": " + result.error->to_string());
  std::string out = parsing::to_json(*result.generation).dump(2);
  out.push_back('\n');
  write_output(out);
  return 0;
}

const bool registered = register_command({
    .name = "vision",
    .summary = "parse a vision generation and print it as JSON",
    .details = "The generation interleaves text with blocks opened by [visual_element] and "
               "closed by [/visual_element]; the result lists them in order as text and element "
               "segments.",
    .flags = {{"truncated", "",
               "the generation may have been cut off: complete an element that was never closed "
               "and mark it truncated instead of failing"}},
    .positionals = {{"FILE", "the generation; standard input when missing or \"-\""}},
    .run = run_vision,
});

} // namespace
} // namespace quenlo::cli
