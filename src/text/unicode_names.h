// Unicode character names, looked up as Python's `\N{...}` escape does: character names and
// name aliases in any ASCII case, the algorithmic CJK UNIFIED IDEOGRAPH-XXXX and HANGUL SYLLABLE
// names exactly as written. Named sequences are not characters and are not found.
#pragma once

#include <optional>
#include <string_view>

namespace quenlo::text {

std::optional<char32_t> lookup_unicode_name(std::string_view name);

} // namespace quenlo::text
