// Template texts of the enumerations and the default Liquid templates of the configurations.
#include "request/types.h"

#include <cstdlib>

#include "templating/builtin_templates.h"

namespace quenlo::request {

std::string_view template_text(Role value) {
  static constexpr std::array<std::string_view, 5> TEXTS{"UNKNOWN", "SYSTEM", "USER", "CHATBOT",
                                                         "TOOL"};
  return TEXTS[static_cast<std::size_t>(value)];
}

std::string_view template_text(ContentType value) {
  static constexpr std::array<std::string_view, 6> TEXTS{"unknown", "text",     "thinking",
                                                         "image",   "document", "multipart"};
  return TEXTS[static_cast<std::size_t>(value)];
}

std::string_view template_text(CitationQuality value) {
  static constexpr std::array<std::string_view, 3> TEXTS{"UNKNOWN", "OFF", "ON"};
  return TEXTS[static_cast<std::size_t>(value)];
}

std::string_view template_text(SafetyMode value) {
  static constexpr std::array<std::string_view, 4> TEXTS{"UNKNOWN", "NONE", "STRICT", "CONTEXTUAL"};
  return TEXTS[static_cast<std::size_t>(value)];
}

std::string_view template_text(Grounding value) {
  static constexpr std::array<std::string_view, 3> TEXTS{"UNKNOWN", "ENABLED", "DISABLED"};
  return TEXTS[static_cast<std::size_t>(value)];
}

namespace {

// The embedded file itself: the build places the embedded templates in this layer, below the
// template table of the templating layer, which these defaults cannot call up to.
std::string embedded_template(std::string_view file) {
  for (std::size_t i = 0; i < templating::detail::EMBEDDED_TEMPLATE_COUNT; ++i) {
    const auto& entry = templating::detail::EMBEDDED_TEMPLATES[i];
    if (entry.name == file) return std::string(entry.text);
  }
  // The build embeds every template file; a missing one is a broken build, not an input.
  std::abort();
}

} // namespace

std::string RenderVrl3Options::default_liquid_template() {
  return embedded_template("vrl3.liquid");
}

std::string RenderVrl4Options::default_liquid_template() {
  return embedded_template("vrl4.liquid");
}

} // namespace quenlo::request
