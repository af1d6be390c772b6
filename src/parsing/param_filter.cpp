// Parameter values of the format-3/4 tool-call parser: processed mode streams each value as JSON
// text fragments; raw mode streams the parameters object with its list indentation removed.
//
// A complex value (string, list or object) ends at the first byte after which the value read so
// far is one complete JSON value. The validity scanner's state is kept between tokens, so a long
// value costs one pass over its bytes however it is cut.
#include "parsing/param_filter.h"

#include "parsing/filter.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "json/validity.h"

namespace quenlo::parsing {

std::optional<std::size_t> find_valid_json_value(std::string_view prefix, std::string_view text) {
  json::ValidityScanner scanner;
  scanner.feed(prefix);
  return scanner.feed_until_complete(text);
}

void FilterImpl::send_param_name_chunk(std::string_view text, std::vector<FilterOutput>& out) {
  if (text.empty() || !settings_.stream_tool_actions) return;
  action_.param_name.assign(text);
  FilterToolCallDelta& event = add_tool_call_event(out, action_.tool_index);
  event.param = FilterToolParameter{action_.param_name, {}};
}

// Trailing whitespace is neither emitted nor consumed: it stays pending and goes out in front of
// the next non-blank fragment, so a value cut after a blank keeps its blank, whether that blank is
// a token of its own or the end of a longer one.
std::size_t FilterImpl::send_param_value_chunk(std::string_view text,
                                               std::vector<FilterOutput>& out) {
  // Nothing is ever emitted in this setting, so there is nothing to wait for either.
  if (!settings_.stream_tool_actions) return text.size();
  const std::size_t left = action_.trim_value_start ? text::leading_white_space(text) : 0;
  if (left == text.size()) return 0;
  const std::size_t right = text::trailing_white_space(text);
  if (left + right >= text.size()) return 0;
  const std::string_view value = text.substr(left, text.size() - left - right);
  action_.trim_value_start = false;
  FilterToolCallDelta& event = add_tool_call_event(out, action_.tool_index);
  event.param = FilterToolParameter{action_.param_name, std::string(value)};
  return left + value.size();
}

ParseStep FilterImpl::handle_param_value(std::string_view text, std::vector<FilterOutput>& out) {
  switch (action_.value_state) {
  case ValueState::Beginning:
    return handle_param_value_beginning(text, out);
  case ValueState::Complex:
    return handle_param_value_complex_type(text, out);
  case ValueState::Basic:
    return handle_param_value_basic_type(text, out);
  case ValueState::End:
    return handle_param_value_end_type(text);
  }
  return {};
}

ParseStep FilterImpl::handle_param_value_beginning(std::string_view text,
                                                   std::vector<FilterOutput>& out) {
  const std::size_t blank = text::leading_white_space(text);
  if (blank == text.size()) return {};
  const char c = text[blank];
  if (c == '"' || c == '[' || c == '{') {
    action_.value_state = ValueState::Complex;
    action_.raw_param_buffer.reset();
    return handle_param_value_complex_type(text, out);
  }
  if (c == ',' || c == '}') {
    action_.value_state = ValueState::End;
    return handle_param_value_end_type(text);
  }
  action_.value_state = ValueState::Basic;
  return handle_param_value_basic_type(text, out);
}

ParseStep FilterImpl::handle_param_value_complex_type(std::string_view text,
                                                      std::vector<FilterOutput>& out) {
  // A value is never completed by whitespace (the value read so far was not complete, or it
  // would have ended earlier), so the trailing blanks that may stay pending need not be fed yet.
  const std::size_t body = text.size() - text::trailing_white_space(text);
  std::optional<std::size_t> end =
      action_.raw_param_buffer.feed_until_complete(text.substr(0, body));
  if (!end) {
    const std::size_t consumed = send_param_value_chunk(text, out);
    if (consumed > body) action_.raw_param_buffer.feed(text.substr(body, consumed - body));
    return {consumed, false};
  }
  action_.raw_param_buffer.reset();
  action_.value_state = ValueState::End;
  send_param_value_chunk(text.substr(0, *end), out);
  return {*end, true};
}

ParseStep FilterImpl::handle_param_value_basic_type(std::string_view text,
                                                    std::vector<FilterOutput>& out) {
  const std::size_t stop = text.find_first_of("},");
  if (stop == std::string_view::npos) return {send_param_value_chunk(text, out), false};
  send_param_value_chunk(text.substr(0, stop), out);
  action_.value_state = ValueState::End;
  return {stop, true};
}

ParseStep FilterImpl::handle_param_value_end_type(std::string_view text) {
  const std::size_t blank = text::leading_white_space(text);
  if (blank == text.size()) return {};
  const char c = text[blank];
  const std::size_t len = std::max<std::size_t>(1, text::valid_sequence_length(text, blank));
  action_.trim_value_start = true;
  action_.value_state = ValueState::Beginning;
  action_.raw_param_buffer.reset();
  action_.param_name.clear();
  if (c == '}') {
    // The parameters object, hence the call, is finished.
    ++action_.tool_index;
    action_.state = ActionState::BetweenCalls;
  } else {
    // Anything else after a value is read as the "," before the next parameter.
    action_.state = ActionState::AfterValue;
  }
  return {blank + len, true};
}

// Removes up to eight leading blanks from every line, so that an object indented by the list's
// layout comes out flush left. The line state lives in the filter: a line cut across tokens is
// still one line. Once something has been kept on a line (or eight blanks were dropped), nothing
// more is dropped until the next line feed, so the rest of the line is copied in one piece.
void FilterImpl::send_raw_param_chunk_without_indentation(std::string_view text,
                                                          std::vector<FilterOutput>& out) {
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    while (!action_.raw_line_has_content && action_.raw_indent_stripped < 8 && i < text.size() &&
           text[i] != '\n') {
      const std::size_t w = text::white_space_length_at(text, i);
      if (w == 0) break;
      ++action_.raw_indent_stripped;
      i += w;
    }
    const std::size_t lf = text.find('\n', i);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end > i) {
      if (result.empty() && i == 0 && end == text.size()) {
        result.assign(text); // the common case: one piece of a line, nothing dropped
      } else {
        result.append(text, i, end - i);
      }
      action_.raw_line_has_content = true;
    }
    if (lf == std::string_view::npos) break;
    result.push_back('\n');
    action_.raw_indent_stripped = 0;
    action_.raw_line_has_content = false;
    i = lf + 1;
  }
  if (result.empty() || !settings_.stream_tool_actions) return;
  FilterToolCallDelta& event = add_tool_call_event(out, action_.tool_index);
  event.arguments = std::move(result);
}

} // namespace quenlo::parsing
