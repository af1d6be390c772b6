// The vocabulary of the output filter: its modes, the events its steps produce, and the result
// records callers receive. Plain values; message citations are read from JSON by src/request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::parsing {

// What the filter does with text that follows a special token mapped to the mode.
enum class FilterMode : std::uint8_t {
  PlainText = 0,       // emitted as it is, after trimming
  Ignore = 1,          // discarded
  ToolAction = 2,      // parsed as tool-call markup
  Reasoning = 3,       // parsed for citations, emitted as reasoning
  Answer = 4,          // non-grounded answer: emitted only when streaming it is enabled
  GroundedAnswer = 5,  // parsed for citations, emitted as answer
  InclusiveStop = 6,   // marks an inclusive stop sequence
  ExclusiveStop = 7,   // marks an exclusive stop sequence
  SearchQuery = 8,     // text of the current search query
  NextSearchQuery = 9, // separator between search queries
};

struct SearchQueryDelta {
  std::size_t index = 0;
  std::string text;
  bool operator==(const SearchQueryDelta&) const = default;
};

struct Source {
  std::size_t tool_call_index = 0;
  std::vector<std::size_t> tool_result_indices;
  std::vector<std::string> document_ids;
  bool operator==(const Source&) const = default;
};

struct FilterCitation {
  std::size_t start_index = 0; // Unicode scalar values from the start of the section
  std::size_t end_index = 0;   // exclusive
  std::string text;
  std::vector<Source> sources;
  bool is_thinking = false;
  bool operator==(const FilterCitation&) const = default;
};

struct FilterToolParameter {
  std::string name;
  std::string value_delta; // JSON text, possibly partial
  bool operator==(const FilterToolParameter&) const = default;
};

struct FilterToolCallDelta {
  std::size_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<FilterToolParameter> param;
  bool operator==(const FilterToolCallDelta&) const = default;
};

// One event of the filter.
struct FilterOutput {
  std::string text;
  std::vector<FilterCitation> citations;
  std::optional<SearchQueryDelta> search_query;
  std::optional<FilterToolCallDelta> tool_call;
  bool in_reasoning = false;
  bool operator==(const FilterOutput&) const = default;
};

struct AccumulatedToolCall {
  std::size_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
  std::vector<FilterToolParameter> processed_params;
  bool operator==(const AccumulatedToolCall&) const = default;
};

// What one call of the filter returns. A present string is never empty.
struct FilterAggregatedResult {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<AccumulatedToolCall> tool_calls;
  std::vector<FilterCitation> citations;
  std::vector<SearchQueryDelta> search_queries;
  bool operator==(const FilterAggregatedResult&) const = default;

  bool empty() const {
    return !content && !reasoning && tool_calls.empty() && citations.empty() &&
           search_queries.empty();
  }
};

} // namespace quenlo::parsing
