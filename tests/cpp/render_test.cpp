// The render entry points: the variable maps in order, template selection, and every error in
// the order the checks run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/builtin_templates.h"
#include "request/reader.h"
#include "templating/render.h"

namespace quenlo::templating {
namespace {

using json::Json;
using request::builtin_template;
using request::BuiltinTemplate;

// Runs one of the options readers on `text`. A ReadError is recorded as a non-fatal failure
// carrying the reader's message, and a default-constructed Options is returned so the test goes on
// to its own checks.
template <class Options, class Read> Options read_with(Read read, const std::string& text) {
  auto parsed = read(Json::parse(text));
  if (auto* err = std::get_if<json::ReadError>(&parsed)) {
    ADD_FAILURE() << err->to_string();
    return {};
  }
  return std::get<Options>(parsed);
}

// Options for the format-3 entry points; a reading error fails the test but still yields default
// options.
request::RenderVrl3Options vrl3(const std::string& text) {
  return read_with<request::RenderVrl3Options>(request::read_render_vrl3_options, text);
}
// Options for formats 4 and 5 alike, since render_vrl5 and vrl5_template_variables take the
// format-4 options type.
request::RenderVrl4Options vrl4(const std::string& text) {
  return read_with<request::RenderVrl4Options>(request::read_render_vrl4_options, text);
}

// Keys in the order items() yields them, so a test can check where each variable sits in the map
// and not only what it holds.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items())
    out.push_back(k);
  return out;
}

// Text to stream after an assertion on a result. It is "(no error)" when the result holds a value,
// so the same message works whether the check expects success or failure.
template <class R> std::string error_of(const R& r) {
  return r ? std::string("(no error)") : r.error().to_string();
}

// Format-3 variable maps. The first case gives additional fields whose names clash with computed
// variables ("messages", "json_mode"); they keep the second and third places but take the computed
// values.
TEST(RenderVariables, Format3) {
  auto vars = vrl3_template_variables(vrl3(R"({
      "additional_template_fields": {"greeting": "hi", "messages": 1, "json_mode": "x"},
      "dev_instruction": "dev", "safety_mode": "Strict", "reasoning_type": "disabled",
      "messages": [{"role": "user", "content": [{"type": "text", "text": "q"}]}]})"));
  // ASSERT stops the test here, so value() below is never called on an error.
  ASSERT_TRUE(vars) << error_of(vars);
  // Additional fields come first; keys of the map keep their place and take the new value.
  EXPECT_EQ(keys(vars.value()),
            (std::vector<std::string>{"greeting", "messages", "json_mode", "preamble", "documents",
                                      "available_tools", "citation_mode", "safety_mode",
                                      "reasoning_options", "skip_preamble", "skip_thinking",
                                      "response_prefix", "json_schema"}));
  // Worked conversion: role "user" becomes "USER" and a text item's "text" becomes "data". Omitted
  // citation quality gives "ON", "Strict" gives "STRICT", and "disabled" reasoning gives enabled
  // false with skip_thinking true. The string "x" given for json_mode is replaced by false.
  EXPECT_EQ(vars.value(), Json::parse(R"({"greeting": "hi",
      "messages": [{"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "q"}], "tool_results": []}],
      "json_mode": false, "preamble": "dev", "documents": [], "available_tools": [], "citation_mode": "ON",
      "safety_mode": "STRICT", "reasoning_options": {"enabled": false}, "skip_preamble": false,
      "skip_thinking": true, "response_prefix": "", "json_schema": null})"));

  // Jinja adds the common and the format-3 variables; citations off leaves enable_citations out.
  vars = vrl3_template_variables(vrl3(R"({"use_jinja": true, "citation_quality": "OFF",
      "reasoning_type": "enabled", "json_schema": "{\"a\": 1}", "response_prefix": "P",
      "available_tools": [{"name": "t", "description": "d", "parameters": {}}]})"));
  // Without additional fields the map starts at preamble. Jinja appends add_generation_prompt,
  // bos_token, a "tools" copy of available_tools, "reasoning", and a response_format that carries
  // the json_schema string as its schema.
  ASSERT_TRUE(vars) << error_of(vars);
  EXPECT_EQ(vars.value(), Json::parse(R"({"preamble": null, "messages": [], "documents": [],
      "available_tools": [{"type": "function", "function": {"name": "t", "description": "d", "parameters": {}}}],
      "citation_mode": "OFF", "safety_mode": null, "reasoning_options": {"enabled": true},
      "skip_preamble": false, "skip_thinking": false, "response_prefix": "P", "json_schema": "{\"a\": 1}",
      "json_mode": false, "add_generation_prompt": true, "bos_token": "<BOS_TOKEN>",
      "regen_tool_call_ids": false, "convert_first_system_msg": false,
      "tools": [{"type": "function", "function": {"name": "t", "description": "d", "parameters": {}}}],
      "reasoning": true, "response_format": {"type": "json_object", "schema": "{\"a\": 1}"},
      "developer_preamble": null})"));

  // Absent reasoning: no reasoning variables; json_mode alone gives a format without schema;
  // absent citation quality (given as null) still enables citations.
  vars = vrl3_template_variables(
      vrl3(R"({"use_jinja": true, "json_mode": true, "citation_quality": null})"));
  // The third case starts from a bare request, so no reasoning_type, no schema, and an explicit
  // null citation quality.
  ASSERT_TRUE(vars) << error_of(vars);
  EXPECT_FALSE(vars.value().contains("reasoning_options"));
  EXPECT_FALSE(vars.value().contains("reasoning"));
  // An absent citation quality leaves citation_mode null, yet enable_citations below is still
  // true.
  EXPECT_EQ(vars.value()["citation_mode"], nullptr);
  EXPECT_EQ(vars.value()["enable_citations"], true);
  EXPECT_EQ(vars.value()["response_format"], Json::parse(R"({"type": "json_object"})"));
}

// Formats 4 and 5 share one request. An additional "grounding" field of 1 keeps its first place
// but takes the computed "ENABLED" (the default grounding), and "extra" passes through unchanged.
TEST(RenderVariables, Formats4And5) {
  const std::string request = R"({"dev_instruction": "dev", "platform_instruction": "plat",
      "additional_template_fields": {"grounding": 1, "extra": [1]},
      "messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n\"q", "parameters": "{}"}]}]})";
  auto vars = vrl4_template_variables(vrl4(request));
  ASSERT_TRUE(vars) << error_of(vars);
  EXPECT_EQ(
      keys(vars.value()),
      (std::vector<std::string>{"grounding", "extra", "developer_instruction",
                                "platform_instruction_override", "messages", "documents",
                                "available_tools", "response_prefix", "json_schema", "json_mode"}));
  EXPECT_EQ(vars.value()["grounding"], "ENABLED");
  EXPECT_EQ(vars.value()["platform_instruction_override"], "plat");

  // Format 5: always Jinja, tool names unescaped; format 4 with Jinja escapes them.
  vars = vrl5_template_variables(vrl4(request));
  ASSERT_TRUE(vars) << error_of(vars);
  EXPECT_EQ(vars.value()["messages"][0]["tool_calls"][0]["function"]["name"], "n\"q");
  EXPECT_EQ(vars.value()["developer_preamble"], "dev");
  EXPECT_EQ(vars.value()["enable_citations"], true);
  // A copy of the request with use_jinja turned on, to compare tool-name escaping against format
  // 5.
  auto with_jinja = vrl4(request);
  with_jinja.use_jinja = true;
  vars = vrl4_template_variables(with_jinja);
  ASSERT_TRUE(vars) << error_of(vars);
  // The quote in the tool name gains a backslash here, while format 5 above kept it bare.
  EXPECT_EQ(vars.value()["messages"][0]["tool_calls"][0]["function"]["name"], "n\\\"q");

  // Grounding given as null is absent: null in the map, citations off.
  vars = vrl4_template_variables(vrl4(R"({"use_jinja": true, "grounding": null})"));
  ASSERT_TRUE(vars) << error_of(vars);
  EXPECT_EQ(vars.value()["grounding"], nullptr);
  EXPECT_EQ(vars.value()["enable_citations"], false);
}

// For each built-in id, the request rendered by template_id (with a decoy template_jinja of
// "other") must equal the request rendered with that built-in's source passed as template_jinja.
// This shows the id wins and names exactly that template. Both "vrl4-hf" and "vrl4_hf" name the
// same template.
TEST(Render, TemplateSelection) {
  // A template id names a built-in template, which wins over template_jinja.
  struct Case {
    std::string id;
    BuiltinTemplate builtin;
    int format;
  };
  const std::vector<Case> cases{
      {"vrl3-v1", BuiltinTemplate::Vrl3V1, 3},
      {"vrl3-v2", BuiltinTemplate::Vrl3V2, 3},
      {"vrl3-v3", BuiltinTemplate::Vrl3V3, 3},
      {"vrl4-v1", BuiltinTemplate::Vrl4V1, 4},
      {"vrl4-v2", BuiltinTemplate::Vrl4V2, 4},
      {"vrl4-hf", BuiltinTemplate::Vrl4Hf, 4},
      {"vrl4_hf", BuiltinTemplate::Vrl4Hf, 4},
      {"vrl5", BuiltinTemplate::Vrl5, 5},
      {"vrl5-strict", BuiltinTemplate::Vrl5Strict, 5},
      {"vrl5-no-escape", BuiltinTemplate::Vrl5NoEscape, 5},
  };
  const std::string conversation =
      R"("messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The built-in source dumped as a JSON string literal, with quotes and newlines escaped, so it
    // can be spliced into the request text.
    const std::string source = Json(std::string(builtin_template(c.builtin))).dump();
    if (c.format == 3) {
      auto by_id =
          render_vrl3(vrl3(R"({"use_jinja": true, "template_jinja": "other", "template_id": ")" +
                           c.id + "\", " + conversation + "}"));
      auto by_text = render_vrl3(
          vrl3(R"({"use_jinja": true, "template_jinja": )" + source + ", " + conversation + "}"));
      ASSERT_TRUE(by_id && by_text) << error_of(by_id) << error_of(by_text);
      EXPECT_EQ(by_id.value(), by_text.value());
    } else {
      auto options = vrl4(R"({"use_jinja": true, "template_jinja": "other", "template_id": ")" +
                          c.id + "\", " + conversation + "}");
      // Formats 4 and 5 read the same options; only the entry point differs.
      auto by_id = c.format == 4 ? render_vrl4(options) : render_vrl5(options);
      auto by_text =
          c.format == 4
              ? render_vrl4(vrl4(R"({"use_jinja": true, "template_jinja": )" + source + ", " +
                                 conversation + "}"))
              : render_vrl5(vrl4(R"({"template_jinja": )" + source + ", " + conversation + "}"));
      ASSERT_TRUE(by_id && by_text) << error_of(by_id) << error_of(by_text);
      EXPECT_EQ(by_id.value(), by_text.value());
    }
  }

  // Custom templates of both engines, with the variables they receive.
  auto liquid = render_vrl4(vrl4(R"({"template": "{{ greeting }}-{{ messages[0].content[0].data }}",
      "additional_template_fields": {"greeting": "hey"}, )" +
                                 conversation + "}"));
  ASSERT_TRUE(liquid) << error_of(liquid);
  EXPECT_EQ(liquid.value(), "hey-Hi");
  // With use_jinja, `template` is ignored. The Jinja side reads the item text as "text", and the
  // absent dev instruction prints as None.
  auto jinja = render_vrl3(vrl3(R"({"use_jinja": true, "template": "ignored",
      "template_jinja": "{{ messages[0].content[0].text }}|{{ developer_preamble }}\n", )" +
                                conversation + "}"));
  ASSERT_TRUE(jinja) << error_of(jinja);
  EXPECT_EQ(jinja.value(), "Hi|None"); // one trailing newline of the source is dropped
  // Format 5 renders template_jinja even with a custom Liquid template beside it.
  auto vrl5 = render_vrl5(vrl4(R"({"template": "liquid", "template_jinja": "jinja"})"));
  ASSERT_TRUE(vrl5) << error_of(vrl5);
  EXPECT_EQ(vrl5.value(), "jinja");
  // The default format-4 Liquid template given explicitly is no custom template.
  auto explicit_default = vrl4("{}");
  EXPECT_TRUE(render_vrl5(explicit_default));
}

// Each case gives a format, a request, and the expected start of the error text; an empty error
// means the render must succeed. The order of the cases shows which check runs first when a
// request breaks several rules.
TEST(Render, Errors) {
  struct Case {
    int format;
    std::string request;
    std::string error;
  };
  // The prefix shared by every validation error.
  const std::string V = "Template validation error: ";
  // A user message with tool calls, which breaks the rule that only chatbot/assistant messages
  // carry them.
  const std::string bad_shape =
      R"({"role": "user", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]})";
  // A tool message with a multipart item, which format 3 rejects and format 4 accepts.
  const std::string multipart =
      R"({"role": "tool", "tool_call_id": "t", "content": [{"type": "multipart", "multipart": []}]})";
  const std::vector<Case> cases{
      // Format 3: multipart anywhere, before message shape errors.
      {3, R"({"messages": [)" + bad_shape + ", " + multipart + "]}",
       V + "multipart content type is not supported for vorrel 3"},
      // An unknown id is reported after preparation, and only when Jinja renders.
      {3, R"({"use_jinja": true, "template_id": "vrl3-v4", "messages": [)" + bad_shape + "]}",
       V + "tool calls are only supported for chatbot/assistant messages"},
      {3, R"({"use_jinja": true, "template_id": "vrl3-v4"})", V + "unknown template id: vrl3-v4"},
      {3, R"({"use_jinja": true, "template_id": "vrl4-v1"})", V + "unknown template id: vrl4-v1"},
      {4, R"({"use_jinja": true, "template_id": "VRL4-V1"})", V + "unknown template id: VRL4-V1"},
      {4, R"({"use_jinja": true, "template_id": "vrl5"})", V + "unknown template id: vrl5"},
      // Format 4 accepts multipart items in tool messages.
      {4, R"({"template": "ok", "messages": [)" + multipart + "]}", ""},
      // Format 5: the id is checked before any preparation.
      {5, R"({"template_id": "vrl4-v1", "messages": [)" + bad_shape + "]}",
       V + "unknown template id: vrl4-v1"},
      {5, R"({"template": "custom"})",
       V + "VRL5 does not support liquid templates; use template_jinja or template_id instead"},
      {5, R"({"template": "custom", "use_jinja": true, "messages": [)" + bad_shape + "]}",
       V + "tool calls are only supported for chatbot/assistant messages"},
      // Engine failures keep the engine's text, place included.
      {4, R"({"template": "{% if %}"})", "Template parsing error: chat_template.liquid:1:"},
      {4, R"({"use_jinja": true, "template_jinja": "{{ a.b.c }}"})", "Template parsing error: "},
      {3, R"({"use_jinja": true, "template_jinja": "{% for %}"})", "Template parsing error: "},
      // An integer the Liquid engine cannot hold fails the render instead of the process,
      // whether or not the template reads it.
      {4, R"({"template": "x", "additional_template_fields": {"n": [18446744073709551615]}})",
       "Template parsing error: chat_template.liquid: integer 18446744073709551615 is out of range "
       "for a template value"},
      {4,
       R"({"use_jinja": true, "template_jinja": "{{ n }}", "additional_template_fields": {"n": 18446744073709551615}})",
       ""},
  };
  // The request text is the trace, so a failing case names itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Result<std::string> r = c.format == 3   ? render_vrl3(vrl3(c.request))
                            : c.format == 4 ? render_vrl4(vrl4(c.request))
                                            : render_vrl5(vrl4(c.request));
    // Success cases stream the error text, so an unexpected failure shows why.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
    } else {
      // ASSERT before error(), since a success result holds no error. Only a prefix is compared
      // because engine messages go on with a position, for example after
      // "chat_template.liquid:1:".
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
}

} // namespace
} // namespace quenlo::templating
