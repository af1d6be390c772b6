// The flat format-5 tool-call parser: one element per call holding one element per parameter,
// whose body is the parameter's text (a string) or its JSON text. Emits the same events as the
// format-3/4 parser: raw argument text forming one JSON object per call, or parameter names and
// value fragments forming each value's JSON text.
//
// Bodies stream as they arrive. What may still turn out to be markup stays pending: a tail that
// could begin the close tag, and (when entities are decoded) a tail that could begin an entity.
#include "parsing/xelt_filter.h"

#include <array>

#include "text/whitespace.h"
#include "json/write.h"

namespace quenlo::parsing {

namespace {

// Both open tags end in a space, so an open tag with no attributes never matches. The close tags
// must match exactly, with no white space inside.
constexpr std::string_view CALL_OPEN = "<xelt:tool_call ";
constexpr std::string_view CALL_CLOSE = "</xelt:tool_call>";
constexpr std::string_view PARAM_OPEN = "<xelt:tool_param ";
constexpr std::string_view PARAM_CLOSE = "</xelt:tool_param>";

struct Entity {
  std::string_view text;
  char decoded;
};
// These are the five predefined XML entities, tried in this order. Numeric character references
// are not among them, so they pass through as text.
constexpr std::array<Entity, 5> ENTITIES{{
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&apos;", '\''},
    {"&amp;", '&'},
}};

// Empty text counts as white space only.
bool only_white_space(std::string_view text) {
  return text::leading_white_space(text) == text.size();
}

} // namespace

// Finds the first `name="` in the run and returns the text up to the next double quote, with
// entities still encoded. A missing key or a missing closing quote yields nullopt.
std::optional<std::string_view> extract_attr(std::string_view attributes, std::string_view name) {
  std::string key(name);
  key += "=\"";
  const std::size_t at = attributes.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  const std::size_t end = attributes.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return attributes.substr(start, end - start);
}

// One pass: entities begin with "&" and hold none inside, so occurrences never overlap, and no
// replacement but the last kind's can produce an "&" that a later kind would see.
std::string decode_xml_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, amp - i);
    i = amp;
    bool replaced = false;
    // An "&" that starts none of the entities is kept as a literal. Example: "&amp;lt;" decodes to
    // "&lt;", not "<", because the output is never rescanned.
    for (const Entity& entity : ENTITIES) {
      if (text.substr(amp, entity.text.size()) == entity.text) {
        out.push_back(entity.decoded);
        i = amp + entity.text.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back('&');
      ++i;
    }
  }
  return out;
}

// Returns how many trailing bytes must wait for more text because they could still begin an
// entity. Only the last "&" is considered. Example: "a &qu" holds back 3, since "&qu" is a proper
// prefix of "&quot;". A complete "&lt;" at the end, or "&x", holds back 0. Nothing is held once
// the body is closed.
std::size_t split_xml_entity_holdback(std::string_view text, bool final) {
  if (final || text.empty()) return 0;
  const std::size_t amp = text.rfind('&');
  if (amp == std::string_view::npos) return 0;
  const std::string_view tail = text.substr(amp);
  for (const Entity& entity : ENTITIES) {
    if (tail.size() < entity.text.size() && entity.text.substr(0, tail.size()) == tail)
      return tail.size();
  }
  return 0;
}

// The leaf bodies of both format-5 parsers stream the same way: entities decoded when asked, a
// string body escaped for the inside of a JSON string and closed by its quote at the close tag.
std::size_t FilterImpl::stream_leaf_body(std::string_view body, bool closed, bool string,
                                         std::string& fragment) const {
  // The held-back tail is excluded from the returned count, so the caller leaves it pending for
  // the next call.
  const std::size_t held =
      settings_.xelt_decode_xml_text ? split_xml_entity_holdback(body, closed) : 0;
  body.remove_suffix(held);
  // When streaming is off, the body is still counted as used but yields no fragment. An empty
  // closed string body still gets its closing quote.
  if (!settings_.stream_tool_actions || (body.empty() && !closed)) return body.size();
  std::string decoded;
  std::string_view text = body;
  if (settings_.xelt_decode_xml_text && body.find('&') != std::string_view::npos) {
    decoded = decode_xml_entities(body);
    text = decoded;
  }
  // The opening quote of a string body was already sent at the param's open tag, so only escaped
  // content and the final quote are added here. A non-string body is passed on as raw JSON text.
  if (string) {
    fragment = json::json_escape_string(text);
    if (closed) fragment.push_back('"');
  } else {
    fragment.assign(text);
  }
  return body.size();
}

// Before a full open tag is seen, white-space-only text is consumed whole, and any other text is
// left pending by the default step.
ParseStep FilterImpl::handle_xelt_open_call(std::string_view text, std::uint64_t base,
                                            std::vector<FilterOutput>& out) {
  PartialMatchResult open = xelt_.call_open_find.find(text, base, CALL_OPEN);
  if (open.kind != PartialMatchResult::Kind::FullMatch) {
    if (only_white_space(text)) return {text.size(), false};
    return {};
  }
  const std::size_t attrs_start = open.position + CALL_OPEN.size();
  const std::size_t gt = text.find('>', attrs_start);
  // The tag is handled only once its ">" has arrived. A missing id or name attribute becomes an
  // empty string.
  if (gt == std::string_view::npos) return {};
  const std::string_view attrs = text.substr(attrs_start, gt - attrs_start);
  const std::string id = decode_xml_entities(extract_attr(attrs, "id").value_or(""));
  const std::string name = decode_xml_entities(extract_attr(attrs, "name").value_or(""));
  send_tool_call_id_chunk(xelt_.tool_index, settings_.stream_tool_actions, id, out);
  send_tool_name_chunk(xelt_.tool_index, settings_.stream_tool_actions, name, out);
  xelt_.params_started = false;
  xelt_.state = XeltState::BetweenParams;
  return {gt + 1, true};
}

// Cycles from outside a call, to between params, into a param body and back, and returns outside a
// call at the call's close tag.
ParseStep FilterImpl::xelt_step(std::string_view text, std::uint64_t base,
                                std::vector<FilterOutput>& out) {
  switch (xelt_.state) {
  case XeltState::OutsideCall:
    return handle_xelt_open_call(text, base, out);
  case XeltState::BetweenParams: {
    PartialMatchResult close = xelt_.call_close_find.find(text, base, CALL_CLOSE);
    PartialMatchResult param = xelt_.param_open_find.find(text, base, PARAM_OPEN);
    const bool has_close = close.kind == PartialMatchResult::Kind::FullMatch;
    const bool has_param = param.kind == PartialMatchResult::Kind::FullMatch;
    // Whichever full tag comes first is handled. Text before a param's open tag is consumed
    // together with that tag.
    if (has_param && (!has_close || param.position < close.position))
      return handle_xelt_open_param(text, param.position, out);
    if (has_close) return handle_xelt_close_tool_call(close.position, out);
    return {};
  }
  case XeltState::InParamBody: {
    PartialMatchResult close = xelt_.param_close_find.find(text, base, PARAM_CLOSE);
    const bool closed = close.kind == PartialMatchResult::Kind::FullMatch;
    // On a partial match of the close tag, the body stops where the partial starts, so a tail that
    // may begin "</xelt:tool_param>" stays pending.
    const std::size_t body_end =
        close.kind == PartialMatchResult::Kind::NoMatch ? text.size() : close.position;
    std::string fragment;
    const std::size_t used =
        stream_leaf_body(text.substr(0, body_end), closed, xelt_.param_is_string, fragment);
    if (!fragment.empty()) {
      FilterToolCallDelta& event = add_tool_call_event(out, xelt_.tool_index);
      if (settings_.stream_processed_params) {
        event.param = FilterToolParameter{xelt_.param_name, std::move(fragment)};
      } else {
        event.arguments = std::move(fragment);
      }
    }
    // An unclosed body consumes only the bytes it streamed, while a closed one consumes through
    // the close tag.
    if (!closed) return {used, false};
    xelt_.state = XeltState::BetweenParams;
    return {body_end + PARAM_CLOSE.size(), true};
  }
  }
  return {};
}

std::size_t FilterImpl::parse_xelt_actions(std::string_view text, std::vector<FilterOutput>& out) {
  if (text.empty()) return 0;
  // Nested XML mode uses a separate parser. Otherwise the steps run from the absolute position
  // `text_base_`, which feeds the pattern cursors.
  if (settings_.xelt_nested_xml) return parse_xelt_nested_actions(text, out);
  return run_steps(text, text_base_, [&](std::string_view rest, std::uint64_t base) {
    return xelt_step(rest, base, out);
  });
}

// `p` is the position of "<xelt:tool_param ". A param is a string unless its attribute is exactly
// string="false". In raw mode a first string param "city" emits `{"city": ` and then `"`, and
// later params start with `, "`. In processed mode, a param event with an empty value precedes the
// quote.
ParseStep FilterImpl::handle_xelt_open_param(std::string_view text, std::size_t p,
                                             std::vector<FilterOutput>& out) {
  const std::size_t attrs_start = p + PARAM_OPEN.size();
  const std::size_t gt = text.find('>', attrs_start);
  if (gt == std::string_view::npos) return {};
  const std::string_view attrs = text.substr(attrs_start, gt - attrs_start);
  std::string name = decode_xml_entities(extract_attr(attrs, "name").value_or(""));
  const bool is_string = extract_attr(attrs, "string") != std::optional<std::string_view>("false");
  if (settings_.stream_tool_actions) {
    if (settings_.stream_processed_params) {
      FilterToolCallDelta& event = add_tool_call_event(out, xelt_.tool_index);
      event.param = FilterToolParameter{name, {}};
      if (is_string) {
        FilterToolCallDelta& quote = add_tool_call_event(out, xelt_.tool_index);
        quote.param = FilterToolParameter{name, "\""};
      }
    } else {
      FilterToolCallDelta& event = add_tool_call_event(out, xelt_.tool_index);
      std::string key = json::json_escape_string(name);
      key.insert(0, xelt_.params_started ? ", \"" : "{\"");
      key.append("\": ");
      event.arguments = std::move(key);
      xelt_.params_started = true;
      if (is_string) {
        FilterToolCallDelta& quote = add_tool_call_event(out, xelt_.tool_index);
        quote.arguments.push_back('"');
      }
    }
  }
  xelt_.param_name = std::move(name);
  xelt_.param_is_string = is_string;
  xelt_.state = XeltState::InParamBody;
  return {gt + 1, true};
}

// Only raw streaming closes the JSON object: "}" after a param and "{}" for a call with none. The
// tool index then advances for the next call.
ParseStep FilterImpl::handle_xelt_close_tool_call(std::size_t p, std::vector<FilterOutput>& out) {
  if (settings_.stream_tool_actions && !settings_.stream_processed_params) {
    FilterToolCallDelta& event = add_tool_call_event(out, xelt_.tool_index);
    event.arguments = xelt_.params_started ? "}" : "{}";
  }
  ++xelt_.tool_index;
  xelt_.params_started = false;
  xelt_.state = XeltState::OutsideCall;
  xelt_.param_name.clear();
  return {p + CALL_CLOSE.size(), true};
}

} // namespace quenlo::parsing
