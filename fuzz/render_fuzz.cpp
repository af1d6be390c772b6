// Fuzzes the request path end to end: any bytes read as a JSON render configuration, prepared in
// both forms and rendered in formats 3, 4 and 5 (with whatever templates the input names or
// holds). Beyond "no crash, no sanitizer report", it checks that whatever preparation writes, the
// Jinja conversion accepts: every message of its own output is well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "request/reader.h"
#include "templating/prepare.h"
#include "templating/render.h"
#include "json/parse.h"

namespace {

using namespace quenlo;

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "render_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

template <class Options> void prepare_both_forms(const Options& o) {
  auto messages =
      templating::messages_to_template(o.messages, o.documents, o.escaped_special_tokens);
  if (!messages) return;
  for (bool xelt : {false, true}) {
    auto vars = templating::get_jinja_vars(messages.value(), o.available_tools, o.documents,
                                           o.escaped_special_tokens, xelt);
    if (!vars) fault("the Jinja conversion refused prepared messages", vars.error().to_string());
  }
  (void)templating::docs_to_template(o.documents, o.escaped_special_tokens);
  (void)templating::tools_to_template(o.available_tools);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const json::Json* value = std::get_if<json::Json>(&parsed);
  if (value == nullptr) return 0;

  auto vrl4 = request::read_render_vrl4_options(*value);
  if (auto* o = std::get_if<request::RenderVrl4Options>(&vrl4)) {
    prepare_both_forms(*o);
    (void)templating::render_vrl4(*o);
    (void)templating::render_vrl5(*o);
    request::RenderVrl4Options jinja = *o;
    jinja.use_jinja = !jinja.use_jinja;
    (void)templating::render_vrl4(jinja);
  }
  auto vrl3 = request::read_render_vrl3_options(*value);
  if (auto* o = std::get_if<request::RenderVrl3Options>(&vrl3)) {
    (void)templating::render_vrl3(*o);
    request::RenderVrl3Options jinja = *o;
    jinja.use_jinja = !jinja.use_jinja;
    (void)templating::render_vrl3(jinja);
  }
  return 0;
}
