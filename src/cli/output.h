// JSON forms of the filter's results, as the command prints them.
#pragma once

#include "parsing/types.h"
#include "json/json.h"

namespace quenlo::cli {

// Only the fields that hold something: "content", "reasoning", "citations", "search_queries",
// "tool_calls".
json::Json result_to_json(const parsing::FilterAggregatedResult& result);

} // namespace quenlo::cli
