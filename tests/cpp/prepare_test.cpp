// Preparation of requests for the templates: both forms, citation markers, tool-result runs,
// renumbering, special-token replacement and every failure message.
#include <gtest/gtest.h>

#include <string>

#include "request/reader.h"
#include "templating/escape.h"
#include "templating/prepare.h"

namespace quenlo::templating {
namespace {

using json::Json;

// Reads vrl4 options from JSON text. A read error is recorded as a non-fatal failure and default
// options are returned, so the calling test goes on and its own checks fail as well.
request::RenderVrl4Options read(const std::string& text) {
  auto parsed = request::read_render_vrl4_options(Json::parse(text));
  if (auto* err = std::get_if<json::ReadError>(&parsed)) {
    ADD_FAILURE() << err->to_string();
    return {};
  }
  return std::get<request::RenderVrl4Options>(parsed);
}

// Holds both forms of a prepared request: messages, documents and tools in the first form, and the
// jinja_ fields as get_jinja_vars produces them.
struct Prepared {
  std::string error; // display text of the first failure, or empty
  Json messages, documents, tools;
  Json jinja_messages, jinja_documents, jinja_tools;
};

// Keeps only the error text; every Json field stays default-constructed.
Prepared failed(const QuenloError& e) {
  Prepared p;
  p.error = e.to_string();
  return p;
}

// Runs the steps in the order tools, messages, documents, Jinja variables, and stops at the first
// error, so a request with several faults reports only the earliest step's message. get_jinja_vars
// receives the messages already converted to the first form, not the raw ones, and only that step
// sees the xelt flag.
Prepared prepare(const std::string& request, bool xelt = false) {
  auto o = read(request);
  Prepared p;
  auto tools = tools_to_template(o.available_tools);
  if (!tools) return failed(tools.error());
  auto messages = messages_to_template(o.messages, o.documents, o.escaped_special_tokens);
  if (!messages) return failed(messages.error());
  auto docs = docs_to_template(o.documents, o.escaped_special_tokens);
  if (!docs) return failed(docs.error());
  auto vars = get_jinja_vars(messages.value(), o.available_tools, o.documents,
                             o.escaped_special_tokens, xelt);
  if (!vars) return failed(vars.error());
  p.messages = messages.value();
  p.documents = docs.value();
  p.tools = tools.value();
  p.jinja_messages = vars.value().messages;
  p.jinja_documents = vars.value().documents;
  p.jinja_tools = vars.value().tools;
  return p;
}

// Each case gives a request, the exact first form of its messages and, unless it is empty, the
// exact Jinja form.
TEST(Prepare, MessagesInBothForms) {
  struct Case {
    const char* name;
    std::string request;
    std::string messages;       // first form
    std::string jinja_messages; // empty: not checked
  };
  // In the first case the system text keeps <|T|> while user and tool text get <T>. The call id
  // call-a becomes 0, its result carries 0, and the quote in its name is escaped; the chatbot's
  // text before its call becomes thinking in the Jinja form. In the second case the top-level
  // documents take 0, so the first call is 1. In the third, results in one TOOL message follow
  // first appearance (b before a), and the second b joins b's documents. In the fourth, the unseen
  // id zz takes the next number, 1.
  const std::vector<Case> cases{
      {"system text keeps tokens, user text is replaced; a call is renumbered and re-spelt",
       R"({"escaped_special_tokens": {"<|T|>": "<T>"},
           "messages": [
             {"role": "system", "content": [{"type": "text", "text": "sys <|T|>"}]},
             {"role": "user", "content": [{"type": "text", "text": "hi <|T|>"}, {"type": "image", "image": {"template_placeholder": "<img>"}}]},
             {"role": "chatbot", "content": [{"type": "text", "text": "plan"}, {"type": "text", "text": "answer"}],
              "tool_calls": [{"id": "call-a", "name": "say \"x\"", "parameters": "{\"a\":1}"}]},
             {"role": "tool", "tool_call_id": "call-a", "content": [{"type": "text", "text": "r <|T|>"}, {"type": "text", "text": "s"}]}]})",
       R"([{"role": "SYSTEM", "tool_calls": [], "content": [{"type": "text", "data": "sys <|T|>"}], "tool_results": []},
           {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "hi <T>"}, {"type": "image", "data": "<img>"}], "tool_results": []},
           {"role": "CHATBOT", "tool_calls": ["{\"tool_call_id\": \"0\", \"tool_name\": \"say \\\"x\\\"\", \"parameters\": {\"a\": 1}}"],
            "content": [{"type": "text", "data": "plan"}, {"type": "text", "data": "answer"}], "tool_results": []},
           {"role": "TOOL", "tool_calls": [], "content": [],
            "tool_results": [{"tool_call_id": 0, "documents": ["{\"content\": \"r <T>\"}", "{\"content\": \"s\"}"]}]}])",
       R"([{"role": "SYSTEM", "tool_calls": [], "content": [{"type": "text", "data": "sys <|T|>", "text": "sys <|T|>"}], "tool_results": []},
           {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "hi <T>", "text": "hi <T>"}, {"type": "image", "data": "<img>", "image": "<img>"}], "tool_results": []},
           {"role": "CHATBOT", "tool_calls": [{"id": "0", "type": "function", "function": {"name": "say \\\"x\\\"", "arguments": {"a": 1}}}],
            "content": [{"type": "thinking", "data": "plan", "thinking": "plan"}, {"type": "text", "data": "answer", "text": "answer"}], "tool_results": []},
           {"role": "tool", "tool_call_id": 0, "content": [{"type": "document", "document": {"data": {"content": "r <T>"}}},
                                                           {"type": "document", "document": {"data": {"content": "s"}}}]}])"},
      {"top-level documents take position 0",
       R"({"documents": [{"id": "x"}],
           "messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]},
                        {"role": "tool", "tool_call_id": "a", "content": [{"type": "document", "document": {"id": "d1", "n": 1.0}}]}]})",
       R"([{"role": "CHATBOT", "tool_calls": ["{\"tool_call_id\": \"1\", \"tool_name\": \"f\", \"parameters\": {}}"], "content": [], "tool_results": []},
           {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [{"tool_call_id": 1, "documents": ["{\"id\": \"d1\", \"n\": 1.0}"]}]}])",
       R"([{"role": "CHATBOT", "tool_calls": [{"id": "1", "type": "function", "function": {"name": "f", "arguments": {}}}], "content": [], "tool_results": []},
           {"role": "tool", "tool_call_id": 1, "content": [{"type": "document", "document": {"data": {"id": "d1", "n": 1.0}}}]}])"},
      {"consecutive tool messages share one TOOL message; a repeated id in one run shares a result",
       R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "1"}, {"id": "b", "name": "g", "parameters": "2"}]},
                        {"role": "tool", "tool_call_id": "b", "content": [{"type": "text", "text": "b1"}]},
                        {"role": "tool", "tool_call_id": "a", "content": [{"type": "text", "text": "a1"}]},
                        {"role": "tool", "tool_call_id": "b", "content": [{"type": "text", "text": "b2"}]}]})",
       R"([{"role": "CHATBOT", "tool_calls": ["{\"tool_call_id\": \"0\", \"tool_name\": \"f\", \"parameters\": 1}", "{\"tool_call_id\": \"1\", \"tool_name\": \"g\", \"parameters\": 2}"], "content": [], "tool_results": []},
           {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [
              {"tool_call_id": 1, "documents": ["{\"content\": \"b1\"}", "{\"content\": \"b2\"}"]},
              {"tool_call_id": 0, "documents": ["{\"content\": \"a1\"}"]}]}])",
       R"([{"role": "CHATBOT", "tool_calls": [{"id": "0", "type": "function", "function": {"name": "f", "arguments": 1}}, {"id": "1", "type": "function", "function": {"name": "g", "arguments": 2}}], "content": [], "tool_results": []},
           {"role": "tool", "tool_call_id": 1, "content": [{"type": "document", "document": {"data": {"content": "b1"}}}, {"type": "document", "document": {"data": {"content": "b2"}}}]},
           {"role": "tool", "tool_call_id": 0, "content": [{"type": "document", "document": {"data": {"content": "a1"}}}]}])"},
      {"a turn between tool messages starts a new TOOL message, where a repeated id gets a new "
       "result",
       R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]},
                        {"role": "tool", "tool_call_id": "a", "content": [{"type": "text", "text": "1"}]},
                        {"role": "user", "content": [{"type": "text", "text": "u"}]},
                        {"role": "tool", "tool_call_id": "zz", "content": [{"type": "text", "text": "2"}]},
                        {"role": "tool", "tool_call_id": "a", "content": [{"type": "text", "text": "3"}]}]})",
       R"([{"role": "CHATBOT", "tool_calls": ["{\"tool_call_id\": \"0\", \"tool_name\": \"f\", \"parameters\": {}}"], "content": [], "tool_results": []},
           {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [{"tool_call_id": 0, "documents": ["{\"content\": \"1\"}"]}]},
           {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "u"}], "tool_results": []},
           {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [
              {"tool_call_id": 1, "documents": ["{\"content\": \"2\"}"]},
              {"tool_call_id": 0, "documents": ["{\"content\": \"3\"}"]}]}])",
       ""},
      {"tool items: multipart, image and escaped documents; absent texts count as empty",
       R"({"escaped_special_tokens": {"<x>": "[x]"},
           "messages": [{"role": "tool", "tool_call_id": "t", "content": [
              {"type": "multipart", "multipart": [{"type": "text", "text": "p<x>"}, {"type": "image", "image": {"template_placeholder": "<x>"}}]},
              {"type": "document", "document": {"<x>": "<x>", "[x]": 2, "k": [{"v": "<x>"}]}}]},
             {"role": "user", "content": [{"type": "text"}, {"type": "thinking"}, {"type": "unknown"}, {"type": "image"}]}]})",
       R"([{"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [{"tool_call_id": 0, "documents": [
              "[{\"content\": \"p[x]\"}, {\"image_content\": \"<x>\"}]",
              "{\"[x]\": 2, \"k\": [{\"v\": \"[x]\"}]}"]}]},
           {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": ""}, {"type": "thinking", "data": ""}, {"type": "image", "data": ""}], "tool_results": []}])",
       R"([{"role": "tool", "tool_call_id": 0, "content": [
              {"type": "document", "document": {"data": [{"content": "p[x]"}, {"image_content": "<x>"}]}},
              {"type": "document", "document": {"data": {"[x]": 2, "k": [{"v": "[x]"}]}}}]},
           {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "", "text": ""}, {"type": "thinking", "data": "", "thinking": ""}, {"type": "image", "data": "", "image": ""}], "tool_results": []}])"},
  };
  // The last case shows several rules at once. A multipart item becomes one JSON array document,
  // and the image placeholder is left unreplaced. The key <x> becomes [x] and yields to the later
  // value 2. A user item of unknown type is dropped, and absent texts become empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepare(c.request);
    // A preparation error ends the test here, since every other field would then be empty.
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.messages, Json::parse(c.messages)) << p.messages.dump();
    // An empty jinja_messages skips the Jinja check, as the fourth case does.
    if (!c.jinja_messages.empty()) {
      EXPECT_EQ(p.jinja_messages, Json::parse(c.jinja_messages)) << p.jinja_messages.dump();
    }
  }
}

// A quote in a tool name reaches the Jinja form as backslash-quote unless xelt is set, in which
// case the name passes through as given.
TEST(Prepare, XeltFormatPassesToolNamesUnescaped) {
  const std::string request =
      R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "q\"n", "parameters": "{}"}]}]})";
  EXPECT_EQ(prepare(request, false).jinja_messages[0]["tool_calls"][0]["function"]["name"],
            "q\\\"n");
  EXPECT_EQ(prepare(request, true).jinja_messages[0]["tool_calls"][0]["function"]["name"], "q\"n");
}

TEST(Prepare, ToolsAndDocuments) {
  Prepared p = prepare(R"({
    "escaped_special_tokens": {"<|T|>": ""},
    "available_tools": [{"name": "web\"search", "description": "line\nbreak", "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}],
    "documents": [{"id": "a<|T|>", "text": "x,y:z", "n": 2.50}, {"b": "<|T|>", "<|T|>b": 1}]})");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.tools,
            Json::parse(R"([{"name": "web\\\"search", "definition": {"description": "line\\nbreak",
      "json_schema": "{\"type\": \"object\", \"properties\": {\"q\": {\"type\": \"string\"}}}"}}])"));
  EXPECT_EQ(
      p.jinja_tools,
      Json::parse(
          R"([{"type": "function", "function": {"name": "web\\\"search", "description": "line\\nbreak",
      "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}])"));
  // Keys and values are replaced; two keys that become equal keep the first place, last value.
  EXPECT_EQ(p.documents,
            Json::parse(R"(["{\"id\": \"a\", \"text\": \"x,y:z\", \"n\": 2.5}", "{\"b\": 1}"])"));
  // In the second document, b's value becomes empty, and then <|T|>b becomes a second b. That key
  // keeps the first place and takes the later value 1, leaving only b: 1.
  EXPECT_EQ(p.jinja_documents,
            Json::parse(R"([{"id": "a", "text": "x,y:z", "n": 2.5}, {"b": 1}])"));
}

// Each case gives a chatbot message's content items and citations, and the data each item must
// hold once the citation tags are inserted.
TEST(Prepare, CitationMarkers) {
  struct Case {
    const char* name;
    std::string content;   // content items of a chatbot message
    std::string citations; // its citations
    std::string expected;  // data of its content items
  };
  // Builds one citation as request JSON. Start and end count scalar values, and thinking ties the
  // citation to the thinking item.
  auto cite = [](int start, int end, const std::string& sources, bool thinking = false) {
    return R"({"start_index": )" + std::to_string(start) + R"(, "end_index": )" +
           std::to_string(end) + R"(, "text": "", "is_thinking": )" +
           (thinking ? "true" : "false") + R"(, "sources": )" + sources + "}";
  };
  // One source, call 0 with result 0, which a closing tag writes as 0:[0].
  const std::string s00 = R"([{"tool_call_index": 0, "tool_result_indices": [0]}])";
  // In the overlapping case, the first citation's sources are grouped by call index in ascending
  // order, with each call's result indices in the order given: call 2 with [1] and later [0], plus
  // call 0 with [3], give 0:[3],2:[1,0]. Each span closes at its own end, so the two spans' tags
  // cross. A span past the end gets an opening tag and no closing one.
  const std::vector<Case> cases{
      {"one citation from 0 to 5 of eleven characters",
       R"([{"type": "text", "text": "hello world"}])", "[" + cite(0, 5, s00) + "]",
       R"(["<co>hello</co: 0:[0]> world"])"},
      {"multi-byte text counts scalar values",
       R"([{"type": "text", "text": "h\u00e9\u2603\ud83d\ude00 x"}])", "[" + cite(1, 4, s00) + "]",
       R"(["h<co>\u00e9\u2603\ud83d\ude00</co: 0:[0]> x"])"},
      {"adjacent citations keep both tags; the end of the text takes a marker",
       R"([{"type": "text", "text": "abcdef"}])",
       "[" + cite(0, 3, s00) + "," +
           cite(3, 6, R"([{"tool_call_index": 1, "tool_result_indices": [2]}])") + "]",
       R"(["<co>abc</co: 0:[0]><co>def</co: 1:[2]>"])"},
      {"overlapping citations, grouped sources in ascending call index",
       R"([{"type": "text", "text": "abcdef"}])",
       "[" +
           cite(
               1, 4,
               R"([{"tool_call_index": 2, "tool_result_indices": [1]}, {"tool_call_index": 0, "tool_result_indices": [3]}, {"tool_call_index": 2, "tool_result_indices": [0]}])") +
           "," + cite(2, 5, s00) + "]",
       R"(["a<co>b<co>cd</co: 0:[3],2:[1,0]>e</co: 0:[0]>f"])"},
      {"an empty span and a span past the end", R"([{"type": "text", "text": "ab"}])",
       "[" + cite(1, 1, s00) + "," + cite(1, 9, s00) + "]", R"(["a<co></co: 0:[0]><co>b"])"},
      {"thinking citations go to item 0, answer citations to item 1, none to item 2",
       R"([{"type": "thinking", "thinking": "think"}, {"type": "text", "text": "answer"}, {"type": "text", "text": "third"}])",
       "[" + cite(0, 2, s00, true) + "," + cite(1, 3, s00) + "]",
       R"(["<co>th</co: 0:[0]>ink", "a<co>ns</co: 0:[0]>wer", "third"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepare(R"({"messages": [{"role": "chatbot", "content": )" + c.content +
                         R"(, "citations": )" + c.citations + "}]}");
    ASSERT_EQ(p.error, "");
    Json data = Json::array();
    // Collects the data of each first-form content item, where the tags are expected.
    for (const Json& item : p.messages[0]["content"])
      data.push_back(item["data"]);
    EXPECT_EQ(data, Json::parse(c.expected));
  }
  // Text from 0 with no markers is returned as it is.
  EXPECT_EQ(build_text_with_citation("abc", {}), "abc");
}

// Each message list must fail with exactly the text given. Since prepare reports only the first
// failure, each case carries a single fault, apart from the two ordering cases at the end.
TEST(Prepare, Failures) {
  struct Case {
    std::string messages;
    std::string error;
  };
  const std::string V = "Template validation error: ";
  const std::vector<Case> cases{
      {R"([{"role": "user", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]}])",
       V + "tool calls are only supported for chatbot/assistant messages"},
      {R"([{"role": "user"}, {"role": "chatbot", "tool_calls": [{"id": "", "name": "f", "parameters": "{}"}]}])",
       V + "message[1] has tool call with empty id"},
      {R"([{"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]},
          {"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]}])",
       V + "message[1] has duplicate tool call id: a"},
      {R"([{"role": "user"}, {"role": "tool"}])", V + "tool message[1] missing tool_call_id"},
      {R"([{"role": "user", "content": [{"type": "document", "document": {}}]}])",
       V + "content type object is not supported for non-tool messages"},
      {R"([{"role": "system", "content": [{"type": "multipart", "multipart": []}]}])",
       V + "content type multipart is not supported for non-tool messages"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "text"}]}])",
       V + "text content type must have text field"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "thinking", "thinking": "x"}]}])",
       V + "thinking content type cannot be used in tool messages"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "image"}]}])",
       V + "image content type must have image field"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "document"}]}])",
       V + "document content type must have document field"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "multipart"}]}])",
       V + "multipart content type must have multipart field"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "unknown"}]}])",
       V + "invalid content type"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "multipart", "multipart": [{"type": "document", "document": {}}]}]}])",
       V + "document content cannot be nested in multipart content"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "multipart", "multipart": [{"type": "multipart", "multipart": []}]}]}])",
       V + "multipart content cannot be nested in other multipart content"},
      {R"([{"role": "tool", "tool_call_id": "t", "content": [{"type": "multipart", "multipart": [{"type": "text", "text": "a"}, {"type": "thinking"}]}]}])",
       V + "thinking content type cannot be used in tool messages"},
      // The tool-call checks of a message come before its content, its parameters after.
      {R"([{"role": "chatbot", "content": [{"type": "document"}], "tool_calls": [{"id": "", "name": "f", "parameters": "{}"}]}])",
       V + "message[0] has tool call with empty id"},
      {R"([{"role": "chatbot", "content": [{"type": "document"}], "tool_calls": [{"id": "a", "name": "f", "parameters": "{"}]}])",
       V + "content type object is not supported for non-tool messages"},
  };
  // Each list is wrapped in a request holding nothing but messages, so only the messages vary
  // between cases.
  for (const auto& c : cases) {
    Prepared p = prepare(R"({"messages": )" + c.messages + "}");
    EXPECT_EQ(p.error, c.error) << c.messages;
  }
  // Parameters that are not JSON fail with the parser's message.
  Prepared p = prepare(
      R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{\"a\":"}]}]})");
  // Only the prefix is fixed; the rest of the text is the JSON parser's own message.
  EXPECT_TRUE(p.error.starts_with("JSON serialization error: ")) << p.error;
}

// convert_messages_for_jinja is fed first-form messages directly, with malformed tool results: an
// id that is a fraction, one that is very large, one that is missing, documents that are not an
// array, and a document that is not a string. Each must give its own validation message.
TEST(Prepare, JinjaConversionChecksItsInput) {
  struct Case {
    std::string messages;
    std::string error;
  };
  const std::string V = "Template validation error: ";
  const std::vector<Case> cases{
      {R"([{"role": "TOOL", "tool_results": [{"tool_call_id": -1.5, "documents": []}]}])",
       V + "Invalid tool call id in results during jinja conversion"},
      {R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 18446744073709551615, "documents": []}]}])",
       V + "Invalid tool call id in results during jinja conversion"},
      {R"([{"role": "TOOL", "tool_results": [{"documents": []}]}])",
       V + "Invalid tool call id in results during jinja conversion"},
      {R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1, "documents": {}}]}])",
       V + "Invalid tool result documents during jinja conversion"},
      {R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1, "documents": [1]}]}])",
       V + "Invalid tool document format during jinja conversion"},
  };
  for (const auto& c : cases) {
    auto r = convert_messages_for_jinja(Json::parse(c.messages), false);
    ASSERT_FALSE(r) << c.messages;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A document string, and then a tool call string, that are not valid JSON fail as
  // JsonSerialization rather than validation. Only the kind is checked, since the text comes from
  // the parser.
  auto r = convert_messages_for_jinja(
      Json::parse(
          R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1, "documents": ["{"]}]}])"),
      false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuenloError::Kind::JsonSerialization);
  r = convert_messages_for_jinja(Json::parse(R"([{"role": "CHATBOT", "tool_calls": ["nope"]}])"),
                                 false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuenloError::Kind::JsonSerialization);
}

// Entries are applied in order, each to the output of the ones before: in "ab", a to b gives "bb",
// and then b to c gives "cc". Within one entry, matches are taken left to right without overlap,
// so aa in aaa leaves one a. An empty key also inserts its value once at the end, so an empty text
// gets exactly one copy.
TEST(Escape, SpecialTokens) {
  struct Case {
    std::string text;
    SpecialTokenMap map;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"<|START_OF_TURN_TOKEN|>hi",
       {{"<|START_OF_TURN_TOKEN|>", "START_OF_TURN_TOKEN"}},
       "START_OF_TURN_TOKENhi"},
      {"ab", {{"a", "b"}, {"b", "c"}}, "cc"}, // later entries see earlier output
      {"aaa", {{"aa", "x"}}, "xa"},           // non-overlapping, left to right
      {"a\u00e9", {{"", "-"}}, "-a-\u00e9-"}, // an empty key: before every character
      {"", {{"", "-"}}, "-"},
      {"text", {}, "text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_special_tokens(c.text, c.map), c.expected) << c.text;
  // The value form walks arrays and objects and leaves numbers and null as they are. It replaces
  // keys too: key a becomes b and meets the existing b, whose later null value wins.
  EXPECT_EQ(
      escape_value_special_tokens(Json::parse(R"([1, "a", {"a": "a", "b": null}])"), {{"a", "b"}}),
      Json::parse(R"([1, "b", {"b": null}])"));
}

} // namespace
} // namespace quenlo::templating
