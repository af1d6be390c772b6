// The nested format-5 tool-call parser. Each argument is a typed value element: "dict" and "list"
// hold further value elements, "json" holds JSON text, and any other type holds a string. The
// parser rebuilds the arguments as JSON text while it streams, with a stack of open containers that
// decides the separator and key before each entry.
#include <algorithm>

#include "parsing/xelt_filter.h"
#include "text/whitespace.h"
#include "json/write.h"

namespace quenlo::parsing {

namespace {

using Kind = PartialMatchResult::Kind;
using Container = XeltNestedContainer;

// The blanks a partial close tag may hold between its parts (those the close pattern's \s* would
// also take; a later byte decides the rest).
bool is_tag_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Empty text counts as all blanks, so a tail that ends right after the name still waits.
bool only_tag_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_tag_blank);
}

// True when `tail`, which starts at a '<', could still grow into the value close tag. Traced
// cases: "<" and "</" are true; "</ \n" is true since blanks may sit between "</" and the name;
// "</xelt:v" is true as a prefix of the name; "</xelt:value " is true, still waiting for '>';
// "</xelt:valuex", "</b" and "<a" are false. A finished "</xelt:value>" is false here because '>'
// is not a blank, but the full-match search runs before this.
bool is_partial_close_tag(std::string_view tail) {
  if (tail == "<") return true;
  // substr clamps, so a one-byte tail other than "<" compares as itself and fails here without
  // reading past its end.
  if (tail.substr(0, 2) != "</") return false;
  tail.remove_prefix(2);
  std::size_t i = 0;
  while (i < tail.size() && is_tag_blank(tail[i]))
    ++i;
  tail.remove_prefix(i);
  if (tail.empty()) return true;
  constexpr std::string_view NAME = "xelt:value";
  // Shorter than the name: the rest must be its start, with no blanks inside it, so "xelt:" passes
  // and "xe t" fails.
  if (tail.size() < NAME.size()) return NAME.substr(0, tail.size()) == tail;
  return tail.substr(0, NAME.size()) == NAME && only_tag_blanks(tail.substr(NAME.size()));
}

// Keeps a missing attribute apart from an empty one; callers choose the default with value_or.
std::optional<std::string> decoded_attr(std::string_view attributes, std::string_view name) {
  std::optional<std::string_view> value = extract_attr(attributes, name);
  if (!value) return std::nullopt;
  return decode_xml_entities(*value);
}

} // namespace

// A full close tag anywhere in `text` wins. Otherwise only the tail from the last '<' can be a
// partial one, since a partial tag reaches the end of the text and holds no '<' after its first
// byte. For "abc</xelt:va" this gives PartialMatch at 3 with length 0; for "a<b" it gives NoMatch.
LeafClose find_leaf_value_close(std::string_view text) {
  ToolPattern::SearchResult result = VALUE_CLOSE_IN_LEAF_RE().search(text);
  if (result.match)
    return {Kind::FullMatch, result.match->start, result.match->end - result.match->start};
  const std::size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && is_partial_close_tag(text.substr(lt)))
    return {Kind::PartialMatch, lt, 0};
  return {};
}

// Nothing is sent unless tool actions stream, and empty text makes no event. With processed
// parameters the text is a fragment of the current top-level argument's value, under its name;
// otherwise it is a piece of the arguments JSON text.
void FilterImpl::emit_nested_stream_delta(std::string_view text, std::vector<FilterOutput>& out) {
  if (!settings_.stream_tool_actions || text.empty()) return;
  FilterToolCallDelta& event = add_tool_call_event(out, nested_.nested_tool_index);
  if (settings_.stream_processed_params) {
    event.param = FilterToolParameter{nested_.nested_param_name, std::string(text)};
  } else {
    event.arguments.assign(text);
  }
}

// Returns the text that goes before the next entry's value and marks the innermost container as
// having entries. Traced: in the arguments object the first argument "a" gives {"a": and later
// ones , "b": ; a dict's first member gives just "k": since its brace came with its tag; list
// items give "" then ", " and ignore any name. With no open container nothing is written.
std::string FilterImpl::begin_nested_entry(const std::optional<std::string>& name,
                                           std::vector<FilterOutput>& out) {
  if (nested_.containers.empty()) return {};
  Container& top = nested_.containers.back();
  // Read before has_entries is set, so only the first entry goes without a separator.
  const bool first = !top.has_entries;
  top.has_entries = true;
  if (top.kind == Container::Kind::List) return first ? "" : ", ";
  // Needs both flags; with tool actions not streaming, the text path below is taken and its output
  // is later dropped by emit_nested_stream_delta.
  if (top.kind == Container::Kind::Arguments && settings_.stream_tool_actions &&
      settings_.stream_processed_params) {
    // Each argument is its own parameter: its name is an event, not a key in the text.
    nested_.nested_param_name = name.value_or("");
    FilterToolCallDelta& event = add_tool_call_event(out, nested_.nested_tool_index);
    event.param = FilterToolParameter{nested_.nested_param_name, {}};
    return {};
  }
  // The arguments object opens with its first argument; a dict opened with its own tag.
  std::string entry = first ? (top.kind == Container::Kind::Arguments ? "{" : "") : ", ";
  entry += '"';
  entry += json::json_escape_string(name.value_or(""));
  entry += "\": ";
  return entry;
}

// The match's capture holds the open tag's attributes. The name is entity-decoded, while the type
// is compared undecoded. A dict or list pushes a container and writes its bracket; a json leaf
// writes nothing before its body; any other type, a missing one included, becomes a string leaf
// opened with a quote. The step consumes through the end of the open tag.
ParseStep FilterImpl::handle_nested_open_value(std::string_view text,
                                               const ToolPattern::Match& match,
                                               std::vector<FilterOutput>& out) {
  const std::string_view attrs =
      text.substr(match.capture_start, match.capture_end - match.capture_start);
  const std::optional<std::string> name = decoded_attr(attrs, "name");
  const std::string_view type = extract_attr(attrs, "type").value_or("");
  std::string opening = begin_nested_entry(name, out);
  if (type == "dict" || type == "list") {
    const bool dict = type == "dict";
    opening.push_back(dict ? '{' : '[');
    nested_.containers.push_back({dict ? Container::Kind::Dict : Container::Kind::List, false});
    nested_.nested_state = NestedState::InContainer;
  } else {
    const bool json = type == "json";
    if (!json) opening.push_back('"');
    nested_.nested_state = json ? NestedState::JsonLeaf : NestedState::StringLeaf;
    // Cleared so a json leaf can tell at its close whether any text was written for it.
    nested_.leaf_has_content = false;
  }
  emit_nested_stream_delta(opening, out);
  return {match.end, true};
}

// Outside a call only an open call tag matters. When none is found, text that is all whitespace is
// consumed, and anything else is left for later tokens, where the cursor resumes its search.
ParseStep FilterImpl::handle_nested_open_call(std::string_view text, std::uint64_t base,
                                              std::vector<FilterOutput>& out) {
  std::optional<ToolPattern::Match> open =
      nested_.call_open_find.find(TOOL_CALL_OPEN_RE(), text, base);
  if (!open) {
    if (text::leading_white_space(text) == text.size()) return {text.size(), false};
    return {};
  }
  const std::string_view attrs =
      text.substr(open->capture_start, open->capture_end - open->capture_start);
  // A missing id or name is sent as an empty string.
  const std::string id = decoded_attr(attrs, "id").value_or("");
  const std::string name = decoded_attr(attrs, "name").value_or("");
  send_tool_call_id_chunk(nested_.nested_tool_index, settings_.stream_tool_actions, id, out);
  send_tool_name_chunk(nested_.nested_tool_index, settings_.stream_tool_actions, name, out);
  // Resets the stack to the one arguments container with no entries, dropping anything a previous
  // call left.
  nested_.containers.assign(1, {Container::Kind::Arguments, false});
  nested_.nested_state = NestedState::BetweenArguments;
  return {open->end, true};
}

// Between entries the next open value tag competes with a closer: the call close tag at top level,
// or the value close tag of the current dict or list inside one. Whichever starts first is
// handled; with neither, the step waits.
ParseStep FilterImpl::handle_nested_between_values(std::string_view text, std::uint64_t base,
                                                   std::vector<FilterOutput>& out) {
  FilterXeltNestedAction& st = nested_;
  const bool top = st.nested_state == NestedState::BetweenArguments;
  std::optional<ToolPattern::Match> open = st.value_open_find.find(VALUE_OPEN_RE(), text, base);
  std::optional<ToolPattern::Match> close =
      top ? st.call_close_find.find(TOOL_CALL_CLOSE_RE(), text, base)
          : st.value_close_find.find(VALUE_CLOSE_RE(), text, base);
  if (open && (!close || open->start < close->start))
    return handle_nested_open_value(text, *open, out);
  if (!close) return {};
  if (top) {
    // Raw-arguments mode ends the JSON object: "}" when a first argument already opened it with
    // "{", else "{}" for a call without arguments. Processed-parameter mode writes nothing here.
    if (settings_.stream_tool_actions && !settings_.stream_processed_params) {
      const bool any = !st.containers.empty() && st.containers.front().has_entries;
      FilterToolCallDelta& event = add_tool_call_event(out, st.nested_tool_index);
      event.arguments = any ? "}" : "{}";
    }
    // The next call gets the next index.
    ++st.nested_tool_index;
    st.containers.clear();
    st.nested_param_name.clear();
    st.nested_state = NestedState::OutsideCall;
    return {close->end, true};
  }
  // Closes the innermost dict or list with its bracket, then returns to the state of its parent:
  // between arguments when that is the arguments container, else inside the parent container.
  if (!st.containers.empty()) {
    const bool list = st.containers.back().kind == Container::Kind::List;
    emit_nested_stream_delta(list ? "]" : "}", out);
    st.containers.pop_back();
  }
  const bool at_top =
      st.containers.empty() || st.containers.back().kind == Container::Kind::Arguments;
  st.nested_state = at_top ? NestedState::BetweenArguments : NestedState::InContainer;
  return {close->end, true};
}

// One parse step for the current state; the two leaf states fall through to the leaf body handling
// below.
ParseStep FilterImpl::nested_step(std::string_view text, std::uint64_t base,
                                  std::vector<FilterOutput>& out) {
  FilterXeltNestedAction& st = nested_;
  switch (st.nested_state) {
  case NestedState::OutsideCall:
    return handle_nested_open_call(text, base, out);
  case NestedState::BetweenArguments:
  case NestedState::InContainer:
    return handle_nested_between_values(text, base, out);
  case NestedState::JsonLeaf:
  case NestedState::StringLeaf:
    break;
  }
  const bool string = st.nested_state == NestedState::StringLeaf;
  const LeafClose close = find_leaf_value_close(text);
  const bool closed = close.kind == Kind::FullMatch;
  // With a full or partial close the body stops where the close begins, so a possible partial tag
  // is held back; with no match the whole text is body.
  const std::size_t body_end = close.kind == Kind::NoMatch ? text.size() : close.start;
  std::string fragment;
  // stream_leaf_body gets the body, whether the leaf ends here and whether it is a string, returns
  // how many bytes it used and leaves the text to emit in `fragment`.
  const std::size_t used = stream_leaf_body(text.substr(0, body_end), closed, string, fragment);
  if (!string) {
    // A json leaf that closes without any text still has to be a JSON value.
    if (!fragment.empty()) {
      st.leaf_has_content = true;
    } else if (closed && !st.leaf_has_content && settings_.stream_tool_actions) {
      // The null is only made when tool actions stream, since otherwise nothing would be sent.
      fragment = "null";
    }
  }
  emit_nested_stream_delta(fragment, out);
  // Open leaf: only the used bytes are consumed and the rest waits for more text.
  if (!closed) return {used, false};
  // A stack of one holds only the arguments container, so the leaf was a top-level argument; the
  // close tag itself is consumed.
  st.nested_state =
      st.containers.size() <= 1 ? NestedState::BetweenArguments : NestedState::InContainer;
  return {close.start + close.length, true};
}

// Hands each remaining piece of text, with its position counted from text_base_, to nested_step
// through run_steps; the position is what the pattern cursors search from.
std::size_t FilterImpl::parse_xelt_nested_actions(std::string_view text,
                                                  std::vector<FilterOutput>& out) {
  return run_steps(text, text_base_, [&](std::string_view rest, std::uint64_t base) {
    return nested_step(rest, base, out);
  });
}

} // namespace quenlo::parsing
