// The parameters of the built-in filters and tests, as Jinja2 declares them, and the check that
// a call's arguments bind to them. Jinja2's filters are Python functions, so a keyword they do not
// take, one argument too many or a required one missing is a TypeError there; the built-ins here
// read their arguments by position or name and would otherwise ignore what does not bind.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

struct Signature {
  static constexpr std::size_t MAX_PARAMS = 6;

  std::string_view name;
  std::array<std::string_view, MAX_PARAMS> params{}; // after the value, in order
  std::uint8_t count = 0;                            // parameters declared
  std::uint8_t required = 0;                         // leading parameters without a default
  bool open = false;                                 // takes *args and **kwargs: every call binds

  // `spec` lists the parameters separated by blanks; a trailing '=' marks one with a default,
  // and "*" alone a function that takes anything (map, select, format).
  constexpr Signature(std::string_view name_, std::string_view spec) : name(name_) {
    if (spec == "*") {
      open = true;
      return;
    }
    std::size_t i = 0;
    while (i < spec.size()) {
      std::size_t end = spec.find(' ', i);
      if (end == std::string_view::npos) end = spec.size();
      std::string_view word = spec.substr(i, end - i);
      const bool has_default = word.back() == '=';
      if (has_default) word.remove_suffix(1);
      params[count++] = word;
      if (!has_default) required = count;
      i = end + 1;
    }
  }
};

// The signature of the built-in filter or test `name`; null when there is no such built-in.
const Signature* filter_signature(std::string_view name);
const Signature* test_signature(std::string_view name);

// Fails with a TypeError-like message naming the `kind` ("filter", "test") when `args` do not bind
// to `signature`.
void check_arguments(std::string_view kind, const Signature& signature, const CallArgs& args);

} // namespace quenlo::jinja
