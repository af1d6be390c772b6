// Tool-call parsing of formats 3 and 4 (a JSON list of call objects), and what the tool-call
// parsers share: the step result, the resumable step loop and the tool-call events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/tool_patterns.h"
#include "parsing/types.h"
#include "json/validity.h"

namespace quenlo::parsing {

// What one parser step did: it consumed `consumed` leading bytes and, when `more` is set, the
// parser continues with the rest of the text; otherwise it waits for more tokens.
struct ParseStep {
  std::size_t consumed = 0;
  bool more = false;
};

// The loop every tool-call parser runs: `step(rest, base)` handles the front of `rest`, which
// starts at absolute stream position `base`, until a step waits or the text is used up. Returns
// how many leading bytes of `text` were consumed.
template <class Step>
std::size_t run_steps(std::string_view text, std::uint64_t base, Step&& step) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const ParseStep result = step(text.substr(pos), base + pos);
    pos += result.consumed;
    if (!result.more) break;
  }
  return pos;
}

// Where the format-3/4 parser stands in the call list. The numbers are the ones of the parser's
// documentation.
enum class ActionState : std::uint8_t {
  BeforeCall = 0,     // before the first call: looking for the id (or the name)
  InId = 1,           // inside the id string
  AfterId = 2,        // looking for the name
  InName = 3,         // inside the name string
  AfterName = 4,      // looking for the parameters object
  InParamName = 5,    // inside a parameter name
  InParamValue = 6,   // reading a parameter value (see `ValueState`)
  BetweenCalls = 7,   // after a call: looking for the next one
  AfterParamName = 8, // looking for the ":" after a parameter name
  AfterValue = 9,     // looking for the quote that opens the next parameter name
  RawParams = 10,     // streaming the whole parameters object (raw mode)
};

// The phase of one parameter value.
enum class ValueState : std::uint8_t {
  Beginning = 0, // before the value's first byte
  Complex = 1,   // a string, list or object: ends where the JSON value is complete
  Basic = 2,     // a number, literal or anything else: ends before "," or "}"
  End = 3,       // after the value: the "," or "}" that follows it
};

// State of the format-3/4 parser.
struct FilterAction {
  std::string param_name;
  // The value read so far (a complex parameter value, or the whole raw parameters object), kept
  // as the validity scanner's state: that is all the completeness test needs of it.
  json::ValidityScanner raw_param_buffer;
  std::size_t tool_index = 0; // never reset: later action blocks continue the count
  bool trim_value_start = false;
  ValueState value_state = ValueState::Beginning;
  ActionState state = ActionState::BeforeCall;
  // Raw mode drops the list's indentation from every line of the parameters object; a line cut
  // across tokens is still one line.
  std::size_t raw_indent_stripped = 0;
  bool raw_line_has_content = false;

  // Search positions kept across tokens while text waits.
  PatternCursor id_find;
  PatternCursor name_find;
  PatternCursor param_find;
  PatternCursor param_name_find;
  // Absolute: no closing quote before it (an unescaped one inside strings, any after a value).
  std::uint64_t quote_scan_from = 0;
  std::uint64_t brace_scan_from = 0; // absolute: no "}" before it (after the name)
};

// Appends a tool-call event (empty text, only `tool_call` filled, with this index) and returns its
// fragment for the caller to fill. The reference lasts until the next event is appended.
FilterToolCallDelta& add_tool_call_event(std::vector<FilterOutput>& out, std::size_t index);

// Zero or one event with the id or the name.
void send_tool_call_id_chunk(std::size_t index, bool stream_tool_actions, std::string_view text,
                             std::vector<FilterOutput>& out);
void send_tool_name_chunk(std::size_t index, bool stream_tool_actions, std::string_view text,
                          std::vector<FilterOutput>& out);

// Position of the first '"' not escaped by an odd run of backslashes, searching from `from`
// (which must not be inside a backslash run); npos when there is none.
std::size_t find_unescaped_quote(std::string_view text, std::size_t from = 0);

} // namespace quenlo::parsing
