// Preparation of messages, tools and documents. Each input byte is copied a small, fixed number
// of times: once into the first form (escaped or written as JSON), and once more, parsed back from
// those JSON texts, into the Jinja form.
#include "templating/prepare.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "request/ids.h"
#include "text/utf8.h"
#include "json/parse.h"
#include "json/write.h"

namespace quenlo::templating {
namespace {

using json::Json;
using json::Separators;
using request::Content;
using request::ContentType;
using request::Message;
using request::Role;

// Every shape-check failure in this file is reported as a template-validation error built here.
// JSON read and write failures keep their own error types.
QuenloError invalid(std::string message) {
  return QuenloError::template_validation(std::move(message));
}

// Compact, spaced JSON text of a value.
Result<std::string> spaced_json(const Json& value) {
  std::string out;
  // On a write failure the error is returned, and the partly written text in `out` is discarded.
  if (auto err = json::write_json(out, value, Separators::Spaced)) return std::move(*err);
  return out;
}

// Parses JSON text that preparation wrote or that the caller gave as tool-call parameters.
Result<Json> parse(std::string_view text) {
  auto parsed = json::parse_json(text);
  // The read error is turned into a JsonError that carries its text, so callers see a single JSON
  // error type.
  if (auto* err = std::get_if<json::ReadError>(&parsed)) return json::JsonError{err->to_string()};
  return std::move(std::get<Json>(parsed));
}

// "0:[1,2],1:[0]": the result indices grouped by tool call, groups in ascending tool-call index,
// indices in the order of the sources.
std::string source_list(const parsing::FilterCitation& citation) {
  // std::map keeps the groups in ascending tool-call index. Sources that share a call have their
  // indices appended to one group, duplicates included. For example, sources {call 1: [0]}, {call
  // 0: [1]} and {call 0: [2]} give groups 0 → [1,2] and 1 → [0], which is written as
  // "0:[1,2],1:[0]".
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (const parsing::Source& s : citation.sources) {
    auto& group = groups[s.tool_call_index];
    group.insert(group.end(), s.tool_result_indices.begin(), s.tool_result_indices.end());
  }
  std::string out;
  for (const auto& [call, results] : groups) {
    // The comma goes only between groups, so a citation without sources gives an empty string.
    if (!out.empty()) out += ',';
    out += std::to_string(call);
    out += ":[";
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (k) out += ',';
      out += std::to_string(results[k]);
    }
    out += ']';
  }
  return out;
}

// The markers of the citations that belong to content item `k` of a message with `count` items:
// all of them when there is one item; else thinking citations to item 0, answer citations to
// item 1, none to later items.
std::vector<CitationInsertInfo> markers_for(const Message& message, std::size_t k) {
  std::vector<CitationInsertInfo> infos;
  const std::size_t count = message.content.size();
  for (const parsing::FilterCitation& c : message.citations) {
    // For a message with 3 items, a thinking citation marks item 0, an answer citation marks item
    // 1, and item 2 gets no markers.
    const bool applies = count == 1 || (k == 0 && c.is_thinking) || (k == 1 && !c.is_thinking);
    if (!applies) continue;
    // Each citation adds two markers: an opening one with empty text at its start, and a closing
    // one that carries the source list at its end.
    infos.push_back({std::string(), c.start_index, false});
    infos.push_back({source_list(c), c.end_index, true});
  }
  return infos;
}

// Text a user or the model wrote: special tokens replaced, then the item's citation markers.
std::string user_text(const std::string& text, const Message& message, std::size_t k,
                      const SpecialTokenMap& special_tokens) {
  // Replacement runs before the markers are inserted, so the citation positions are counted in the
  // replaced text.
  std::string replaced = escape_special_tokens(text, special_tokens);
  std::vector<CitationInsertInfo> infos = markers_for(message, k);
  if (infos.empty()) return replaced;
  return build_text_with_citation(replaced, std::move(infos));
}

// `type` only ever holds the string literals pushed in messages_to_template ("text", "thinking",
// "image").
struct TemplateContent {
  std::string_view type;
  std::string data;
};

// `tool_call_id` is the call's position in the id table, not the caller's id. `documents` are JSON
// texts from tool_item, one per content item.
struct TemplateToolResult {
  std::size_t tool_call_id = 0;
  std::vector<std::string> documents;
};

// A message as the first form holds it. The four fields all become keys in message_to_map.
struct TemplateMessage {
  std::string_view role;
  std::vector<std::string> tool_calls;
  std::vector<TemplateContent> content;
  std::vector<TemplateToolResult> tool_results;
};

// Consumes the item, so its data text is moved into the JSON, not copied.
Json content_to_map(TemplateContent&& item) {
  Json out = Json::object();
  out["type"] = item.type;
  out["data"] = std::move(item.data);
  return out;
}

Json tool_result_to_map(TemplateToolResult&& result) {
  Json out = Json::object();
  out["tool_call_id"] = result.tool_call_id;
  Json docs = Json::array();
  for (std::string& d : result.documents)
    docs.push_back(std::move(d));
  out["documents"] = std::move(docs);
  return out;
}

// All four keys are always written, with empty arrays when there are no tool calls, content or
// results. Templates can therefore read them without checking that they exist.
Json message_to_map(TemplateMessage&& message) {
  Json out = Json::object();
  out["role"] = message.role;
  Json calls = Json::array();
  for (std::string& c : message.tool_calls)
    calls.push_back(std::move(c));
  out["tool_calls"] = std::move(calls);
  Json content = Json::array();
  for (TemplateContent& c : message.content)
    content.push_back(content_to_map(std::move(c)));
  out["content"] = std::move(content);
  Json results = Json::array();
  for (TemplateToolResult& r : message.tool_results)
    results.push_back(tool_result_to_map(std::move(r)));
  out["tool_results"] = std::move(results);
  return out;
}

// A document (or any value) after replacement, written as spaced JSON; without replacements the
// caller's value is written as it is, without a copy.
Result<std::string> escaped_json(const Json& value, const SpecialTokenMap& special_tokens) {
  // With no tokens to replace, the escaped copy is skipped and the caller's value is written
  // directly.
  if (special_tokens.empty()) return spaced_json(value);
  return spaced_json(escape_value_special_tokens(value, special_tokens));
}

// Writes one tool-turn content item as JSON text. `nested` is true only for parts inside a
// multipart item, which refuses documents and further multipart there. A text item "a" becomes
// {"content": "a"}.
Result<std::string> tool_item(const Content& item, const SpecialTokenMap& special_tokens,
                              bool nested) {
  switch (item.type) {
  case ContentType::Text:
    if (!item.text) return invalid("text content type must have text field");
    // Text goes through special-token replacement before being wrapped.
    return spaced_json(Json{{"content", escape_special_tokens(*item.text, special_tokens)}});
  case ContentType::Thinking:
    return invalid("thinking content type cannot be used in tool messages");
  case ContentType::Image:
    if (!item.image) return invalid("image content type must have image field");
    return spaced_json(Json{{"image_content", item.image->template_placeholder}});
  case ContentType::Document:
    if (nested) return invalid("document content cannot be nested in multipart content");
    if (!item.document) return invalid("document content type must have document field");
    return escaped_json(*item.document, special_tokens);
  case ContentType::Multipart: {
    if (nested) return invalid("multipart content cannot be nested in other multipart content");
    if (!item.multipart) return invalid("multipart content type must have multipart field");
    // Parts are joined with ", " inside brackets, matching the spaced style of write_json. Two
    // text parts "a" and "b" give [{"content": "a"}, {"content": "b"}].
    std::string out = "[";
    for (std::size_t k = 0; k < item.multipart->size(); ++k) {
      auto part = tool_item((*item.multipart)[k], special_tokens, true);
      // The first failing part stops the whole item.
      if (!part) return std::move(part).error();
      if (k) out += ", ";
      out += part.value();
    }
    out += ']';
    return out;
  }
  // Unknown leaves the switch and falls through to the generic error below, as would any value the
  // switch does not name.
  case ContentType::Unknown:
    break;
  }
  return invalid("invalid content type");
}

// Position of every tool-call id in the prompt, from the id table built over the same messages.
// Position 0 belongs to the top-level documents when there are any and is not looked up.
std::unordered_map<std::string_view, std::size_t> positions_of(const request::PromptRenderIds& ids,
                                                               bool has_documents) {
  // The keys are views into `ids.tool_call_ids`, so `ids` must outlive the returned map. If an id
  // repeats, emplace keeps its first position. With documents and the table [x, "a", "b"], "a"
  // maps to 1 and "b" to 2.
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(ids.tool_call_ids.size());
  for (std::size_t p = has_documents ? 1 : 0; p < ids.tool_call_ids.size(); ++p)
    positions.emplace(ids.tool_call_ids[p], p);
  return positions;
}

// Only ASCII letters change, so UTF-8 multibyte sequences pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The Jinja form of one prepared tool-call text.
Result<Json> jinja_tool_call(std::string_view text, bool xelt_format) {
  // Reads back a call text written by messages_to_template. A missing key becomes null instead of
  // an error, but text that is not a JSON object fails.
  auto parsed = parse(text);
  if (!parsed) return std::move(parsed).error();
  const Json& call = parsed.value();
  if (!call.is_object())
    return json::JsonError{json::invalid_type_message(call, json::EXPECTED_MAP)};
  Json id = nullptr;
  Json name = nullptr;
  Json arguments = nullptr;
  if (auto it = call.find("tool_call_id"); it != call.end()) id = *it;
  if (auto it = call.find("tool_name"); it != call.end()) name = *it;
  if (auto it = call.find("parameters"); it != call.end()) arguments = *it;
  // The format-4 templates write the name into a JSON string; the format-5 ones escape it for
  // an XML attribute themselves.
  if (!xelt_format && name.is_string())
    name = json::json_escape_string(name.get_ref<const std::string&>());
  // Names that are not strings are passed on as they are.
  Json function = Json::object();
  function["name"] = std::move(name);
  function["arguments"] = std::move(arguments);
  Json out = Json::object();
  out["id"] = std::move(id);
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// The tool-result messages that replace one prepared "TOOL" message: one per tool call, in order
// of first appearance, each holding the parsed documents of its results.
Result<std::vector<Json>> jinja_tool_results(const Json& results) {
  // `group_of` maps each tool-call id to the index of its group in `groups`, so the groups keep
  // the order in which their ids first appear. For results with ids 2, 0, 2 there are two groups:
  // the one for 2 holds the documents of the first and third results.
  std::vector<Json> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (const Json& result : results) {
    const Json* id = nullptr;
    const Json* documents = nullptr;
    if (result.is_object()) {
      if (auto it = result.find("tool_call_id"); it != result.end()) id = &*it;
      if (auto it = result.find("documents"); it != result.end()) documents = &*it;
    }
    // The id must be an integer. Unsigned values above the int64 maximum, such as 2^63, are
    // refused, so the get<std::int64_t>() below is exact.
    const bool id_ok =
        id && (id->is_number_integer() &&
               (!id->is_number_unsigned() ||
                id->get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (!id_ok) return invalid("Invalid tool call id in results during jinja conversion");
    if (!documents->is_array())
      return invalid("Invalid tool result documents during jinja conversion");
    const std::int64_t key = id->get<std::int64_t>();
    // For an id already seen, emplace returns the existing slot and `fresh` is false, so the
    // documents are appended to that earlier group.
    auto [slot, fresh] = group_of.emplace(key, groups.size());
    if (fresh) {
      Json message = Json::object();
      message["role"] = "tool";
      message["tool_call_id"] = key;
      message["content"] = Json::array();
      groups.push_back(std::move(message));
    }
    Json& content = groups[slot->second]["content"];
    for (const Json& doc : *documents) {
      // Each document is a JSON text and is parsed back into a value. A non-string document, or
      // text that does not parse, fails the whole conversion.
      if (!doc.is_string()) return invalid("Invalid tool document format during jinja conversion");
      auto parsed = parse(doc.get_ref<const std::string&>());
      if (!parsed) return std::move(parsed).error();
      Json data = Json::object();
      data["data"] = std::move(parsed).value();
      Json item = Json::object();
      item["type"] = "document";
      item["document"] = std::move(data);
      content.push_back(std::move(item));
    }
  }
  return groups;
}

} // namespace

std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos) {
  if (infos.empty()) return std::string(text);
  // A stable sort keeps the caller's order among equal positions. For a citation whose start
  // equals its end, the opening marker therefore stays before the closing one, because markers_for
  // pushes it first.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  std::string out;
  // The 12 bytes per marker is only a capacity hint; the output grows past it if needed.
  out.reserve(text.size() + infos.size() * 12);
  std::size_t byte = 0; // where character `chars` starts
  std::size_t chars = 0;
  for (const CitationInsertInfo& info : infos) {
    // Advance to the character the marker stands before, copying the text on the way.
    const std::size_t from = byte;
    // Each step skips one lead byte and then its continuation bytes. In "héllo", where é takes 2
    // bytes, position 2 ends at byte 3, the start of 'l'.
    while (chars < info.position && byte < text.size()) {
      ++byte;
      while (byte < text.size() &&
             text::is_continuation_byte(static_cast<unsigned char>(text[byte])))
        ++byte;
      ++chars;
    }
    // Only the slice since the previous marker is copied. When several markers share a position,
    // the slice is empty after the first one.
    out.append(text, from, byte - from);
    // A position equal to the character count is still reached: for "ab", position 2 puts the
    // marker at the end.
    if (chars < info.position) break; // past the end: this marker and the later ones are dropped
    if (info.is_close) {
      out += "</co: ";
      out += info.text;
      out += '>';
    } else {
      out += "<co>";
    }
  }
  // After a break `byte` already equals the text size, so nothing more is appended.
  out.append(text, byte, std::string_view::npos);
  return out;
}

// The output keeps the order of `tools`. Name and description go through json_escape_string, while
// the parameters are written whole as one spaced JSON text.
Result<Json> tools_to_template(const std::vector<request::Tool>& tools) {
  Json out = Json::array();
  for (const request::Tool& tool : tools) {
    auto schema = spaced_json(tool.parameters);
    if (!schema) return std::move(schema).error();
    Json definition = Json::object();
    definition["description"] = json::json_escape_string(tool.description);
    definition["json_schema"] = std::move(schema).value();
    Json prepared = Json::object();
    prepared["name"] = json::json_escape_string(tool.name);
    prepared["definition"] = std::move(definition);
    out.push_back(std::move(prepared));
  }
  return out;
}

Result<Json> messages_to_template(const std::vector<Message>& messages,
                                  const std::vector<request::Document>& documents,
                                  const SpecialTokenMap& special_tokens) {
  // The id table is built over the same messages and documents, so every position written below
  // matches the ones the results use. `positions` holds views into `ids`.
  const auto ids = request::PromptRenderIds::from_messages(messages, documents);
  const auto positions = positions_of(ids, !documents.empty());

  // Holds views of every tool-call id across the whole conversation, so an id used twice anywhere
  // is refused. The views point into `messages`, which outlive this function.
  std::unordered_set<std::string_view> seen_calls;
  // Result slot of each tool-call id within the current "TOOL" message; a new "TOOL" message
  // starts with no slots, so an id answered again after another turn gets a new result there.
  std::unordered_map<std::string_view, std::size_t> slots;
  std::vector<TemplateMessage> out;
  out.reserve(messages.size());

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // Consecutive tool messages merge into one "TOOL" template message. For tool messages
    // answering a, b, a in a row, one "TOOL" message gets two results: a, holding the documents of
    // the first and third messages, then b.
    if (message.role == Role::Tool) {
      if (!message.tool_call_id)
        return invalid("tool message[" + std::to_string(i) + "] missing tool_call_id");
      const std::string& call_id = *message.tool_call_id;
      if (out.empty() || out.back().role != "TOOL") {
        out.push_back({"TOOL", {}, {}, {}});
        slots.clear();
      }
      TemplateMessage& tool_message = out.back();
      auto [slot, fresh] = slots.emplace(call_id, tool_message.tool_results.size());
      // positions.at requires the answered id to be in the id table and throws std::out_of_range
      // otherwise.
      if (fresh) tool_message.tool_results.push_back({positions.at(call_id), {}});
      auto& docs = tool_message.tool_results[slot->second].documents;
      // Each content item becomes one document text of that result.
      for (const Content& item : message.content) {
        auto text = tool_item(item, special_tokens, false);
        if (!text) return std::move(text).error();
        docs.push_back(std::move(text).value());
      }
      continue;
    }

    // Tool-call ids are checked before any content is converted, so an empty or repeated id fails
    // before content errors of the same message.
    if (!message.tool_calls.empty()) {
      if (message.role != Role::Chatbot)
        return invalid("tool calls are only supported for chatbot/assistant messages");
      for (const request::ToolCall& call : message.tool_calls) {
        if (call.id.empty())
          return invalid("message[" + std::to_string(i) + "] has tool call with empty id");
        if (!seen_calls.insert(call.id).second)
          return invalid("message[" + std::to_string(i) +
                         "] has duplicate tool call id: " + call.id);
      }
    }

    TemplateMessage prepared;
    prepared.role = request::template_text(message.role);
    prepared.content.reserve(message.content.size());
    for (std::size_t k = 0; k < message.content.size(); ++k) {
      const Content& item = message.content[k];
      // A missing text or thinking field becomes the empty string here, unlike in tool_item, which
      // refuses a text item without text.
      static const std::string EMPTY;
      switch (item.type) {
      case ContentType::Text: {
        const std::string& text = item.text ? *item.text : EMPTY;
        // System text is neither replaced nor marked with citations.
        if (message.role == Role::System)
          prepared.content.push_back({"text", text});
        else
          prepared.content.push_back({"text", user_text(text, message, k, special_tokens)});
        break;
      }
      case ContentType::Thinking:
        // `k` decides which citations apply: a thinking item at index 0 gets the thinking
        // citations.
        prepared.content.push_back({"thinking", user_text(item.thinking ? *item.thinking : EMPTY,
                                                          message, k, special_tokens)});
        break;
      case ContentType::Image:
        // A missing image gives an empty placeholder instead of an error.
        prepared.content.push_back(
            {"image", item.image ? item.image->template_placeholder : std::string()});
        break;
      // Unknown items are dropped without an error.
      case ContentType::Unknown:
        break;
      case ContentType::Document:
        return invalid("content type object is not supported for non-tool messages");
      case ContentType::Multipart:
        return invalid("content type multipart is not supported for non-tool messages");
      }
    }

    prepared.tool_calls.reserve(message.tool_calls.size());
    for (const request::ToolCall& call : message.tool_calls) {
      // The parameters are parsed so that they are embedded as a JSON value, not a quoted string.
      // Parameters that are not valid JSON fail the request.
      auto parameters = parse(call.parameters);
      if (!parameters) return std::move(parameters).error();
      Json entry = Json::object();
      // The id is the decimal text of the call's position. With documents present, the first call
      // id in the table is written as "1".
      entry["tool_call_id"] = std::to_string(positions.at(call.id));
      entry["tool_name"] = call.name;
      entry["parameters"] = std::move(parameters).value();
      // The whole call is stored as one spaced JSON text, which jinja_tool_call later parses back.
      auto text = spaced_json(entry);
      if (!text) return std::move(text).error();
      prepared.tool_calls.push_back(std::move(text).value());
    }
    out.push_back(std::move(prepared));
  }

  Json result = Json::array();
  result.get_ref<Json::array_t&>().reserve(out.size());
  for (TemplateMessage& m : out)
    result.push_back(message_to_map(std::move(m)));
  return result;
}

Result<Json> docs_to_template(const std::vector<request::Document>& documents,
                              const SpecialTokenMap& special_tokens) {
  // One spaced JSON text per document, in input order.
  Json out = Json::array();
  for (const request::Document& doc : documents) {
    auto text = escaped_json(doc, special_tokens);
    if (!text) return std::move(text).error();
    out.push_back(std::move(text).value());
  }
  return out;
}

Json docs_to_template_jinja(const std::vector<request::Document>& documents,
                            const SpecialTokenMap& special_tokens) {
  Json out = Json::array();
  // The Jinja form keeps documents as objects, with their keys and values replaced.
  for (const request::Document& doc : documents)
    out.push_back(escape_document_special_tokens(doc, special_tokens));
  return out;
}

Result<std::string> tool_content_item_to_template(const Content& item,
                                                  const SpecialTokenMap& special_tokens) {
  // Called as a top-level item, so documents and multipart are accepted here.
  return tool_item(item, special_tokens, false);
}

// Messages that are not objects are passed through unchanged. A message with a non-empty
// "tool_results" array is replaced by one "tool" message per call, and its other fields are
// dropped.
Result<Json> convert_messages_for_jinja(Json messages, bool xelt_format) {
  Json out = Json::array();
  for (Json& message : messages) {
    if (!message.is_object()) {
      out.push_back(std::move(message));
      continue;
    }
    // Tool calls first: their failures come before those of the tool results.
    Json calls;
    bool had_calls = false;
    if (auto it = message.find("tool_calls");
        it != message.end() && it->is_array() && !it->empty()) {
      had_calls = true;
      // The converted calls are gathered separately and assigned after `message` is moved into
      // `converted`.
      calls = Json::array();
      for (Json& entry : *it) {
        // Only non-empty strings are treated as prepared call texts; any other entry is kept as it
        // is.
        if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) {
          auto call = jinja_tool_call(entry.get_ref<const std::string&>(), xelt_format);
          if (!call) return std::move(call).error();
          calls.push_back(std::move(call).value());
        } else {
          calls.push_back(std::move(entry));
        }
      }
    }

    if (auto it = message.find("tool_results");
        it != message.end() && it->is_array() && !it->empty()) {
      // A result failure stops the whole conversion, after any failure in this message's calls.
      auto groups = jinja_tool_results(*it);
      if (!groups) return std::move(groups).error();
      for (Json& g : groups.value())
        out.push_back(std::move(g));
      continue;
    }

    std::string role;
    // The role is lowered, so the first form's "TOOL" compares equal to "tool". A tool message
    // without results still reaches this point.
    if (auto it = message.find("role"); it != message.end() && it->is_string())
      role = ascii_lower(it->get_ref<const std::string&>());
    Json converted = std::move(message);
    if (had_calls) converted["tool_calls"] = std::move(calls);
    if (role != "tool") {
      // For every non-tool message, each object item also gets a key named after its type that
      // holds a copy of its data: {type: "text", data: "hi"} gains "text": "hi".
      if (auto it = converted.find("content"); it != converted.end() && it->is_array()) {
        std::size_t k = 0;
        for (Json& item : *it) {
          if (item.is_object()) {
            auto type = item.find("type");
            // In a message with tool calls, a first item of type "text" is retyped as "thinking"
            // before its key is added, so it is exposed as "thinking".
            if (k == 0 && had_calls && type != item.end() && *type == "text") *type = "thinking";
            if (type != item.end() && type->is_string()) {
              // Copied out first: inserting may move the entries `type` points into.
              std::string key = type->get<std::string>();
              auto data = item.find("data");
              // An item without "data" gets null under its type key.
              Json value = data != item.end() ? *data : Json();
              item[key] = std::move(value);
            }
          }
          // `k` counts every item, objects or not, so only the item at index 0 is ever retyped.
          ++k;
        }
      }
    }
    out.push_back(std::move(converted));
  }
  return out;
}

Result<JinjaVars> get_jinja_vars(Json messages, const std::vector<request::Tool>& tools,
                                 const std::vector<request::Document>& documents,
                                 const SpecialTokenMap& special_tokens, bool xelt_format) {
  // Failures in the messages come before any tool or document work.
  auto converted = convert_messages_for_jinja(std::move(messages), xelt_format);
  if (!converted) return std::move(converted).error();
  JinjaVars vars;
  vars.messages = std::move(converted).value();
  vars.tools = Json::array();
  for (const request::Tool& tool : tools) {
    Json function = Json::object();
    function["name"] = json::json_escape_string(tool.name);
    function["description"] = json::json_escape_string(tool.description);
    // Tool parameters are copied as a JSON value, not as text. Name and description are escaped as
    // in the first form.
    function["parameters"] = tool.parameters;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    vars.tools.push_back(std::move(entry));
  }
  vars.documents = docs_to_template_jinja(documents, special_tokens);
  return vars;
}

} // namespace quenlo::templating
