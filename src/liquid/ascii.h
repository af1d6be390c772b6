// ASCII whitespace and case helpers shared by the filters and the date reader.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::liquid {

// The whitespace the reference strips and splits on: ASCII only, never non-ASCII spaces.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view strip_left(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  return s;
}

inline std::string_view strip_right(std::string_view s) {
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

} // namespace quenlo::liquid
