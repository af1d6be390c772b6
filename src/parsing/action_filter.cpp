// The format-3/4 tool-call parser (the JSON list of call objects) and the fixed-pattern scanners
// shared by all tool-call parsers. Parameter values are read in param_filter.cpp.
//
// The parser is a resumable state machine over the pending text: each step handles the front of
// the text, emits the events it completed and either continues with the rest or waits, leaving the
// rest pending for the next token. Ids, names and parameter names are emitted whole once their
// closing quote has arrived; parameter values and the raw parameters object stream as they come.
#include "parsing/action_filter.h"

#include <algorithm>
#include <cstring>

#include "parsing/filter.h"
#include "parsing/param_filter.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace quenlo::parsing {

// ---- fixed patterns ----------------------------------------------------------------------------

ToolPattern::ToolPattern(bool leading_spaces, std::initializer_list<Element> elements)
    : leading_spaces_(leading_spaces), anchor_(elements.begin()->text[0]), elements_(elements) {}

ToolPattern::Outcome ToolPattern::match_at(std::string_view text, std::size_t pos,
                                           Match& match) const {
  const std::size_t n = text.size();
  std::size_t i = pos;
  for (std::size_t e = 0; e < elements_.size(); ++e) {
    const Element& el = elements_[e];
    switch (el.op) {
    case Op::Literal:
    case Op::OptionalLiteral: {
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
      if (count < el.min) return Outcome::Fail;
      break;
    }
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
  match.end = i;
  return Outcome::Full;
}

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
  if (leading_spaces_) result.undecided = std::min(result.undecided, run_start(text.size()));
  return result;
}

std::optional<ToolPattern::Match> PatternCursor::find(const ToolPattern& pattern,
                                                      std::string_view text, std::uint64_t base) {
  const std::uint64_t end = base + text.size();
  if (!valid_ || base < from_ || end < end_) {
    valid_ = true;
    from_ = base;
    resume_ = base;
  }
  end_ = end;
  const std::size_t from =
      resume_ > base
          ? static_cast<std::size_t>(std::min<std::uint64_t>(resume_ - base, text.size()))
          : 0;
  ToolPattern::SearchResult result = pattern.search(text, from);
  resume_ = base + result.undecided;
  return result.match;
}

namespace {

using Op = ToolPattern::Op;

} // namespace

const ToolPattern& TOOL_CALL_ID_REGEX() {
  static const ToolPattern pattern(false, {{Op::Literal, "\"tool_call"},
                                           {Op::OptionalLiteral, "_id"},
                                           {Op::Literal, "\":"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "\""}});
  return pattern;
}

const ToolPattern& TOOL_NAME_REGEX() {
  static const ToolPattern pattern(
      false, {{Op::Literal, "\"tool_name\":"}, {Op::Spaces, {}, 0}, {Op::Literal, "\""}});
  return pattern;
}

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

const ToolPattern& PARAM_NAME_REGEX() {
  static const ToolPattern pattern(true, {{Op::Literal, ":"}, {Op::Spaces, {}, 0}});
  return pattern;
}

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

const ToolPattern& VALUE_CLOSE_IN_LEAF_RE() {
  static const ToolPattern pattern(false, {{Op::Literal, "</"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, "xelt:value"},
                                           {Op::Spaces, {}, 0},
                                           {Op::Literal, ">"}});
  return pattern;
}

// ---- events ------------------------------------------------------------------------------------

FilterToolCallDelta& add_tool_call_event(std::vector<FilterOutput>& out, std::size_t index) {
  FilterToolCallDelta& delta = out.emplace_back().tool_call.emplace();
  delta.index = index;
  return delta;
}

void send_tool_call_id_chunk(std::size_t index, bool stream_tool_actions, std::string_view text,
                             std::vector<FilterOutput>& out) {
  if (text.empty() || !stream_tool_actions) return;
  FilterToolCallDelta& event = add_tool_call_event(out, index);
  event.id.assign(text);
}

void send_tool_name_chunk(std::size_t index, bool stream_tool_actions, std::string_view text,
                          std::vector<FilterOutput>& out) {
  if (text.empty() || !stream_tool_actions) return;
  FilterToolCallDelta& event = add_tool_call_event(out, index);
  event.name.assign(text);
}

std::size_t find_unescaped_quote(std::string_view text, std::size_t from) {
  std::size_t backslashes = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && backslashes % 2 == 0) return i;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return std::string_view::npos;
}

// ---- the dispatcher row ------------------------------------------------------------------------

// A character cut at the end of the newest token is held back: no parser ever sees part of one.
std::size_t FilterImpl::handle_tool_action(std::string_view text, std::vector<FilterOutput>& out) {
  text.remove_suffix(text::incomplete_tail_length(text));
  return xelt_tool_calls ? parse_xelt_actions(text, out) : parse_actions(text, out);
}

// ---- the state machine -------------------------------------------------------------------------

ParseStep FilterImpl::handle_before_tool(std::string_view text, std::uint64_t base,
                                         bool expect_id) {
  std::optional<ToolPattern::Match> match =
      expect_id ? action.id_find.find(TOOL_CALL_ID_REGEX(), text, base)
                : action.name_find.find(TOOL_NAME_REGEX(), text, base);
  if (!match) return {};
  action.state = expect_id ? 1 : 3;
  action.trim_value_start = true;
  action.quote_scan_from = base + match->end;
  return {match->end, true};
}

std::size_t FilterImpl::parse_actions(std::string_view text, std::vector<FilterOutput>& out) {
  // An escape sequence is never split: a text ending in a backslash waits as a whole.
  if (text.empty() || text.back() == '\\') return 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const std::uint64_t base = text_base_ + pos;
    ParseStep step;
    switch (action.state) {
    case 0:
    case 7:
      step = handle_before_tool(rest, base, parse_tool_call_ids);
      break;
    case 2:
      step = handle_before_tool(rest, base, false);
      break;
    case 1:
    case 3:
    case 5: {
      // Nothing before `quote_scan_from` is a closing quote, and the text never ends inside a
      // backslash run, so the scan resumes there with no escape pending.
      const std::size_t from = action.quote_scan_from > base
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         action.quote_scan_from - base, rest.size()))
                                   : 0;
      const std::size_t q = find_unescaped_quote(rest, from);
      if (q == std::string_view::npos) {
        action.quote_scan_from = base + rest.size();
        break;
      }
      const std::string_view piece = rest.substr(0, q);
      if (action.state == 1) {
        send_tool_call_id_chunk(action.tool_index, stream_tool_actions, piece, out);
        action.state = 2;
      } else if (action.state == 3) {
        send_tool_name_chunk(action.tool_index, stream_tool_actions, piece, out);
        action.state = 4;
      } else {
        send_param_name_chunk(piece, out);
        action.state = 8;
      }
      action.quote_scan_from = base + q + 1;
      step = {q + 1, true};
      break;
    }
    case 4: {
      if (auto match = action.param_find.find(PARAM_REGEX(), rest, base)) {
        if (stream_processed_params) {
          action.state = 5;
          action.quote_scan_from = base + match->end;
          step = {match->end, true};
        } else {
          // RAW_PARAM_REGEX is a prefix of PARAM_REGEX, so it matches here too.
          ToolPattern::SearchResult raw = RAW_PARAM_REGEX().search(rest);
          action.state = 10;
          action.raw_param_buffer.reset();
          step = {raw.match ? raw.match->end : match->start, true};
        }
        break;
      }
      const std::size_t from = action.brace_scan_from > base
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         action.brace_scan_from - base, rest.size()))
                                   : 0;
      const std::size_t brace = rest.find('}', from);
      if (brace == std::string_view::npos) {
        action.brace_scan_from = base + rest.size();
        break;
      }
      // The call has no parameters object to read (empty, or not an object). Its raw arguments
      // still have to be a JSON object for callers that parse them.
      if (stream_tool_actions && !stream_processed_params) {
        FilterToolCallDelta& event = add_tool_call_event(out, action.tool_index);
        event.arguments = "{}";
      }
      ++action.tool_index;
      action.param_name.clear();
      action.state = 7;
      step = {brace, true};
      break;
    }
    case 6:
      switch (action.value_state) {
      case 0:
        step = handle_param_value_beginning(rest, out);
        break;
      case 1:
        step = handle_param_value_complex_type(rest, out);
        break;
      case 2:
        step = handle_param_value_basic_type(rest, out);
        break;
      default:
        step = handle_param_value_end_type(rest);
        break;
      }
      break;
    case 8:
      if (auto match = action.param_name_find.find(PARAM_NAME_REGEX(), rest, base)) {
        action.state = 6;
        step = {match->end, true};
      }
      break;
    case 9: {
      // Text waiting here holds no quote before `quote_scan_from` either.
      const std::size_t from = action.quote_scan_from > base
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         action.quote_scan_from - base, rest.size()))
                                   : 0;
      const std::size_t quote = rest.find('"', from);
      if (quote == std::string_view::npos) action.quote_scan_from = base + rest.size();
      if (quote != std::string_view::npos) {
        action.state = 5;
        action.quote_scan_from = base + quote + 1;
        step = {quote + 1, true};
      }
      break;
    }
    case 10: {
      std::optional<std::size_t> end = action.raw_param_buffer.feed_until_complete(rest);
      if (!end) {
        send_raw_param_chunk_without_indentation(rest, out);
        step = {rest.size(), false};
        break;
      }
      send_raw_param_chunk_without_indentation(rest.substr(0, *end), out);
      ++action.tool_index;
      action.raw_param_buffer.reset();
      action.state = 7;
      step = {*end, true};
      break;
    }
    default:
      break;
    }
    pos += step.consumed;
    if (!step.more) break;
  }
  return pos;
}

} // namespace quenlo::parsing
