// Helpers shared by the tool-call tests: building filters, cutting text into tokens, and reducing
// events to comparable records.
#pragma once

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/filter.h"
#include "text/utf8.h"

namespace quenlo::parsing {

// Readable failure messages for compared calls.
inline void PrintTo(const AccumulatedToolCall& call, std::ostream* os) {
  *os << "{index " << call.index << ", id '" << call.id << "', name '" << call.name
      << "', arguments '" << call.arguments << "'";
  for (const auto& p : call.processed_params)
    *os << ", " << p.name << "=" << p.value_delta;
  *os << "}";
}

} // namespace quenlo::parsing

namespace quenlo::parsing::testing {

enum class Markup { Vrl4, Vrl5Nested, Vrl5Flat, Vrl5Strict };

inline FilterOptions tool_options(Markup markup, bool processed) {
  FilterOptions options;
  switch (markup) {
  case Markup::Vrl4:
    options.vrl4();
    break;
  case Markup::Vrl5Nested:
    options.vrl5();
    break;
  case Markup::Vrl5Flat:
    options.vrl5().with_xelt_nested_xml(false);
    break;
  case Markup::Vrl5Strict:
    options.vrl5().with_xelt_nested_xml(false).with_xelt_decode_xml_text(true);
    break;
  }
  if (processed) options.with_stream_processed_params();
  return options;
}

inline const char* markup_open(Markup markup) {
  return markup == Markup::Vrl4 ? "<|START_ACTION|>" : "<xelt:tool_calls>";
}
inline const char* markup_close(Markup markup) {
  return markup == Markup::Vrl4 ? "<|END_ACTION|>" : "</xelt:tool_calls>";
}

// The text cut into single characters.
inline std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = text::valid_sequence_length(text, i);
    if (len == 0) len = 1;
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// The text cut at the given byte offsets (which may fall inside a character).
inline std::vector<std::string> cut_at(std::string_view text,
                                       const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.emplace_back(text.substr(from, cut - from));
    from = cut;
  }
  out.emplace_back(text.substr(from));
  return out;
}

// The text cut into random pieces of 1 to `max_size` bytes.
inline std::vector<std::string> random_cuts(std::string_view text, std::mt19937& rng,
                                            std::size_t max_size) {
  std::vector<std::string> out;
  std::uniform_int_distribution<std::size_t> size(1, max_size);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t n = std::min(size(rng), text.size() - from);
    out.emplace_back(text.substr(from, n));
    from += n;
  }
  return out;
}

// Every event of writing the tokens one by one and flushing.
inline std::vector<FilterOutput> all_events(FilterImpl& filter,
                                            const std::vector<std::string>& tokens) {
  std::vector<FilterOutput> events;
  for (const auto& token : tokens) {
    std::vector<FilterOutput> some = filter.write_text(token);
    events.insert(events.end(), some.begin(), some.end());
  }
  return events;
}

// Tool calls of a whole output cut into the given tokens.
inline std::vector<AccumulatedToolCall> tool_calls(const FilterOptions& options,
                                                   const std::vector<std::string>& tokens) {
  FilterImpl filter = new_filter(options);
  return filter.process_full(tokens).tool_calls;
}

// A short readable form of a tool-call event, for tables of expected events.
inline std::string describe(const FilterOutput& event) {
  if (!event.tool_call) return "text:" + event.text;
  const FilterToolCallDelta& d = *event.tool_call;
  std::string s = std::to_string(d.index) + " ";
  if (!d.id.empty()) s += "id:" + d.id;
  if (!d.name.empty()) s += "name:" + d.name;
  if (!d.arguments.empty()) s += "args:" + d.arguments;
  if (d.param) {
    if (d.param->value_delta.empty()) {
      s += "param:" + d.param->name;
    } else {
      s += "value:" + d.param->name + "=" + d.param->value_delta;
    }
  }
  return s;
}

inline std::vector<std::string> describe_all(const std::vector<FilterOutput>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(describe(e));
  return out;
}

} // namespace quenlo::parsing::testing

namespace quenlo::parsing::testing {

// Like `describe_all`, with runs of raw-argument fragments, and of value fragments of one
// parameter, joined: the form that does not depend on how the text was cut.
inline std::vector<std::string> describe_merged(const std::vector<FilterOutput>& events) {
  std::vector<std::string> out;
  std::string run_key; // "args" or "value:<name>" with its index, for the run being joined
  for (const auto& e : events) {
    std::string key;
    if (e.tool_call && !e.tool_call->arguments.empty() && !e.tool_call->param) {
      key = std::to_string(e.tool_call->index) + " args:";
    } else if (e.tool_call && e.tool_call->param && !e.tool_call->param->value_delta.empty()) {
      key = std::to_string(e.tool_call->index) + " value:" + e.tool_call->param->name + "=";
    }
    if (!key.empty() && key == run_key && !out.empty()) {
      out.back() += e.tool_call->param ? e.tool_call->param->value_delta : e.tool_call->arguments;
      continue;
    }
    run_key = key;
    out.push_back(describe(e));
  }
  return out;
}

} // namespace quenlo::parsing::testing
