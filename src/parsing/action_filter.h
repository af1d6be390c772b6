// Tool-call parsing of formats 3 and 4 (a JSON list of call objects), and the fixed patterns that
// all the tool-call parsers search for.
//
// The patterns are literal text, optional literals, runs of Unicode whitespace (\s* and \s+) and an
// attribute run ([^>]*) closed by ">". Each element after a run starts with a character the run
// cannot take, so matching never backtracks: a search is a scan for the pattern's anchor byte and a
// straight match from there. Leftmost-first semantics as a regular-expression search would give:
// the earliest start wins, a leading \s* starts the match at the beginning of the whitespace run
// before the anchor, and runs are greedy.
//
// Text a parser is waiting on stays pending and is searched again with the next token. A
// `PatternCursor` remembers, by absolute stream position, the earliest place where a match may
// still be forming, so the next search starts there instead of at the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/types.h"
#include "json/validity.h"

namespace quenlo::parsing {

class ToolPattern {
public:
  enum class Op : std::uint8_t {
    Literal,         // the text, exactly
    OptionalLiteral, // the text or nothing: (text)?
    Spaces,          // \s* (min 0) or \s+ (min 1)
    Attributes,      // ([^>]*)> with the run as the capture
  };
  struct Element {
    Op op;
    std::string_view text; // Literal and OptionalLiteral
    std::size_t min = 0;   // Spaces
  };
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t capture_start = 0; // the attribute run, when the pattern has one
    std::size_t capture_end = 0;
  };
  struct SearchResult {
    std::optional<Match> match;
    // Earliest position at or after `from` where a match may still form once more text arrives;
    // the text size when there is none. Every position before it can never start a match.
    std::size_t undecided = 0;
  };

  // `leading_spaces`: the pattern starts with \s*. The first element must be a Literal.
  ToolPattern(bool leading_spaces, std::initializer_list<Element> elements);

  // Leftmost match starting at or after `from`.
  SearchResult search(std::string_view text, std::size_t from = 0) const;

private:
  enum class Outcome : std::uint8_t { Fail, Partial, Full };
  Outcome match_at(std::string_view text, std::size_t pos, Match& match) const;

  bool leading_spaces_;
  char anchor_;
  std::vector<Element> elements_;
};

// A pattern search over text that grows at its end between calls (see the file comment).
class PatternCursor {
public:
  std::optional<ToolPattern::Match> find(const ToolPattern& pattern, std::string_view text,
                                         std::uint64_t base);
  void reset() { valid_ = false; }

private:
  bool valid_ = false;
  std::uint64_t from_ = 0;   // start of the text the cursor was last used on
  std::uint64_t end_ = 0;    // its end
  std::uint64_t resume_ = 0; // no match can start in [from_, resume_)
};

// The patterns, built once at first use (thread-safe) and shared by all filters.
const ToolPattern& TOOL_CALL_ID_REGEX();     // "tool_call(_id)?":\s*"
const ToolPattern& TOOL_NAME_REGEX();        // "tool_name":\s*"
const ToolPattern& PARAM_REGEX();            // "parameters":\s*\{\s*"
const ToolPattern& RAW_PARAM_REGEX();        // "parameters":\s*
const ToolPattern& PARAM_NAME_REGEX();       // \s*:\s*
const ToolPattern& TOOL_CALL_OPEN_RE();      // \s*<\s*xelt:tool_call\s+([^>]*)>
const ToolPattern& TOOL_CALL_CLOSE_RE();     // \s*</\s*xelt:tool_call\s*>
const ToolPattern& VALUE_OPEN_RE();          // \s*<\s*xelt:value\s+([^>]*)>
const ToolPattern& VALUE_CLOSE_RE();         // \s*</\s*xelt:value\s*>
const ToolPattern& VALUE_CLOSE_IN_LEAF_RE(); // </\s*xelt:value\s*>

// What one parser step did: it consumed `consumed` leading bytes and, when `more` is set, the
// parser continues with the rest of the text; otherwise it waits for more tokens.
struct ParseStep {
  std::size_t consumed = 0;
  bool more = false;
};

// State of the format-3/4 parser.
struct FilterAction {
  std::string param_name;
  // The value read so far (a complex parameter value, or the whole raw parameters object), kept
  // as the validity scanner's state: that is all the completeness test needs of it.
  json::ValidityScanner raw_param_buffer;
  std::size_t tool_index = 0; // never reset: later action blocks continue the count
  bool trim_value_start = false;
  std::uint8_t value_state = 0; // 0 beginning, 1 complex, 2 basic, 3 end
  std::uint8_t state = 0;

  // Search positions kept across tokens while text waits.
  PatternCursor id_find;
  PatternCursor name_find;
  PatternCursor param_find;
  PatternCursor param_name_find;
  // Absolute: no closing quote before it (an unescaped one in states 1, 3 and 5, any in state 9).
  std::uint64_t quote_scan_from = 0;
  std::uint64_t brace_scan_from = 0; // absolute: no "}" before it (state 4)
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
