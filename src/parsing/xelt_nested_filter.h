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
  // An entry (an argument, a dict member or a list item) has been written into it, so the next
  // one is preceded by ", " (and the arguments object is already open).
  bool has_entries = false;
};

// Where the nested parser stands. The numbers are the ones of the parser's documentation.
enum class NestedState : std::uint8_t {
  JsonLeaf = 0,         // inside a json value element: its body is JSON text
  StringLeaf = 1,       // inside any other leaf value element: its body is a string
  OutsideCall = 2,      // looking for a call
  BetweenArguments = 3, // inside a call, between its top-level value elements
  InContainer = 4,      // inside a dict or list value, between its entries
};

struct FilterXeltNestedAction {
  std::vector<XeltNestedContainer>
      containers;                    // open containers of the current call, innermost last
  std::string nested_param_name;     // top-level value being streamed (processed mode)
  std::size_t nested_tool_index = 0; // never reset: later blocks continue the count
  NestedState nested_state = NestedState::OutsideCall;
  bool leaf_has_content = false;

  // Search positions kept across tokens while text waits.
  PatternCursor call_open_find;
  PatternCursor call_close_find;
  PatternCursor value_open_find;
  PatternCursor value_close_find;
};

} // namespace quenlo::parsing
