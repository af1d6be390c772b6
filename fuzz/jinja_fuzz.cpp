// libFuzzer target: parse and render arbitrary templates against a fixed context, in both the
// library's environment and the sandboxed one. Every input must render or return an error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "templating/hf_env.h"
#include "templating/jinja_env.h"

namespace {

const quenlo::json::Json& context() {
  static const quenlo::json::Json vars = quenlo::json::Json::parse(R"({
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "héllo \u0001 <b>", "extra": [1, 2.5, null, true]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "function": {"name": "f", "arguments": {"x": 1, "y": "z"}}}]}
    ],
    "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "n": 3, "f": 0.5, "s": "a,b c",
    "empty": [], "obj": {}
  })");
  return vars;
}

void run(bool hf, std::string_view source) {
  using namespace quenlo::templating;
  auto env =
      hf ? get_hf_jinja_env(CHAT_TEMPLATE_NAME, source) : get_jinja_env(CHAT_TEMPLATE_NAME, source);
  if (auto* e = std::get_if<JinjaEnv>(&env)) {
    auto r = (*e)->render(CHAT_TEMPLATE_NAME, context());
    if (!r.ok() && r.error().message.empty()) __builtin_trap();
  } else if (std::get<quenlo::jinja::Error>(env).message.empty()) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the environment so both share one corpus.
  std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  run((data[0] & 1) != 0, source);
  return 0;
}
