// Render state: variable scopes, counters, loop bookkeeping and the limits.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "liquid/ast.h"
#include "liquid/liquid.h"

namespace quenlo::liquid {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V> using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Context {
  const Json& globals;
  const Limits& limits;
  NameMap<Value> assigns;
  NameMap<std::int64_t> counters;
  std::vector<std::pair<std::string_view, Value>> locals; // loop variables, innermost last
  NameMap<std::int64_t> cycles;
  NameMap<std::int64_t> offsets; // where `offset: continue` resumes
  std::string last_ifchanged;
  bool has_ifchanged = false;
  const LoopState* loop = nullptr;
  enum class Interrupt { None, Break, Continue } interrupt = Interrupt::None;
  std::size_t iterations = 0;
  std::size_t written = 0;

  Context(const Json& g, const Limits& l) : globals(g), limits(l) {}

  Value lookup(std::string_view name) const;
  void check_output(std::size_t added) {
    written += added;
    if (written > limits.max_output_bytes)
      throw RenderError("output exceeds the limit of " + std::to_string(limits.max_output_bytes) +
                        " bytes");
  }
  std::size_t work = 0;
  // Filters report the bytes and items they walk, so that a loop of filter calls over a large
  // value ends with an error instead of running for hours.
  void count_work(std::size_t n) {
    work += n;
    if (work > limits.max_filter_work)
      throw RenderError("filters exceed the limit of " + std::to_string(limits.max_filter_work) +
                        " bytes and items processed");
  }
  void count_iteration() {
    if (++iterations > limits.max_loop_iterations)
      throw RenderError("loops exceed the limit of " + std::to_string(limits.max_loop_iterations) +
                        " iterations");
  }
};

} // namespace quenlo::liquid
