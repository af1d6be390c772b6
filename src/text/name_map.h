// A map keyed by names that is searched with a string_view, without building a std::string per
// lookup (the name tables of both template engines).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlo::text {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T> using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

} // namespace quenlo::text
