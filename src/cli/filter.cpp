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

bool apply_preset(const std::string& name, parsing::FilterOptions& options) {
  if (name == "vrl3")
    options.vrl3();
  else if (name == "vrl4")
    options.vrl4();
  else if (name == "vrl5")
    options.vrl5();
  else if (name == "rag")
    options.handle_rag();
  else if (name == "multi-hop")
    options.handle_multi_hop();
  else if (name == "search-query")
    options.handle_search_query();
  else
    return false;
  return true;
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

int run_filter(const std::vector<std::string>& args) {
  std::string preset;
  std::string path;
  bool tokens_input = false;
  bool processed_params = false;
  bool no_nested = false;
  bool decode_entities = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--preset" && i + 1 < args.size()) {
      preset = args[++i];
    } else if (a.rfind("--preset=", 0) == 0) {
      preset = a.substr(9);
    } else if (a == "--tokens") {
      tokens_input = true;
    } else if (a == "--processed-params") {
      processed_params = true;
    } else if (a == "--no-nested") {
      no_nested = true;
    } else if (a == "--decode-entities") {
      decode_entities = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: quenlo filter --preset {vrl3,vrl4,vrl5,rag,multi-hop,search-query} "
                  "[--tokens] [--processed-params] [--no-nested] [--decode-entities] [FILE]\n"
                  "  --processed-params  tool-call parameters one by one, not raw arguments\n"
                  "  --no-nested         format-5 tool calls in the flat markup\n"
                  "  --decode-entities   decode XML entities in format-5 bodies\n");
      return 0;
    } else if (a != "-" && a.rfind("-", 0) == 0) {
      return fail("filter: unknown option " + a);
    } else if (path.empty()) {
      path = a;
    } else {
      return fail("filter: more than one input file");
    }
  }
  parsing::FilterOptions options;
  if (preset.empty()) return fail("filter: --preset is required");
  if (!apply_preset(preset, options))
    return fail("filter: unknown preset '" + preset +
                "' (expected vrl3, vrl4, vrl5, rag, multi-hop or search-query)");
  // The three format-5 markups: nested (the preset), flat, and flat with entities decoded.
  if (processed_params) options.with_stream_processed_params();
  if (no_nested) options.with_xelt_nested_xml(false);
  if (decode_entities) options.with_xelt_decode_xml_text(true);

  std::string input;
  std::string error;
  if (!read_input(path, input, error)) return fail("filter: " + error);
  std::vector<std::string> tokens;
  if (tokens_input) {
    json::Json list = json::Json::parse(input, nullptr, false);
    if (list.is_discarded()) return fail("filter: --tokens input is not valid JSON");
    if (!list.is_array()) return fail("filter: --tokens input must be a JSON list of strings");
    for (const auto& item : list) {
      if (!item.is_string()) return fail("filter: --tokens input must be a JSON list of strings");
      tokens.push_back(item.get<std::string>());
    }
  } else {
    tokens = cut_into_tokens(input);
  }

  parsing::FilterImpl filter = parsing::new_filter(std::move(options));
  auto print = [](const parsing::FilterAggregatedResult& r) {
    if (r.empty()) return;
    std::string line = result_to_json(r).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  };
  for (const auto& t : tokens)
    print(filter.write_decoded(t));
  print(filter.flush_partials());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

const bool registered = register_command(
    {"filter",
     "filter --preset NAME [--tokens] [--processed-params] [--no-nested] [--decode-entities] "
     "[FILE]",
     "stream a model output through a filter; one JSON line per result", run_filter});

} // namespace
} // namespace quenlo::cli
