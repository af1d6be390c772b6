// `quenlo filter`: streams a model output through a filter token by token and prints one JSON line
// per non-empty result, then the flush.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "parsing/filter.h"
#include "text/utf8.h"

namespace quenlo::cli {

namespace {

// Pairs a --preset value with the function that applies that format's settings to the options.
struct Preset {
  std::string_view name;
  void (*apply)(parsing::FilterOptions& options);
};

// The table is the single source of preset names: preset_names turns it into the flag's choices,
// so the parser rejects any other name before run_filter searches the table.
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
  // Each pass of the outer loop takes up to four characters: end moves one byte for a character's
  // first byte, then past its UTF-8 continuation bytes, so no multi-byte character is split. For
  // "café!" the first token is "café" (five bytes) and the second "!"; empty text gives no tokens.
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

std::size_t parse_chunk_size(const std::string& text) {
  // from_chars must consume the whole text, so "3x", " 3", "-1" and values too large for size_t
  // all throw UsageError, as does empty text.
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw UsageError("--chunk-size needs a whole number of writes, not '" + text + "'");
  return size;
}

int run_filter(const Args& args) {
  // Builds the options, reads the whole input, turns it into tokens, then writes each token to the
  // filter and prints every non-empty result as it comes.
  parsing::FilterOptions options;
  // The value is dereferenced unchecked because --preset is required and limited to the table's
  // names; the loop applies the entry that matches.
  const std::string preset = *args.value("preset");
  for (const auto& p : PRESETS)
    if (p.name == preset) p.apply(options);
  // Settings follow the preset, as a caller of the library applies them.
  if (args.has("stream-tool-actions")) options.with_stream_tool_actions();
  if (args.has("stream-non-grounded-answer")) options.with_stream_non_grounded_answer();
  if (args.has("start-in-answer")) options.start_in_answer();
  if (args.has("no-tools")) options.no_tools();
  if (args.has("left-trimmed")) options.with_left_trimmed();
  if (args.has("right-trimmed")) options.with_right_trimmed();
  // The chunk size is parsed only when the flag is given, so a bad value is reported before any
  // input is read.
  if (auto size = args.value("chunk-size")) options.with_chunk_size(parse_chunk_size(*size));
  if (args.has("inclusive-stop")) options.with_inclusive_stops(args.values("inclusive-stop"));
  if (args.has("exclusive-stop")) options.with_exclusive_stops(args.values("exclusive-stop"));
  if (args.has("processed-params")) options.with_stream_processed_params();
  if (args.has("no-nested")) options.with_xelt_nested_xml(false);
  if (args.has("decode-entities")) options.with_xelt_decode_xml_text(true);

  const auto path = args.positional("FILE");
  std::string input = read_input(path);
  std::vector<std::string> tokens;
  // With --tokens the input must be a JSON array of strings, each handed to the filter unchanged;
  // an empty array sends only the flush.
  if (args.has("tokens")) {
    // Parsing with exceptions turned off yields a discarded value on bad JSON, which becomes an
    // InputError naming the input.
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
  // An empty result prints nothing. Any other result is dumped on one line (indent -1) with
  // non-ASCII text kept as is, and bytes that are not valid UTF-8 are replaced instead of
  // throwing.
  auto print = [](const parsing::FilterAggregatedResult& r) {
    if (r.empty()) return;
    std::string line = result_to_json(r).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    line.push_back('\n');
    write_output(line);
  };
  for (const auto& t : tokens)
    print(filter.write_decoded(t));
  // The flush goes through the same printer, so whatever the filter still held comes out as a
  // final line.
  print(filter.flush_partials());
  return 0;
}

// Flag fields are, in order, name, value placeholder, help, choices, required and repeatable:
// --preset is required with the table's names as choices, and the two stop flags may repeat.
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
            {"stream-tool-actions", "",
             "stream reasoning, plans and tool calls (the format presets already do)"},
            {"stream-non-grounded-answer", "", "stream answer text that carries no citations"},
            {"start-in-answer", "", "read the output from its start as a grounded answer"},
            {"no-tools", "",
             "treat tool markup as text and release held-back text at the reasoning end"},
            {"left-trimmed", "", "drop the blanks at the start of the output"},
            {"right-trimmed", "", "hold back trailing blanks until more text follows them"},
            {"chunk-size", "N", "hand text to the parsers every N writes instead of every write"},
            {"inclusive-stop", "TEXT", "stop after TEXT, showing it", {}, false, true},
            {"exclusive-stop", "TEXT", "stop before TEXT", {}, false, true},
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
