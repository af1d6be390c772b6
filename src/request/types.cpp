// Template texts of the enumerations and the default Liquid templates of the configurations.
#include "request/types.h"

#include "request/builtin_templates.h"

namespace quenlo::request {

// The array is indexed by the enumerator's number, so its entries follow the order in which Role
// declares them, Unknown first, and its size equals the enumerator count; Role::User reaches a
// template as "USER".
std::string_view template_text(Role value) {
  static constexpr std::array<std::string_view, 5> TEXTS{"UNKNOWN", "SYSTEM", "USER", "CHATBOT",
                                                         "TOOL"};
  return TEXTS[static_cast<std::size_t>(value)];
}

// Unlike the other enumerations, content types reach templates in lower case, for example
// ContentType::Image as "image".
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

// This is called from the member initializer of template_, so every default-constructed options
// value holds its own copy of the built-in Liquid source.
std::string RenderVrl3Options::default_liquid_template() {
  return std::string(builtin_template(BuiltinTemplate::Vrl3Liquid));
}

std::string RenderVrl4Options::default_liquid_template() {
  return std::string(builtin_template(BuiltinTemplate::Vrl4Liquid));
}

} // namespace quenlo::request
