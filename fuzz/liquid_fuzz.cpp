// libFuzzer target for the Liquid engine: parses and renders arbitrary template text with a fixed
// context. Every input must either render or return an error with a message; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "liquid/liquid.h"
#include "json/json.h"

namespace {

const quenlo::json::Json& context() {
  static const quenlo::json::Json ctx = quenlo::json::Json::parse(R"({
    "messages": [
      {"role": "User", "content": [{"type": "text", "text": "hi <b>there</b>"}]},
      {"role": "Chatbot", "content": [{"type": "thinking", "thinking": "hm"},
                                      {"type": "text", "text": "hello"}],
       "tool_calls": [{"id": "0", "name": "search", "arguments": {"q": "x", "n": 3}}]}],
    "documents": [{"title": "a", "n": 1.5}, {"title": null}],
    "s": "Hello, World", "n": 42, "f": -2.5, "big": 9223372036854775807, "t": true,
    "z": null, "e": [], "h": {}, "nested": [[1, [2, [3, "x"]]], {"k": [null, false]}]
  })");
  return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlo::liquid::Limits limits;
  limits.max_depth = 50;
  limits.max_output_bytes = 1 << 20;
  limits.max_loop_iterations = 20000;
  limits.max_filter_work = 4 << 20;
  std::string source(reinterpret_cast<const char*>(data), size);
  auto parsed = quenlo::liquid::Template::parse("fuzz", source, limits);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  auto rendered = parsed.value().render(context(), limits);
  if (!rendered && rendered.error().message.empty()) std::abort();
  if (rendered && rendered.value().size() > limits.max_output_bytes) std::abort();
  return 0;
}
