// `quenlo filter`: streams a model output through a filter token by token and prints one JSON line
// per non-empty result, then the flush.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "parsing/filter.h"
#include "text/utf8.h"

namespace quenlo::cli {

namespace {

struct Preset {
  std::string_view name;
  void (*apply)(parsing::FilterOptions& options);
};

const Preset PRESETS[] = {
    {"vrl3", [](parsing::FilterOptions& o) { o.vrl3(); }},
    {"vrl4", [](parsing::FilterOptions& o) { o.vrl4(); }},
    {"vrl5", [](parsing::FilterOptions& o) { o.vrl5(); }},
    {"rag", [](parsing::FilterOptions& o) { o.handle_rag(); }},
    {"multi-hop", [](parsing::FilterOptions& o) { o.handle_multi_hop(); }},
    {"search-query", [](parsing::FilterOptions& o) { o.handle_search_query(); }},
};

std::vector<std::string_view> preset_names() {
  std::vector<std::string_view> names;
  for (const auto& p : PRESETS)
    names.push_back(p.name);
  return names;
}

// Plain text becomes tokens of up to four characters, so that keys and tags arrive in pieces.
std::vector<std::string> cut_into_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    for (int chars = 0; chars < 4 && end < text.size(); ++chars) {
      ++end;
      while (end < text.size() && text::is_continuation_byte(static_cast<unsigned char>(text[end])))
        ++end;
    }
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

int run_filter(const Args& args) {
  parsing::FilterOptions options;
  const std::string preset = *args.value("preset");
  for (const auto& p : PRESETS)
    if (p.name == preset) p.apply(options);
  if (args.has("processed-params")) options.with_stream_processed_params();
  if (args.has("no-nested")) options.with_xelt_nested_xml(false);
  if (args.has("decode-entities")) options.with_xelt_decode_xml_text(true);

  const auto path = args.positional("FILE");
  std::string input = read_input(path);
  std::vector<std::string> tokens;
  if (args.has("tokens")) {
    json::Json list = json::Json::parse(input, nullptr, false);
    if (list.is_discarded())
      throw InputError(input_name(path) + ": --tokens input is not valid JSON");
    if (!list.is_array())
      throw InputError(input_name(path) + ": --tokens input must be a JSON list of strings");
    for (const auto& item : list) {
      if (!item.is_string())
        throw InputError(input_name(path) + ": --tokens input must be a JSON list of strings");
      tokens.push_back(item.get<std::string>());
    }
  } else {
    tokens = cut_into_tokens(input);
  }

  // Results are printed as they come, one line each: the point of the command is to show the
  // stream, and a later failure can only be a failure to write.
  parsing::FilterImpl filter = parsing::new_filter(std::move(options));
  auto print = [](const parsing::FilterAggregatedResult& r) {
    if (r.empty()) return;
    std::string line = result_to_json(r).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    line.push_back('\n');
    write_output(line);
  };
  for (const auto& t : tokens)
    print(filter.write_decoded(t));
  print(filter.flush_partials());
  return 0;
}

const bool registered = register_command({
    .name = "filter",
    .summary = "stream a model output through a filter; one JSON line per result",
    .details = "Without --tokens the text is cut into tokens of up to four characters, so that "
               "special tokens and tags arrive in pieces as they do from a model. Each line holds "
               "the fields of one result that are not empty: content, reasoning, citations, "
               "search_queries, tool_calls.",
    .flags =
        {
            {"preset", "NAME", "the format whose special tokens the filter knows", preset_names(),
             true},
            {"tokens", "", "read the input as a JSON list of decoded tokens"},
            {"processed-params", "",
             "stream tool-call parameters one by one instead of raw argument text"},
            {"no-nested", "", "read format-5 tool calls in the flat markup"},
            {"decode-entities", "", "decode XML entities in format-5 parameter bodies"},
        },
    .positionals = {{"FILE", "the model output; standard input when missing or \"-\""}},
    .run = run_filter,
});

} // namespace
} // namespace quenlo::cli
