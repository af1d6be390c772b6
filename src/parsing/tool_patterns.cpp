// The scanner of the fixed tool-call patterns and the patterns themselves.
#include "parsing/tool_patterns.h"

#include <cstring>

#include "text/whitespace.h"

namespace quenlo::parsing {

// The anchor is the first byte of the first element's text. That requires the first element to be
// a literal with non-empty text, which holds for every pattern defined below.
ToolPattern::ToolPattern(bool leading_spaces, std::initializer_list<Element> elements)
    : leading_spaces_(leading_spaces), anchor_(elements.begin()->text[0]), elements_(elements) {}

// Walks the elements in order starting at pos. It returns Fail, Partial when the text ends before
// the pattern can be decided, or Full with match.end set. Only an Attributes element sets the
// capture.
ToolPattern::Outcome ToolPattern::match_at(std::string_view text, std::size_t pos,
                                           Match& match) const {
  const std::size_t n = text.size();
  std::size_t i = pos;
  for (std::size_t e = 0; e < elements_.size(); ++e) {
    const Element& el = elements_[e];
    switch (el.op) {
    case Op::Literal:
    case Op::OptionalLiteral: {
      // Compares only the bytes that are available. If the text ends with "\"tool" while the
      // literal is "\"tool_call", the 5 bytes compare equal and avail is less than len, so the
      // result is Partial. When i equals n, cmp is 0 and the literal also gives Partial.
      const std::size_t avail = n - i;
      const std::size_t len = el.text.size();
      const std::size_t cmp = std::min(avail, len);
      if (std::memcmp(text.data() + i, el.text.data(), cmp) != 0) {
        // An optional literal that does not match is skipped; the next element starts with a
        // different byte, so there is nothing to try twice.
        if (el.op == Op::OptionalLiteral) break;
        return Outcome::Fail;
      }
      if (avail < len) return Outcome::Partial;
      i += len;
      break;
    }
    // Counts whitespace characters rather than bytes, since each step skips one character that may
    // span several bytes. So min is a character count.
    case Op::Spaces: {
      std::size_t count = 0;
      while (i < n) {
        std::size_t w = text::white_space_length_at(text, i);
        if (w == 0) break;
        i += w;
        ++count;
      }
      if (i == n) {
        // A run at the very end of the pattern matches what is there; anywhere else the text
        // ended before the pattern could be decided.
        if (e + 1 == elements_.size() && count >= el.min) {
          match.end = i;
          return Outcome::Full;
        }
        return Outcome::Partial;
      }
      // For example, "<xelt:tool_call>" fails here, because a run with min 1 sees '>' without any
      // whitespace before it.
      if (count < el.min) return Outcome::Fail;
      break;
    }
    // Captures everything from i up to the first '>', which may be empty and excludes the '>'
    // itself. If no '>' has arrived yet, the result is Partial.
    case Op::Attributes: {
      std::size_t g = text.find('>', i);
      if (g == std::string_view::npos) return Outcome::Partial;
      match.capture_start = i;
      match.capture_end = g;
      i = g + 1;
      break;
    }
    }
  }
  // This is one past the last byte consumed. match.start is filled in by search.
  match.end = i;
  return Outcome::Full;
}

// Tries each occurrence of the anchor from `from` onward and returns at the first Full match. The
// undecided offset is the lowest start of any Partial or Full result, and text before it cannot
// begin a match.
ToolPattern::SearchResult ToolPattern::search(std::string_view text, std::size_t from) const {
  SearchResult result;
  result.undecided = text.size();
  // With a leading \s*, a match starts at the beginning of the whitespace run before its anchor.
  auto run_start = [&](std::size_t at) {
    while (at > from) {
      std::size_t w = text::white_space_length_before(text, at);
      if (w == 0 || at - w < from) break;
      at -= w;
    }
    return at;
  };
  std::size_t pos = from;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, anchor_, text.size() - pos);
    if (hit == nullptr) break;
    const auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    Match match;
    Outcome outcome = match_at(text, q, match);
    // A Partial result lowers the undecided offset but does not end the search, so a later anchor
    // can still give a Full match.
    if (outcome != Outcome::Fail) {
      const std::size_t start = leading_spaces_ ? run_start(q) : q;
      result.undecided = std::min(result.undecided, start);
      if (outcome == Outcome::Full) {
        match.start = start;
        result.match = match;
        return result;
      }
    }
    pos = q + 1;
  }
  // Whitespace at the very end may be the leading run of a match that is still to come. For
  // example, for "abc  " the undecided offset becomes 3.
  if (leading_spaces_) result.undecided = std::min(result.undecided, run_start(text.size()));
  return result;
}

// base is the absolute offset of text in the stream. The state restarts when it is not yet valid,
// when base has moved before from_, or when the text ends earlier than last time. Otherwise the
// search resumes at the previous undecided offset, so decided bytes are not scanned again.
std::optional<ToolPattern::Match> PatternCursor::find(const ToolPattern& pattern,
                                                      std::string_view text, std::uint64_t base) {
  const std::uint64_t end = base + text.size();
  if (!valid_ || base < from_ || end < end_) {
    valid_ = true;
    from_ = base;
    resume_ = base;
  }
  end_ = end;
  ToolPattern::SearchResult result =
      pattern.search(text, resume_offset(resume_, base, text.size()));
  // On a Full match the undecided offset is at most the match start, so repeating the call finds
  // the same match again.
  resume_ = base + result.undecided;
  return result.match;
}

namespace {

using Op = ToolPattern::Op;

} // namespace

// Matches both "\"tool_call_id\": \"" and "\"tool_call\": \"". In the second case the optional
// "_id" is skipped, and the next literal matches at the quote.
const ToolPattern& TOOL_CALL_ID_REGEX() {
  static const ToolPattern pattern(false, {{Op::Literal, "\"tool_call"},
                                           {Op::OptionalLiteral, "_id"},
                                           {Op::Literal, "\":"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "\""}});
  return pattern;
}

// Ends just past the opening quote, so the name begins at match.end.
const ToolPattern& TOOL_NAME_REGEX() {
  static const ToolPattern pattern(
      false, {{Op::Literal, "\"tool_name\":"}, {Op::Spaces, {}, 0}, {Op::Literal, "\""}});
  return pattern;
}

// Requires the object to have a first quoted key, and ends just past that key's opening quote. The
// raw variant below ends with a space run, so text that stops right after the colon already counts
// as a Full match.
const ToolPattern& PARAM_REGEX() {
  static const ToolPattern pattern(false, {{Op::Literal, "\"parameters\":"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "{"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "\""}});
  return pattern;
}

const ToolPattern& RAW_PARAM_REGEX() {
  static const ToolPattern pattern(false, {{Op::Literal, "\"parameters\":"}, {Op::Spaces, {}, 0}});
  return pattern;
}

// Because leading spaces are on, match.start is the start of the whitespace before the ':'.
const ToolPattern& PARAM_NAME_REGEX() {
  static const ToolPattern pattern(true, {{Op::Literal, ":"}, {Op::Spaces, {}, 0}});
  return pattern;
}

// At least one whitespace character must follow the tag name, and the attributes up to '>' are
// captured.
const ToolPattern& TOOL_CALL_OPEN_RE() {
  static const ToolPattern pattern(true, {{Op::Literal, "<"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, "xelt:tool_call"},
                                          {Op::Spaces, {}, 1},
                                          {Op::Attributes, {}, 0}});
  return pattern;
}

const ToolPattern& TOOL_CALL_CLOSE_RE() {
  static const ToolPattern pattern(true, {{Op::Literal, "</"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, "xelt:tool_call"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, ">"}});
  return pattern;
}

const ToolPattern& VALUE_OPEN_RE() {
  static const ToolPattern pattern(true, {{Op::Literal, "<"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, "xelt:value"},
                                          {Op::Spaces, {}, 1},
                                          {Op::Attributes, {}, 0}});
  return pattern;
}

const ToolPattern& VALUE_CLOSE_RE() {
  static const ToolPattern pattern(true, {{Op::Literal, "</"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, "xelt:value"},
                                          {Op::Spaces, {}, 0},
                                          {Op::Literal, ">"}});
  return pattern;
}

// Uses the same elements as VALUE_CLOSE_RE but without leading spaces, so the match starts at '<'
// and any whitespace before it stays outside the match.
const ToolPattern& VALUE_CLOSE_IN_LEAF_RE() {
  static const ToolPattern pattern(false, {{Op::Literal, "</"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "xelt:value"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, ">"}});
  return pattern;
}

} // namespace quenlo::parsing
