// Tool-call markup of every format through the streaming filter: any bytes, cut anywhere, must
// neither crash nor emit part of a character, and a write never consumes more than it holds.
//
// The first byte picks the markup and the parameter mode; the second, how the rest is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/filter.h"
#include "text/utf8.h"

namespace {

using quenlo::parsing::FilterImpl;
using quenlo::parsing::FilterOptions;
using quenlo::parsing::FilterOutput;

FilterOptions options_for(std::uint8_t selector) {
  FilterOptions options;
  switch (selector % 4) {
  case 0:
    options.vrl4();
    break;
  case 1:
    options.vrl5();
    break;
  case 2:
    options.vrl5().with_xelt_nested_xml(false);
    break;
  default:
    options.vrl5().with_xelt_nested_xml(false).with_xelt_decode_xml_text(true);
    break;
  }
  if (selector & 4) options.with_stream_processed_params();
  if (selector & 8) options.stream_tool_actions = false;
  if (selector & 16) options.parse_tool_call_ids = false;
  return options;
}

void check(const std::vector<FilterOutput>& events) {
  for (const auto& e : events) {
    if (!e.tool_call) continue;
    const auto& d = *e.tool_call;
    if (!quenlo::text::is_valid_utf8(d.id) || !quenlo::text::is_valid_utf8(d.name) ||
        !quenlo::text::is_valid_utf8(d.arguments))
      std::abort();
    if (d.param && (!quenlo::text::is_valid_utf8(d.param->name) ||
                    !quenlo::text::is_valid_utf8(d.param->value_delta)))
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FilterImpl filter = quenlo::parsing::new_filter(options_for(data[0]));
  const std::size_t step = 1 + data[1] % 16;
  // Enter the tool-call mode of either format first, so the fuzzer spends its time on the markup.
  check(filter.write_text(data[0] % 4 == 0 ? "<|START_ACTION|>" : "<xelt:tool_calls>"));
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  for (std::size_t i = 0; i < text.size(); i += step)
    check(filter.write_text(text.substr(i, step)));
  const auto flushed = filter.flush_partials();
  for (const auto& call : flushed.tool_calls) {
    if (!quenlo::text::is_valid_utf8(call.arguments)) std::abort();
  }
  return 0;
}
