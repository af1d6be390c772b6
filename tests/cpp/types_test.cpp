// Reading citations and their sources from JSON, as message citations arrive in the chat input.
#include <gtest/gtest.h>

#include "parsing/types.h"

namespace quenlo::parsing {
namespace {

// A source needs both tool_call_index and tool_result_indices. A missing one sets error to
// "missing field `<name>`". A negative index and a non-object input also fail. Document ids are
// left empty when absent, as {1, {0, 2}, {}} shows.
TEST(Types, ReadSourceAndCitation) {
  Source s;
  std::string error;
  ASSERT_TRUE(read_source(
      json::Json::parse(R"({"tool_call_index": 1, "tool_result_indices": [0, 2]})"), s, error));
  EXPECT_EQ(s, (Source{1, {0, 2}, {}}));
  EXPECT_FALSE(read_source(json::Json::parse(R"({"tool_call_index": 1})"), s, error));
  EXPECT_EQ(error, "missing field `tool_result_indices`");
  EXPECT_FALSE(read_source(
      json::Json::parse(R"({"tool_call_index": -1, "tool_result_indices": []})"), s, error));
  EXPECT_FALSE(read_source(json::Json::parse("[1]"), s, error));

  FilterCitation c;
  const char* full = R"({"start_index": 0, "end_index": 1, "text": "\u00e9", "unknown": 1,
    "sources": [{"tool_call_index": 0, "tool_result_indices": [1], "document_ids": ["d"]}],
    "is_thinking": true})";
  ASSERT_TRUE(read_filter_citation(json::Json::parse(full), c, error)) << error;
  EXPECT_EQ(c, (FilterCitation{0, 1, "\u00e9", {Source{0, {1}, {"d"}}}, true}));
  json::Json missing = json::Json::parse(full);
  missing.erase("is_thinking");
  EXPECT_FALSE(read_filter_citation(missing, c, error));
  EXPECT_EQ(error, "missing field `is_thinking`");
}

} // namespace
} // namespace quenlo::parsing
