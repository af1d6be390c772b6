// The templates the library carries. Each is an ordinary file under src/templating/templates/,
// embedded byte for byte at build time (cmake/embed.cmake), so it can be read, diffed and
// rendered by other engines as a template.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quenlo::request {

enum class BuiltinTemplate : unsigned char {
  Vrl3Liquid,
  Vrl3V1,
  Vrl3V2,
  Vrl3V3,
  Vrl4Liquid,
  Vrl4V1,
  Vrl4V2,
  Vrl4Hf,
  Vrl5,
  Vrl5Strict,
  Vrl5NoEscape,
};

struct BuiltinTemplateInfo {
  BuiltinTemplate which;
  // The name `quenlo templates` lists: the Jinja templates' template ids, and "vrl3-liquid" and
  // "vrl4-liquid" for the two Liquid ones.
  std::string_view id;
  // The file under src/templating/templates/.
  std::string_view file;
};

// Every built-in template, in the order of BuiltinTemplate.
std::span<const BuiltinTemplateInfo> builtin_templates();

// The text of one built-in template, exactly as its file holds it.
std::string_view builtin_template(BuiltinTemplate which);

// The template listed under `id` by builtin_templates(), if any. The renderers read their
// `template_id` through their own selectors, which accept only their format's ids.
std::optional<BuiltinTemplate> find_builtin_template(std::string_view id);

namespace detail {
// Written by the generated source: one entry per file of src/templating/templates/.
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};
extern const EmbeddedFile EMBEDDED_TEMPLATES[];
extern const std::size_t EMBEDDED_TEMPLATE_COUNT;
} // namespace detail

} // namespace quenlo::request
