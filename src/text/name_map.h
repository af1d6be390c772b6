// A map keyed by names that is searched with a string_view, without building a std::string per
// lookup (the name tables of both template engines).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlo::text {

// Whether two names (keys, identifiers: short texts) are equal: the same view, or the same bytes
// compared by a few overlapping word loads, where a call to memcmp would cost more than the
// comparison.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data()) return true;
  const char* p = a.data();
  const char* q = b.data();
  auto load4 = [](const char* s) {
    std::uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  auto load8 = [](const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  if (n < 4) return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
  if (n <= 8) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  if (n <= 16) return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
  return std::memcmp(p, q, n) == 0;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T> using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

} // namespace quenlo::text
