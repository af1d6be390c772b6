// The format-3/4 tool-call parser (the JSON list of call objects) and the tool-call events shared
// by all tool-call parsers. Parameter values are read in param_filter.cpp.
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
std::size_t FilterImpl::handle_tool_action(std::string_view text, bool final_piece,
                                           std::vector<FilterOutput>& out) {
  text.remove_suffix(text::incomplete_tail_length(text));
  return settings_.xelt_tool_calls ? parse_xelt_actions(text, out)
                                   : parse_actions(text, final_piece, out);
}

// ---- the state machine -------------------------------------------------------------------------

ParseStep FilterImpl::handle_before_tool(std::string_view text, std::uint64_t base,
                                         bool expect_id) {
  std::optional<ToolPattern::Match> match =
      expect_id ? action_.id_find.find(TOOL_CALL_ID_REGEX(), text, base)
                : action_.name_find.find(TOOL_NAME_REGEX(), text, base);
  if (!match) return {};
  action_.state = expect_id ? ActionState::InId : ActionState::InName;
  action_.trim_value_start = true;
  action_.quote_scan_from = base + match->end;
  return {match->end, true};
}

// The id, the name or a parameter name: emitted whole once its closing quote has arrived.
ParseStep FilterImpl::handle_quoted_string(std::string_view text, std::uint64_t base,
                                           std::vector<FilterOutput>& out) {
  // Nothing before `quote_scan_from` is a closing quote, and the text never ends inside a
  // backslash run, so the scan resumes there with no escape pending.
  const std::size_t q =
      find_unescaped_quote(text, resume_offset(action_.quote_scan_from, base, text.size()));
  if (q == std::string_view::npos) {
    action_.quote_scan_from = base + text.size();
    return {};
  }
  const std::string_view piece = text.substr(0, q);
  switch (action_.state) {
  case ActionState::InId:
    send_tool_call_id_chunk(action_.tool_index, settings_.stream_tool_actions, piece, out);
    action_.state = ActionState::AfterId;
    break;
  case ActionState::InName:
    send_tool_name_chunk(action_.tool_index, settings_.stream_tool_actions, piece, out);
    action_.state = ActionState::AfterName;
    break;
  default:
    send_param_name_chunk(piece, out);
    action_.state = ActionState::AfterParamName;
    break;
  }
  action_.quote_scan_from = base + q + 1;
  return {q + 1, true};
}

// The call's parameters object is read only when it begins before the first "}" after the name:
// that brace ends a call without one (empty, or not an object), and a parameters key after it
// belongs to a later call.
ParseStep FilterImpl::handle_after_name(std::string_view text, std::uint64_t base,
                                        std::vector<FilterOutput>& out) {
  const std::size_t brace =
      text.find('}', resume_offset(action_.brace_scan_from, base, text.size()));
  std::optional<ToolPattern::Match> match;
  if (brace == std::string_view::npos) {
    action_.brace_scan_from = base + text.size();
    match = action_.param_find.find(PARAM_REGEX(), text, base);
    if (!match) return {};
  } else {
    // A match that starts before the brace also ends before it: the pattern holds no "}".
    match = PARAM_REGEX().search(text.substr(0, brace)).match;
  }
  if (match) {
    if (settings_.stream_processed_params) {
      action_.state = ActionState::InParamName;
      action_.quote_scan_from = base + match->end;
      return {match->end, true};
    }
    // RAW_PARAM_REGEX is a prefix of PARAM_REGEX, so it matches here too.
    ToolPattern::SearchResult raw = RAW_PARAM_REGEX().search(text);
    action_.state = ActionState::RawParams;
    action_.raw_param_buffer.reset();
    return {raw.match ? raw.match->end : match->start, true};
  }
  // The call has no parameters object to read. Its raw arguments still have to be a JSON object
  // for callers that parse them.
  if (settings_.stream_tool_actions && !settings_.stream_processed_params) {
    FilterToolCallDelta& event = add_tool_call_event(out, action_.tool_index);
    event.arguments = "{}";
  }
  ++action_.tool_index;
  action_.param_name.clear();
  action_.state = ActionState::BetweenCalls;
  return {brace, true};
}

ParseStep FilterImpl::handle_raw_params(std::string_view text, std::vector<FilterOutput>& out) {
  std::optional<std::size_t> end = action_.raw_param_buffer.feed_until_complete(text);
  if (!end) {
    send_raw_param_chunk_without_indentation(text, out);
    return {text.size(), false};
  }
  send_raw_param_chunk_without_indentation(text.substr(0, *end), out);
  ++action_.tool_index;
  action_.raw_param_buffer.reset();
  action_.state = ActionState::BetweenCalls;
  return {*end, true};
}

ParseStep FilterImpl::action_step(std::string_view text, std::uint64_t base,
                                  std::vector<FilterOutput>& out) {
  switch (action_.state) {
  case ActionState::BeforeCall:
  case ActionState::BetweenCalls:
    return handle_before_tool(text, base, settings_.parse_tool_call_ids);
  case ActionState::AfterId:
    return handle_before_tool(text, base, false);
  case ActionState::InId:
  case ActionState::InName:
  case ActionState::InParamName:
    return handle_quoted_string(text, base, out);
  case ActionState::AfterName:
    return handle_after_name(text, base, out);
  case ActionState::InParamValue:
    return handle_param_value(text, out);
  case ActionState::AfterParamName:
    if (auto match = action_.param_name_find.find(PARAM_NAME_REGEX(), text, base)) {
      action_.state = ActionState::InParamValue;
      return {match->end, true};
    }
    return {};
  case ActionState::AfterValue: {
    // Text waiting here holds no quote before `quote_scan_from` either.
    const std::size_t quote =
        text.find('"', resume_offset(action_.quote_scan_from, base, text.size()));
    if (quote == std::string_view::npos) {
      action_.quote_scan_from = base + text.size();
      return {};
    }
    action_.state = ActionState::InParamName;
    action_.quote_scan_from = base + quote + 1;
    return {quote + 1, true};
  }
  case ActionState::RawParams:
    return handle_raw_params(text, out);
  }
  return {};
}

std::size_t FilterImpl::parse_actions(std::string_view text, bool final_piece,
                                      std::vector<FilterOutput>& out) {
  // An escape sequence is never split: while more text may come, a text ending in a backslash
  // waits as a whole. The last piece of a block (before the key that ends it, or at the end of
  // the stream) can never be completed: only its trailing run of backslashes is dropped, and the
  // text before it is parsed as it would have been had the output been cut before the run. So the
  // calls do not depend on whether the block arrived whole or in tokens.
  if (final_piece) {
    while (!text.empty() && text.back() == '\\')
      text.remove_suffix(1);
  }
  if (text.empty() || text.back() == '\\') return 0;
  return run_steps(text, text_base_, [&](std::string_view rest, std::uint64_t base) {
    return action_step(rest, base, out);
  });
}

} // namespace quenlo::parsing
