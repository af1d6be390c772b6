// State of the nested format-5 tool-call parser: typed value elements that nest as dicts and lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parsing/action_filter.h"

namespace quenlo::parsing {

struct XeltNestedContainer {
  enum class Kind : std::uint8_t { Arguments, Dict, List };
  Kind kind = Kind::Arguments;
  // Arguments: the first argument has been written. Dict and List: no entry has been written yet.
  bool flag = false;
};

struct FilterXeltNestedAction {
  std::vector<XeltNestedContainer>
      containers;                    // open containers of the current call, innermost last
  std::string nested_param_name;     // top-level value being streamed (processed mode)
  std::size_t nested_tool_index = 0; // never reset: later blocks continue the count
  // 0 in a json leaf, 1 in a raw (string) leaf, 2 outside a call, 3 between arguments,
  // 4 inside a dict or list.
  std::uint8_t nested_state = 2;
  bool leaf_has_content = false;

  // Search positions kept across tokens while text waits.
  PatternCursor call_open_find;
  PatternCursor call_close_find;
  PatternCursor value_open_find;
  PatternCursor value_close_find;
};

} // namespace quenlo::parsing
