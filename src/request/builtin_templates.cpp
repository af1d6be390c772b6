// The table of built-in templates over the files the build embeds.
#include "request/builtin_templates.h"

#include <array>
#include <cstdlib>

namespace quenlo::request {
namespace {

constexpr std::array<BuiltinTemplateInfo, 11> TEMPLATES = {{
    {BuiltinTemplate::Vrl3Liquid, "vrl3-liquid", "vrl3.liquid"},
    {BuiltinTemplate::Vrl3V1, "vrl3-v1", "vrl3-v1.jinja"},
    {BuiltinTemplate::Vrl3V2, "vrl3-v2", "vrl3-v2.jinja"},
    {BuiltinTemplate::Vrl3V3, "vrl3-v3", "vrl3-v3.jinja"},
    {BuiltinTemplate::Vrl4Liquid, "vrl4-liquid", "vrl4.liquid"},
    {BuiltinTemplate::Vrl4V1, "vrl4-v1", "vrl4-v1.jinja"},
    {BuiltinTemplate::Vrl4V2, "vrl4-v2", "vrl4-v2.jinja"},
    {BuiltinTemplate::Vrl4Hf, "vrl4-hf", "vrl4-hf.jinja"},
    {BuiltinTemplate::Vrl5, "vrl5", "vrl5.jinja"},
    {BuiltinTemplate::Vrl5Strict, "vrl5-strict", "vrl5-strict.jinja"},
    {BuiltinTemplate::Vrl5NoEscape, "vrl5-no-escape", "vrl5-no-escape.jinja"},
}};

} // namespace

std::span<const BuiltinTemplateInfo> builtin_templates() {
  return TEMPLATES;
}

std::string_view builtin_template(BuiltinTemplate which) {
  const std::string_view file = TEMPLATES[static_cast<std::size_t>(which)].file;
  for (std::size_t i = 0; i < detail::EMBEDDED_TEMPLATE_COUNT; ++i) {
    if (detail::EMBEDDED_TEMPLATES[i].name == file) return detail::EMBEDDED_TEMPLATES[i].text;
  }
  // The build embeds every file of the table; a missing one is a broken build, not an input.
  std::abort();
}

std::optional<BuiltinTemplate> find_builtin_template(std::string_view id) {
  for (const BuiltinTemplateInfo& t : TEMPLATES) {
    if (t.id == id) return t.which;
  }
  return std::nullopt;
}

} // namespace quenlo::request
