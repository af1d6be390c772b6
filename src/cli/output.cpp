// JSON forms of the filter's results.
#include "cli/output.h"

namespace quenlo::cli {

namespace {

// tool_call_index and tool_result_indices are always written, even when the list is empty.
// document_ids appears only when it has entries.
json::Json source_to_json(const parsing::Source& s) {
  json::Json j = json::Json::object();
  j["tool_call_index"] = s.tool_call_index;
  j["tool_result_indices"] = s.tool_result_indices;
  if (!s.document_ids.empty()) j["document_ids"] = s.document_ids;
  return j;
}

// Every field is always written, with sources as a possibly empty array, so each citation has the
// same keys.
json::Json citation_to_json(const parsing::FilterCitation& c) {
  json::Json j = json::Json::object();
  j["start_index"] = c.start_index;
  j["end_index"] = c.end_index;
  j["text"] = c.text;
  json::Json sources = json::Json::array();
  for (const auto& s : c.sources)
    sources.push_back(source_to_json(s));
  j["sources"] = std::move(sources);
  j["is_thinking"] = c.is_thinking;
  return j;
}

// index is always present. id, name, arguments and processed_params are omitted when empty, so an
// empty string looks the same as an absent one.
json::Json tool_call_to_json(const parsing::AccumulatedToolCall& t) {
  json::Json j = json::Json::object();
  j["index"] = t.index;
  if (!t.id.empty()) j["id"] = t.id;
  if (!t.name.empty()) j["name"] = t.name;
  if (!t.arguments.empty()) j["arguments"] = t.arguments;
  if (!t.processed_params.empty()) {
    json::Json params = json::Json::array();
    for (const auto& p : t.processed_params)
      params.push_back(json::Json{{"name", p.name}, {"value_delta", p.value_delta}});
    j["processed_params"] = std::move(params);
  }
  return j;
}

} // namespace

// Each field is added only when it holds something, so a result with nothing in it becomes an
// empty object {}.
json::Json result_to_json(const parsing::FilterAggregatedResult& result) {
  json::Json j = json::Json::object();
  if (result.content) j["content"] = *result.content;
  if (result.reasoning) j["reasoning"] = *result.reasoning;
  if (!result.citations.empty()) {
    json::Json list = json::Json::array();
    for (const auto& c : result.citations)
      list.push_back(citation_to_json(c));
    j["citations"] = std::move(list);
  }
  if (!result.search_queries.empty()) {
    json::Json list = json::Json::array();
    for (const auto& q : result.search_queries)
      list.push_back(json::Json{{"index", q.index}, {"text", q.text}});
    j["search_queries"] = std::move(list);
  }
  if (!result.tool_calls.empty()) {
    json::Json list = json::Json::array();
    for (const auto& t : result.tool_calls)
      list.push_back(tool_call_to_json(t));
    j["tool_calls"] = std::move(list);
  }
  return j;
}

} // namespace quenlo::cli
