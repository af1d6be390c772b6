// The Unicode White_Space property and trimming by it, on UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quenlo::text {

// True for the 25 code points with the White_Space property.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the White_Space character starting at `pos`, or 0 when there is none.
std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// Byte length of the White_Space character that ends at `end` (exclusive), or 0.
std::size_t white_space_length_before(std::string_view text, std::size_t end);

// Number of leading / trailing bytes of `text` that are White_Space characters.
std::size_t leading_white_space(std::string_view text);
std::size_t trailing_white_space(std::string_view text);

inline std::string_view trim_start(std::string_view text) {
  return text.substr(leading_white_space(text));
}
inline std::string_view trim_end(std::string_view text) {
  return text.substr(0, text.size() - trailing_white_space(text));
}
inline std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

} // namespace quenlo::text
