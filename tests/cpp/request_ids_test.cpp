// The id table built from a message history, and a filter given it through the message history.
#include <gtest/gtest.h>

#include "parsing/filter.h"
#include "request/ids.h"
#include "request/reader.h"

namespace quenlo::request {
namespace {

using json::Json;

// std::get throws if the reader returned a ReadError, so malformed fixture text fails the test
// rather than passing silently.
std::vector<Message> messages_of(const char* text) {
  return std::get<std::vector<Message>>(read_messages(Json::parse(text)));
}

// The same for the top-level documents list.
std::vector<Document> documents_of(const char* text) {
  return std::get<std::vector<Document>>(read_documents(Json::parse(text)));
}

// A user turn, a chatbot turn calling "a" and "b", a result for "a" with two text items, and a
// result for "b" with one document "d1".
constexpr const char* HISTORY = R"([
  {"role": "user", "content": [{"type": "text", "text": "q"}]},
  {"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"},
                                     {"id": "b", "name": "f", "parameters": "{}"}]},
  {"role": "tool", "tool_call_id": "a",
   "content": [{"type": "text", "text": "1"}, {"type": "text", "text": "2"}]},
  {"role": "tool", "tool_call_id": "b",
   "content": [{"type": "document", "document": {"id": "d1", "text": "x"}}]}])";

// Each case gives the expected call-id list and the per-position document-id lists. With HISTORY
// and no documents, "a" gets two "" entries (one per text item) and "b" gets {"d1"}. Top-level
// documents take an extra position 0 with an empty call id, shifting the calls to 1 and 2. A
// non-string or missing id gives "". Results without an id share one "" position. Repeated results
// for "a" fill one position, and a multipart item yields its first part's id only when that part
// is a document.
TEST(PromptRenderIds, Table) {
  struct Case {
    const char* name;
    const char* messages;
    const char* documents;
    std::vector<std::string> tool_call_ids;
    std::vector<std::vector<std::string>> document_ids;
  };
  const Case cases[] = {
      {"calls and results", HISTORY, "[]", {"a", "b"}, {{"", ""}, {"d1"}}},
      {"top-level documents take position 0",
       HISTORY,
       R"([{"id": "x"}, {"id": "y"}])",
       {"", "a", "b"},
       {{"x", "y"}, {"", ""}, {"d1"}}},
      {"ids that are not strings",
       "[]",
       R"([{"id": 5}, {"title": "t"}, {"id": "z"}])",
       {""},
       {{"", "", "z"}}},
      {"a result for a call never announced",
       R"([
         {"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"}]},
         {"role": "tool", "tool_call_id": "zz", "content": [{"type": "text"}]}])",
       "[]",
       {"a", "zz"},
       {{}, {""}}},
      {"tool messages without an id share one position",
       R"([
         {"role": "tool", "content": [{"type": "text"}]},
         {"role": "tool", "content": [{"type": "document", "document": {"id": "q"}}]}])",
       "[]",
       {""},
       {{"", "q"}}},
      {"consecutive results and a repeated call id",
       R"([
         {"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"},
                                            {"id": "a", "name": "f", "parameters": "{}"}]},
         {"role": "tool", "tool_call_id": "a", "content": [{"type": "text"}]},
         {"role": "tool", "tool_call_id": "a", "content": [{"type": "text"}]},
         {"role": "user", "tool_calls": [{"id": "u", "name": "f", "parameters": "{}"}]}])",
       "[]",
       {"a", "u"},
       {{"", ""}, {}}},
      {"multipart results",
       R"([
         {"role": "tool", "tool_call_id": "a", "content": [
           {"type": "multipart", "multipart": [{"type": "document", "document": {"id": "m"}},
                                                {"type": "text", "text": "t"}]},
           {"type": "multipart", "multipart": [{"type": "text", "text": "t"},
                                                {"type": "document", "document": {"id": "n"}}]},
           {"type": "multipart", "multipart": []},
           {"type": "multipart"},
           {"type": "document"}]}])",
       "[]",
       {"a"},
       {{"m", "", "", "", ""}}},
  };
  // The case name is streamed with both checks, so the failing row can be identified.
  for (const Case& c : cases) {
    const PromptRenderIds ids =
        PromptRenderIds::from_messages(messages_of(c.messages), documents_of(c.documents));
    EXPECT_EQ(ids.tool_call_ids, c.tool_call_ids) << c.name;
    EXPECT_EQ(ids.document_ids, c.document_ids) << c.name;
  }
}

// Only a string under the lowercase key "id" of an object counts; anything else gives "".
TEST(PromptRenderIds, ExtractDocId) {
  EXPECT_EQ(extract_doc_id(Json::parse(R"({"id": "d"})")), "d");
  EXPECT_EQ(extract_doc_id(Json::parse(R"({"id": 1})")), "");
  EXPECT_EQ(extract_doc_id(Json::parse(R"({"ID": "d"})")), "");
  EXPECT_EQ(extract_doc_id(Json::parse(R"("d")")), "");
}

// with_message_history returns new options holding the history's document-id table; the filter
// then fills each citation source from it.
TEST(PromptRenderIds, FilterFillsDocumentIdsOfCitations) {
  const parsing::FilterOptions base = parsing::FilterOptions().vrl4();
  parsing::FilterOptions options = with_message_history(
      base, messages_of(HISTORY), documents_of(R"([{"id": "x"}, {"id": "y"}])"));
  EXPECT_EQ(options.document_ids,
            (std::vector<std::vector<std::string>>{{"x", "y"}, {"", ""}, {"d1"}}));
  // The receiver is a value: what it held stays as it was.
  EXPECT_TRUE(base.document_ids.empty());
  // A later history replaces the earlier table.
  EXPECT_TRUE(with_message_history(options, {}, {}).document_ids.empty());

  // The citation "0:[1,0,5],2:[0]" maps position 0's indices 1, 0, 5 to "y", "x" and "" (index 5
  // is past the two documents). Position 2's index 0 maps to "d1".
  parsing::FilterImpl filter = parsing::new_filter(options);
  parsing::FilterAggregatedResult result = filter.process_full_text(
      "<|START_RESPONSE|>Both <co>facts</co: 0:[1,0,5],2:[0]> hold.<|END_RESPONSE|>");
  ASSERT_EQ(result.citations.size(), 1u);
  const auto& sources = result.citations[0].sources;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].tool_result_indices, (std::vector<std::size_t>{1, 0, 5}));
  EXPECT_EQ(sources[0].document_ids, (std::vector<std::string>{"y", "x", ""}));
  EXPECT_EQ(sources[1].document_ids, (std::vector<std::string>{"d1"}));
}

} // namespace
} // namespace quenlo::request
