// The character references Python's html.unescape knows (generated: html_entities_table.cpp).
#pragma once

#include <string_view>

namespace quenlo::jinja {

struct NamedEntity {
  std::string_view name; // as written after '&', with its ';' where the reference has one
  std::string_view text; // UTF-8
};
// Sorted by name.
extern const NamedEntity NAMED_ENTITIES[2231];

// Numeric references that HTML maps to other characters (Windows-1252 for 0x80-0x9F).
struct CharrefReplacement {
  char32_t code;
  std::string_view text;
};
extern const CharrefReplacement INVALID_CHARREFS[34];

// Numeric references to these code points are dropped. Sorted.
extern const char32_t DROPPED_CODEPOINTS[126];

} // namespace quenlo::jinja
