// Reading chat requests: every rule of the reader once, as (input JSON, error with its path),
// and the values and defaults of what reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "request/builtin_templates.h"
#include "request/reader.h"
#include "json/parse.h"

namespace quenlo::request {
namespace {

using json::Json;
using json::ReadError;

// Selects which reader read_error applies to the parsed value.
enum class Kind { Vrl3, Vrl4, Messages, Documents, Citation };

// Reads `text` (through the text parser, so repeated keys count) as `kind`; "" on success.
std::string read_error(Kind kind, const std::string& text) {
  // A text parse error is returned as-is, without running any reader.
  auto parsed = json::parse_json(text);
  if (auto* error = std::get_if<ReadError>(&parsed)) return error->to_string();
  const Json& value = std::get<Json>(parsed);
  // The same success-to-"" rule for every reader, whatever its result type.
  auto error_of = [](const auto& result) {
    const auto* error = std::get_if<ReadError>(&result);
    return error ? error->to_string() : std::string();
  };
  switch (kind) {
  case Kind::Vrl3:
    return error_of(read_render_vrl3_options(value));
  case Kind::Vrl4:
    return error_of(read_render_vrl4_options(value));
  case Kind::Messages:
    return error_of(read_messages(value));
  case Kind::Documents:
    return error_of(read_documents(value));
  case Kind::Citation:
    return error_of(read_filter_citation(value));
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "unreachable";
}

// Shared tails of the role and message-key messages, reused by several cases.
constexpr const char* ROLE_WORDS = "expected one of: unknown, system, user, chatbot, tool";
constexpr const char* MESSAGE_KEYS =
    "expected one of `role`, `content`, `tool_calls`, `tool_call_id`, `citations`";

// Every message begins with the path to the faulty value: keys joined by dots, indices in
// brackets, and no prefix for the root value. Each case compares the full text exactly. In the
// second Messages case only the ASCII letters are lowered; the leading non-ASCII bytes stay as
// given.
TEST(RequestReader, ErrorsWithTheirPaths) {
  struct Case {
    Kind kind;
    const char* input;
    std::string error;
  };
  // The positional cases show a record read from a sequence may be shorter than its field count,
  // but not longer, nor so short that a required field is missing. For example, ["user"] reads
  // while [] fails.
  const Case cases[] = {
      // Enumerations: ASCII letters are lowered, the message shows the lowered word.
      {Kind::Vrl3, R"({"messages": [{"role": "USER"}, {"role": "Chatbot"}]})", ""},
      {Kind::Vrl3, R"({"messages": [{"role": "user"}, {"role": "Assistant"}]})",
       std::string("messages[1].role: invalid Role 'assistant', ") + ROLE_WORDS},
      {Kind::Messages, "[{\"role\": \"\xc3\x9cSER\"}]",
       std::string("[0].role: invalid Role '\xc3\x9cser', ") + ROLE_WORDS},
      {Kind::Vrl3, R"({"citation_quality": "On"})", ""},
      {Kind::Vrl3, R"({"citation_quality": "YES"})",
       "citation_quality: invalid CitationQuality 'yes', expected one of: unknown, off, on"},
      {Kind::Vrl3, R"({"safety_mode": "lenient"})",
       "safety_mode: invalid SafetyMode 'lenient', expected one of: unknown, none, strict, "
       "contextual"},
      {Kind::Vrl4, R"({"grounding": "maybe"})",
       "grounding: invalid Grounding 'maybe', expected one of: unknown, enabled, disabled"},
      {Kind::Vrl4, R"({"reasoning_type": "deep"})",
       "reasoning_type: invalid ReasoningType 'deep', expected one of: unknown, enabled, disabled"},
      {Kind::Messages, R"([{"role": "user", "content": [{"type": "text"}, {"type": "text"},
                          {"type": "picture"}]}])",
       "[0].content[2].type: invalid ContentType 'picture', expected one of: unknown, text, "
       "thinking, image, document, multipart"},
      {Kind::Messages, R"([{"role": "tool", "content": [{"type": "multipart",
                          "multipart": [{"type": "text"}, {"type": 1}]}]}])",
       "[0].content[0].multipart[1].type: invalid type: integer `1`, expected a string"},
      {Kind::Vrl3, R"({"citation_quality": 2})",
       "citation_quality: invalid type: integer `2`, expected a string"},
      // Unknown keys: several accepted keys, one accepted key, the configurations.
      {Kind::Messages, R"([{"role": "user", "name": "x"}])",
       std::string("[0]: unknown field `name`, ") + MESSAGE_KEYS},
      {Kind::Messages,
       R"([{"role": "user", "content": [{"type": "image", "image": {"url": "x"}}]}])",
       "[0].content[0].image: unknown field `url`, expected `template_placeholder`"},
      {Kind::Vrl4, R"({"safety_mode": "none"})",
       "unknown field `safety_mode`, expected one of `messages`, `template_id`, `template`, "
       "`template_jinja`, `use_jinja`, `dev_instruction`, `platform_instruction`, `documents`, "
       "`available_tools`, `grounding`, `reasoning_type`, `response_prefix`, `json_schema`, "
       "`json_mode`, `additional_template_fields`, `escaped_special_tokens`"},
      {Kind::Vrl3, R"({"platform_instruction": "x"})",
       "unknown field `platform_instruction`, expected one of `messages`, `template_id`, "
       "`template`, `template_jinja`, `use_jinja`, `dev_instruction`, `documents`, "
       "`available_tools`, `safety_mode`, `citation_quality`, `reasoning_type`, "
       "`skip_preamble`, `response_prefix`, `json_schema`, `json_mode`, "
       "`additional_template_fields`, `escaped_special_tokens`"},
      // Repeated and missing keys.
      {Kind::Vrl3, R"({"messages": [{"role": "user", "role": "user"}]})",
       "messages[0]: duplicate field `role`"},
      {Kind::Vrl4, R"({"json_mode": true, "json_mode": false})", "duplicate field `json_mode`"},
      {Kind::Messages, R"([{"content": []}])", "[0]: missing field `role`"},
      {Kind::Vrl3, R"({"available_tools": [{"name": "a", "description": "b"}]})",
       "available_tools[0]: missing field `parameters`"},
      {Kind::Messages, R"([{"role": "chatbot", "tool_calls": [{"id": "1", "name": "n"}]}])",
       "[0].tool_calls[0]: missing field `parameters`"},
      // Types.
      {Kind::Messages,
       R"([{"role": "chatbot", "tool_calls": [{"id": "1", "name": "n", "parameters": {}}]}])",
       "[0].tool_calls[0].parameters: invalid type: map, expected a string"},
      {Kind::Vrl3, R"({"messages": {}})", "messages: invalid type: map, expected a sequence"},
      {Kind::Vrl3, R"({"use_jinja": "yes"})",
       "use_jinja: invalid type: string \"yes\", expected a boolean"},
      {Kind::Vrl3, R"({"use_jinja": null})", "use_jinja: invalid type: null, expected a boolean"},
      {Kind::Vrl3, R"({"documents": [{"id": "a"}, 7]})",
       "documents[1]: invalid type: integer `7`, expected a map"},
      {Kind::Vrl4, R"({"available_tools": [{"name": "a", "description": "b", "parameters": []}]})",
       "available_tools[0].parameters: invalid type: sequence, expected a map"},
      {Kind::Vrl4, R"({"additional_template_fields": [1]})",
       "additional_template_fields: invalid type: sequence, expected a map"},
      {Kind::Vrl3, R"({"escaped_special_tokens": {"<|A|>": "a", "<|B|>": 2}})",
       "escaped_special_tokens.<|B|>: invalid type: integer `2`, expected a string"},
      {Kind::Vrl3, R"({"messages": ["user"]})",
       "messages[0]: invalid type: string \"user\", expected struct Message"},
      {Kind::Vrl3, "5", "invalid type: integer `5`, expected struct RenderVrl3Options"},
      {Kind::Vrl4, "null", "invalid type: null, expected struct RenderVrl4Options"},
      {Kind::Messages, "{}", "invalid type: map, expected a sequence"},
      {Kind::Documents, R"([{"id": 1}, "d"])", "[1]: invalid type: string \"d\", expected a map"},
      // Records as sequences of their values.
      {Kind::Messages, R"([["user"], ["tool", [["text", "hi"]], [], "c1"]])", ""},
      {Kind::Vrl3, R"({"available_tools": [["n", "d"]]})",
       "available_tools[0]: invalid length 2, expected struct Tool with 3 elements"},
      {Kind::Messages, R"([[]])", "[0]: invalid length 0, expected struct Message with 5 elements"},
      {Kind::Messages, R"([["user", [], [], null, [], 1]])",
       "[0]: invalid length 6, expected struct Message with 5 elements"},
      {Kind::Messages, R"([["user", [["image", null, null, []]]]])",
       "[0][1][0][3]: invalid length 0, expected struct Image with 1 element"},
      {Kind::Vrl3, R"([[], null, "template text"])", ""},
      {Kind::Vrl3, R"([[], 5])", "[1]: invalid type: integer `5`, expected a string"},
      // Citations: unknown keys are ignored, the rest is as strict as anywhere.
      {Kind::Citation,
       R"({"start_index": 0, "end_index": 1, "text": "x", "extra": 1, "is_thinking": false,
           "sources": [{"tool_call_index": 0, "tool_result_indices": [], "more": 2}]})",
       ""},
      {Kind::Citation, R"({"start_index": 0, "end_index": 1, "text": "x", "sources": []})",
       "missing field `is_thinking`"},
      {Kind::Citation, R"({"start_index": 0, "end_index": 1, "text": "x", "is_thinking": false,
                          "sources": [{"tool_call_index": 0}]})",
       "sources[0]: missing field `tool_result_indices`"},
      {Kind::Citation, R"({"start_index": -1, "end_index": 1, "text": "x", "sources": [],
                          "is_thinking": false})",
       "start_index: invalid value: integer `-1`, expected an unsigned integer"},
      {Kind::Citation, R"({"start_index": 1.0, "end_index": 1, "text": "x", "sources": [],
                          "is_thinking": false})",
       "start_index: invalid type: floating point `1.0`, expected an unsigned integer"},
      {Kind::Citation, R"({"start_index": 0, "end_index": 18446744073709551616, "text": "x"})",
       "end_index: JSON number out of range"},
      {Kind::Citation, R"({"start_index": 0, "end_index": 1, "text": "x", "is_thinking": false,
                          "sources": [{"tool_call_index": 0, "tool_result_indices": [1, "2"]}]})",
       "sources[0].tool_result_indices[1]: invalid type: string \"2\", expected an unsigned "
       "integer"},
      {Kind::Vrl3, R"({"messages": [{"role": "chatbot", "citations": [{"start_index": 0,
          "end_index": 1, "text": "x", "sources": [{"tool_call_index": 0,
          "tool_result_indices": [0], "document_ids": [null]}], "is_thinking": false}]}]})",
       "messages[0].citations[0].sources[0].document_ids[0]: invalid type: null, expected a "
       "string"},
  };
  // The input is streamed so a mismatch names its case.
  for (const Case& c : cases)
    EXPECT_EQ(read_error(c.kind, c.input), c.error) << c.input;
}

// An empty object, or an empty sequence, gives the defaults, while an explicit null clears an
// optional value.
TEST(RequestReader, DefaultsAndAbsentValues) {
  auto read3 = [](const char* text) {
    return std::get<RenderVrl3Options>(read_render_vrl3_options(Json::parse(text)));
  };
  auto read4 = [](const char* text) {
    return std::get<RenderVrl4Options>(read_render_vrl4_options(Json::parse(text)));
  };
  const RenderVrl3Options empty3 = read3("{}");
  // Reading "{}" equals default construction, so reader defaults and struct defaults cannot drift
  // apart.
  EXPECT_EQ(empty3, RenderVrl3Options());
  EXPECT_EQ(empty3.citation_quality, CitationQuality::On);
  // The default template is the built-in format-3 Liquid text, not an empty string.
  EXPECT_EQ(empty3.template_, builtin_template(BuiltinTemplate::Vrl3Liquid));
  // Null differs from omission: omitted citation quality is On, null leaves it unset.
  EXPECT_FALSE(read3(R"({"citation_quality": null})").citation_quality.has_value());
  EXPECT_FALSE(read3(R"({"template_id": null})").template_id.has_value());
  EXPECT_EQ(read3(R"({"citation_quality": "OFF"})").citation_quality, CitationQuality::Off);

  const RenderVrl4Options empty4 = read4("{}");
  EXPECT_EQ(empty4, RenderVrl4Options());
  EXPECT_EQ(empty4.grounding, Grounding::Enabled);
  // xelt_format is not a readable key of format 4 (it is absent from the key list in
  // ErrorsWithTheirPaths) and stays false.
  EXPECT_FALSE(empty4.xelt_format);
  EXPECT_EQ(empty4.template_, builtin_template(BuiltinTemplate::Vrl4Liquid));
  EXPECT_FALSE(read4(R"({"grounding": null})").grounding.has_value());
  // The array form fills what it leaves out from the defaults, too.
  EXPECT_EQ(read4("[]"), RenderVrl4Options());
}

// Every format-4 key given once, compared against options built by hand. The positional
// initialisers follow the field orders: Message (role, content, tool_calls, tool_call_id,
// citations) and Content (type, text, thinking, image, document, multipart).
TEST(RequestReader, ReadsEveryField) {
  const char* text = R"({
    "messages": [
      {"role": "system", "content": [{"type": "text", "text": "be brief"}]},
      {"role": "chatbot", "content": [{"type": "thinking", "thinking": "hm"}],
       "tool_calls": [{"id": "c1", "name": "search", "parameters": "{\"q\": 1}"}],
       "citations": [{"start_index": 0, "end_index": 2, "text": "hm", "is_thinking": true,
                      "sources": [{"tool_call_index": 1, "tool_result_indices": [0, 2],
                                   "document_ids": ["a", ""]}]}]},
      {"role": "tool", "tool_call_id": "c1", "content": [
        {"type": "document", "document": {"z": 1, "id": "d1", "a": [true]}},
        {"type": "image", "image": {"template_placeholder": "<img>"}},
        {"type": "multipart", "multipart": [{"type": "text", "text": "t"}]}]}],
    "template_id": "vrl4-v2", "template": "T", "template_jinja": "J", "use_jinja": true,
    "dev_instruction": "dev", "platform_instruction": "plat",
    "documents": [{"title": "x", "id": "doc"}],
    "available_tools": [{"name": "search", "description": "finds", "parameters":
                         {"type": "object", "properties": {"q": {"type": "string"}}}}],
    "grounding": "Disabled", "reasoning_type": "enabled", "response_prefix": "P",
    "json_schema": "{}", "json_mode": true,
    "additional_template_fields": {"b": 1, "a": 2},
    "escaped_special_tokens": {"<|b|>": "B", "<|a|>": "A"}})";
  auto result = read_render_vrl4_options(Json::parse(text));
  ASSERT_TRUE(std::holds_alternative<RenderVrl4Options>(result))
      << std::get<ReadError>(result).to_string();
  const RenderVrl4Options& o = std::get<RenderVrl4Options>(result);

  RenderVrl4Options expected;
  Message system{Role::System, {}, {}, {}, {}};
  system.content.push_back(Content{ContentType::Text, "be brief", {}, {}, {}, {}});
  Message chatbot{Role::Chatbot, {}, {}, {}, {}};
  chatbot.content.push_back(Content{ContentType::Thinking, {}, "hm", {}, {}, {}});
  chatbot.tool_calls.push_back(ToolCall{"c1", "search", "{\"q\": 1}"});
  chatbot.citations.push_back(
      parsing::FilterCitation{0, 2, "hm", {parsing::Source{1, {0, 2}, {"a", ""}}}, true});
  Message tool{Role::Tool, {}, {}, "c1", {}};
  tool.content.push_back(Content{
      ContentType::Document, {}, {}, {}, Json::parse(R"({"z": 1, "id": "d1", "a": [true]})"), {}});
  tool.content.push_back(Content{ContentType::Image, {}, {}, Image{"<img>"}, {}, {}});
  tool.content.push_back(Content{ContentType::Multipart,
                                 {},
                                 {},
                                 {},
                                 {},
                                 std::vector<Content>{{ContentType::Text, "t", {}, {}, {}, {}}}});
  expected.messages = {system, chatbot, tool};
  expected.template_id = "vrl4-v2";
  expected.template_ = "T";
  expected.template_jinja = "J";
  expected.use_jinja = true;
  expected.dev_instruction = "dev";
  expected.platform_instruction = "plat";
  expected.documents = {Json::parse(R"({"title": "x", "id": "doc"})")};
  expected.available_tools = {Tool{"search", "finds", Json::parse(R"({"type": "object",
                                     "properties": {"q": {"type": "string"}}})")}};
  // "Disabled" in the input is read case-insensitively.
  expected.grounding = Grounding::Disabled;
  expected.reasoning_type = ReasoningType::Enabled;
  expected.response_prefix = "P";
  expected.json_schema = "{}";
  expected.json_mode = true;
  expected.additional_template_fields = Json::parse(R"({"b": 1, "a": 2})");
  // The expected tokens list "<|a|>" first while the input gives "<|b|>" first, so equality here
  // does not depend on the order the tokens were given.
  expected.escaped_special_tokens = {{"<|a|>", "A"}, {"<|b|>", "B"}};
  EXPECT_EQ(o, expected);
  // Maps keep the order in which their keys were given.
  EXPECT_EQ(o.messages[2].content[0].document->dump(), R"({"z":1,"id":"d1","a":[true]})");
  EXPECT_EQ(o.additional_template_fields.dump(), R"({"b":1,"a":2})");
}

// Words are matched without regard to case, and "assistant" is not a Role word. Template texts are
// uppercase except content types, which are lowercase.
TEST(RequestReader, EnumerationsAndTheirTemplateTexts) {
  EXPECT_EQ(role_from_word("CHATBOT"), Role::Chatbot);
  EXPECT_EQ(role_from_word("assistant"), std::nullopt);
  EXPECT_EQ(content_type_from_word("MultiPart"), ContentType::Multipart);
  EXPECT_EQ(template_text(Role::Tool), "TOOL");
  EXPECT_EQ(template_text(ContentType::Thinking), "thinking");
  EXPECT_EQ(template_text(CitationQuality::Off), "OFF");
  EXPECT_EQ(template_text(SafetyMode::Contextual), "CONTEXTUAL");
  EXPECT_EQ(template_text(Grounding::Disabled), "DISABLED");
}

// The depth limit is kept by the reader itself: 200 multipart levels built as Json values, never
// parsed from text, are still rejected at 128.
TEST(RequestReader, NestingBuiltByHandIsBoundedToo) {
  Json content = Json::array({Json{{"type", "text"}}});
  for (int i = 0; i < 200; ++i)
    content = Json::array({Json{{"type", "multipart"}, {"multipart", content}}});
  Json messages = Json::array({Json{{"role", "tool"}, {"content", content}}});
  auto result = read_messages(messages);
  ASSERT_TRUE(std::holds_alternative<ReadError>(result));
  EXPECT_EQ(std::get<ReadError>(result).message, "JSON nested deeper than 128 levels");
}

} // namespace
} // namespace quenlo::request
