// UTF-8 primitives: validity, character boundaries, lossy decoding and scalar-value counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// True for bytes that continue a multi-byte sequence (10xxxxxx).
constexpr bool is_continuation_byte(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there do not form a
// complete, well-formed UTF-8 character (invalid, overlong, surrogate, above U+10FFFF, or cut off).
std::size_t valid_sequence_length(std::string_view text, std::size_t pos);

// Length of the longest prefix of `text` that is valid UTF-8 (it ends on a character boundary).
std::size_t valid_prefix_length(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return valid_prefix_length(text) == text.size();
}

// Number of bytes at the end of `text` that form the proper beginning of a well-formed character
// (a lead byte followed by fewer continuation bytes than it needs, none of them ruled out by the
// second-byte constraints). 0 when the text ends on a boundary or with bytes no later byte can fix.
std::size_t incomplete_tail_length(std::string_view text);

// Appends `text` to `out` with every maximal invalid subpart replaced by U+FFFD (the substitution
// practice of the Unicode standard, which is also what Python's "replace" error handler does).
void append_lossy(std::string& out, std::string_view text);

inline std::string decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy(out, text);
  return out;
}

// Number of Unicode scalar values in valid UTF-8 text (bytes that are not continuation bytes).
std::size_t count_scalars(std::string_view text);

// Decodes the character at `pos` of valid UTF-8 text and stores its length in `len`.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

} // namespace quenlo::text
