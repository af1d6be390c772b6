// The fixed patterns that the tool-call parsers search for, and the scanner that matches them.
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace quenlo::parsing {

// Offset in a text of `size` bytes starting at absolute position `base` from which a scan resumes,
// given that nothing before absolute position `resume` needs another look (clamped to the text).
inline std::size_t resume_offset(std::uint64_t resume, std::uint64_t base, std::size_t size) {
  if (resume <= base) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(resume - base, size));
}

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

} // namespace quenlo::parsing
