// Preparation of a chat request for the templates. Two forms:
//
// - The first form, read by the Liquid templates: a list of template messages (role in upper
//   case, tool calls as finished JSON texts, content items as {type, data}, tool results grouped
//   per call), tools as {name, definition: {description, json_schema}} and documents as JSON
//   texts. Every JSON text is written compactly and spaced (", " and ": ").
// - The Jinja form, made from the first: messages in the shape chat templates commonly read
//   (tool calls as {id, type, function: {name, arguments}}, tool results as one "tool" message
//   per call holding document items), tools as {type: "function", function} and documents as
//   objects.
//
// Tool calls never reach the prompt under the caller's ids: each is written with its position in
// the id table (PromptRenderIds), and its results refer to the same position. User text goes
// through special-token replacement; system text does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "request/types.h"
#include "templating/error.h"
#include "templating/escape.h"
#include "json/json.h"

namespace quenlo::templating {

// One citation marker to write into a text: an opening "<co>" (empty text) or a closing
// "</co: text>", before the character with index `position` (Unicode scalar values).
struct CitationInsertInfo {
  std::string text;
  std::size_t position = 0;
  bool is_close = false;
};

// The text with its markers, sorted by position (stable among equal positions). Every marker at
// one position is written, so adjacent citations keep both tags; markers past the end are dropped.
std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos);

// The tools in the first form; fails when a schema cannot be written as JSON.
Result<json::Json> tools_to_template(const std::vector<request::Tool>& tools);

// The messages in the first form, with every shape check of the conversation.
Result<json::Json> messages_to_template(const std::vector<request::Message>& messages,
                                        const std::vector<request::Document>& documents,
                                        const SpecialTokenMap& special_tokens);

// The documents in the first form (JSON texts) and in the Jinja form (objects), after
// special-token replacement of their keys and values.
Result<json::Json> docs_to_template(const std::vector<request::Document>& documents,
                                    const SpecialTokenMap& special_tokens);
json::Json docs_to_template_jinja(const std::vector<request::Document>& documents,
                                  const SpecialTokenMap& special_tokens);

// The JSON text of one content item of a tool turn.
Result<std::string> tool_content_item_to_template(const request::Content& item,
                                                  const SpecialTokenMap& special_tokens);

// The Jinja form of prepared messages (a JSON array as messages_to_template returns it). With
// `xelt_format` the names of earlier tool calls are passed unescaped. The messages are taken by
// value and converted in place: a caller that no longer needs them moves them in, and their
// texts are not copied.
Result<json::Json> convert_messages_for_jinja(json::Json messages, bool xelt_format);

struct JinjaVars {
  json::Json messages;
  json::Json tools;
  json::Json documents;
};

// Messages, tools and documents in the Jinja form; `messages` as for convert_messages_for_jinja.
Result<JinjaVars> get_jinja_vars(json::Json messages, const std::vector<request::Tool>& tools,
                                 const std::vector<request::Document>& documents,
                                 const SpecialTokenMap& special_tokens, bool xelt_format);

} // namespace quenlo::templating
