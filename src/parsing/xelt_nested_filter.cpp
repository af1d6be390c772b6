// The nested format-5 tool-call parser. Each argument is a typed value element: "dict" and "list"
// hold further value elements, "json" holds JSON text, and any other type holds a string. The
// parser rebuilds the arguments as JSON text while it streams, with a stack of open containers that
// decides the separator and key before each entry.
#include <algorithm>

#include "parsing/xelt_filter.h"
#include "text/whitespace.h"

namespace quenlo::parsing {

namespace {

using Kind = PartialMatchResult::Kind;
using Container = XeltNestedContainer;

// The blanks a partial close tag may hold between its parts (those the close pattern's \s* would
// also take; a later byte decides the rest).
bool is_tag_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool only_tag_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_tag_blank);
}

bool is_partial_close_tag(std::string_view tail) {
  if (tail == "<") return true;
  if (tail.substr(0, 2) != "</") return false;
  tail.remove_prefix(2);
  std::size_t i = 0;
  while (i < tail.size() && is_tag_blank(tail[i]))
    ++i;
  tail.remove_prefix(i);
  if (tail.empty()) return true;
  constexpr std::string_view NAME = "xelt:value";
  if (tail.size() < NAME.size()) return NAME.substr(0, tail.size()) == tail;
  return tail.substr(0, NAME.size()) == NAME && only_tag_blanks(tail.substr(NAME.size()));
}

std::optional<std::string> decoded_attr(std::string_view attributes, std::string_view name) {
  std::optional<std::string_view> value = extract_attr(attributes, name);
  if (!value) return std::nullopt;
  return decode_xml_entities(*value);
}

} // namespace

LeafClose find_leaf_value_close(std::string_view text) {
  ToolPattern::SearchResult result = VALUE_CLOSE_IN_LEAF_RE().search(text);
  if (result.match)
    return {Kind::FullMatch, result.match->start, result.match->end - result.match->start};
  const std::size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && is_partial_close_tag(text.substr(lt)))
    return {Kind::PartialMatch, lt, 0};
  return {};
}

void FilterImpl::emit_nested_stream_delta(std::string_view text, std::vector<FilterOutput>& out) {
  if (!stream_tool_actions || text.empty()) return;
  FilterToolCallDelta& event = add_tool_call_event(out, nested_action.nested_tool_index);
  if (stream_processed_params) {
    event.param = FilterToolParameter{nested_action.nested_param_name, std::string(text)};
  } else {
    event.arguments.assign(text);
  }
}

std::string FilterImpl::begin_nested_entry(const std::optional<std::string>& name,
                                           std::vector<FilterOutput>& out) {
  if (nested_action.containers.empty()) return {};
  Container& top = nested_action.containers.back();
  auto key = [&] {
    std::string k = "\"";
    k += json_escape_string_content(name.value_or(""));
    k += "\": ";
    return k;
  };
  switch (top.kind) {
  case Container::Kind::Arguments: {
    const bool first = !top.flag;
    top.flag = true;
    if (stream_tool_actions && stream_processed_params) {
      // Each argument is its own parameter: its name is an event, not a key in the text.
      nested_action.nested_param_name = name.value_or("");
      FilterToolCallDelta& event = add_tool_call_event(out, nested_action.nested_tool_index);
      event.param = FilterToolParameter{nested_action.nested_param_name, {}};
      return {};
    }
    return (first ? "{" : ", ") + key();
  }
  case Container::Kind::Dict: {
    const bool first = top.flag;
    top.flag = false;
    return (first ? "" : ", ") + key();
  }
  case Container::Kind::List: {
    const bool first = top.flag;
    top.flag = false;
    return first ? "" : ", ";
  }
  }
  return {};
}

void FilterImpl::emit_nested_leaf_open(const std::optional<std::string>& name, bool string,
                                       std::vector<FilterOutput>& out) {
  std::string separator = begin_nested_entry(name, out);
  if (string) separator.push_back('"');
  emit_nested_stream_delta(separator, out);
}

void FilterImpl::emit_nested_container_open(const std::optional<std::string>& name, char open,
                                            std::vector<FilterOutput>& out) {
  std::string separator = begin_nested_entry(name, out);
  separator.push_back(open);
  emit_nested_stream_delta(separator, out);
}

ParseStep FilterImpl::handle_nested_open_value(std::string_view text,
                                               const ToolPattern::Match& match,
                                               std::vector<FilterOutput>& out) {
  const std::string_view attrs =
      text.substr(match.capture_start, match.capture_end - match.capture_start);
  const std::optional<std::string> name = decoded_attr(attrs, "name");
  const std::string_view type = extract_attr(attrs, "type").value_or("");
  FilterXeltNestedAction& st = nested_action;
  if (type == "dict") {
    emit_nested_container_open(name, '{', out);
    st.containers.push_back({Container::Kind::Dict, true});
    st.nested_state = 4;
  } else if (type == "list") {
    emit_nested_container_open(name, '[', out);
    st.containers.push_back({Container::Kind::List, true});
    st.nested_state = 4;
  } else if (type == "json") {
    const std::string separator = begin_nested_entry(name, out);
    emit_nested_stream_delta(separator, out);
    st.nested_state = 0;
    st.leaf_has_content = false;
  } else {
    emit_nested_leaf_open(name, true, out);
    st.nested_state = 1;
    st.leaf_has_content = false;
  }
  return {match.end, true};
}

std::size_t FilterImpl::parse_xelt_nested_actions(std::string_view text,
                                                  std::vector<FilterOutput>& out) {
  FilterXeltNestedAction& st = nested_action;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const std::uint64_t base = text_base_ + pos;
    ParseStep step;
    switch (st.nested_state) {
    case 2: {
      std::optional<ToolPattern::Match> open =
          st.call_open_find.find(TOOL_CALL_OPEN_RE(), rest, base);
      if (!open) {
        if (text::leading_white_space(rest) == rest.size()) step = {rest.size(), false};
        break;
      }
      const std::string_view attrs =
          rest.substr(open->capture_start, open->capture_end - open->capture_start);
      const std::string id = decoded_attr(attrs, "id").value_or("");
      const std::string name = decoded_attr(attrs, "name").value_or("");
      send_tool_call_id_chunk(st.nested_tool_index, stream_tool_actions, id, out);
      send_tool_name_chunk(st.nested_tool_index, stream_tool_actions, name, out);
      st.containers.assign(1, {Container::Kind::Arguments, false});
      st.nested_state = 3;
      step = {open->end, true};
      break;
    }
    case 3:
    case 4: {
      const bool top = st.nested_state == 3;
      std::optional<ToolPattern::Match> open = st.value_open_find.find(VALUE_OPEN_RE(), rest, base);
      std::optional<ToolPattern::Match> close =
          top ? st.call_close_find.find(TOOL_CALL_CLOSE_RE(), rest, base)
              : st.value_close_find.find(VALUE_CLOSE_RE(), rest, base);
      if (open && (!close || open->start < close->start)) {
        step = handle_nested_open_value(rest, *open, out);
      } else if (close && top) {
        if (stream_tool_actions && !stream_processed_params) {
          const bool any = !st.containers.empty() && st.containers.front().flag;
          FilterToolCallDelta& event = add_tool_call_event(out, st.nested_tool_index);
          event.arguments = any ? "}" : "{}";
        }
        ++st.nested_tool_index;
        st.containers.clear();
        st.nested_param_name.clear();
        st.nested_state = 2;
        step = {close->end, true};
      } else if (close) {
        if (!st.containers.empty()) {
          const bool list = st.containers.back().kind == Container::Kind::List;
          emit_nested_stream_delta(list ? "]" : "}", out);
          st.containers.pop_back();
        }
        const bool at_top =
            st.containers.empty() || st.containers.back().kind == Container::Kind::Arguments;
        st.nested_state = at_top ? 3 : 4;
        step = {close->end, true};
      }
      break;
    }
    default: {
      const bool raw = st.nested_state == 1;
      const LeafClose close = find_leaf_value_close(rest);
      const bool closed = close.kind == Kind::FullMatch;
      const std::size_t body_end = close.kind == Kind::NoMatch ? rest.size() : close.start;
      std::string_view body = rest.substr(0, body_end);
      const std::size_t held = xelt_decode_xml_text ? split_xml_entity_holdback(body, closed) : 0;
      body.remove_suffix(held);
      if (stream_tool_actions && (!body.empty() || closed)) {
        const std::string decoded =
            xelt_decode_xml_text ? decode_xml_entities(body) : std::string(body);
        std::string fragment;
        if (raw) {
          fragment = json_escape_string_content(decoded);
          if (!fragment.empty()) st.leaf_has_content = true;
          if (closed) fragment.push_back('"');
        } else {
          fragment = decoded;
          if (!fragment.empty()) {
            st.leaf_has_content = true;
          } else if (closed && !st.leaf_has_content) {
            fragment = "null";
          }
        }
        emit_nested_stream_delta(fragment, out);
      }
      if (closed) {
        st.nested_state = st.containers.size() <= 1 ? 3 : 4;
        step = {close.start + close.length, true};
      } else {
        step = {body_end - held, false};
      }
      break;
    }
    }
    pos += step.consumed;
    if (!step.more) break;
  }
  return pos;
}

} // namespace quenlo::parsing
