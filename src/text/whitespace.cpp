// White_Space scanning. Every White_Space character above ASCII starts with C2, E1, E2 or E3, so
// the scans look at one byte before decoding anything.
#include "text/whitespace.h"

#include "text/utf8.h"

namespace quenlo::text {

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  std::size_t len = valid_sequence_length(text, pos);
  if (len == 0) return 0;
  std::size_t decoded_len = 0;
  return is_white_space(decode_at(text, pos, decoded_len)) ? len : 0;
}

std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return (last == 0x20 || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  // Non-ASCII White_Space characters are two or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    if (!is_continuation_byte(static_cast<unsigned char>(text[start]))) {
      return white_space_length_at(text, start) == len ? len : 0;
    }
  }
  return 0;
}

namespace {

// The ASCII White_Space bytes: space and tab to carriage return.
constexpr bool is_ascii_white_space(unsigned char b) {
  return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

} // namespace

// ASCII bytes, nearly all the bytes that end a text, are decided without a call.
std::size_t leading_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++i;
      continue;
    }
    std::size_t len = white_space_length_at(text, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    std::size_t len = white_space_length_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.size() - end;
}

} // namespace quenlo::text
