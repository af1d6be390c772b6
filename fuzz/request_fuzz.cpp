// Fuzzes the reading of requests: any bytes as JSON text, then as both render configurations, as
// a message list and a document list, and into the id table. Checks that what parses agrees with
// a plain parse of the same text, that the reader either reads or fails with a message (never a
// crash), and that the id table keeps its two lists of equal length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "request/ids.h"
#include "request/reader.h"
#include "json/parse.h"

namespace {

using quenlo::json::Json;
using quenlo::json::ReadError;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "request_fuzz: %s\n", what);
  std::abort();
}

template <class T> const T* value_or_check(const std::variant<T, ReadError>& result) {
  if (const auto* error = std::get_if<ReadError>(&result)) {
    if (error->message.empty()) fault("a reading error without a message");
    return nullptr;
  }
  return &std::get<T>(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quenlo::json::parse_json(text);
  const Json* value = value_or_check(parsed);
  if (value == nullptr) return 0;

  // What parses is what a plain parse gives (which only differs by keeping one of two repeated
  // keys, refused here), and it writes and reads back to itself.
  if (*value != Json::parse(text)) fault("the parse differs from a plain parse");
  auto again = quenlo::json::parse_json(value->dump());
  if (const Json* round = value_or_check(again); round == nullptr || *round != *value) {
    fault("the written value does not read back");
  }

  value_or_check(quenlo::request::read_render_vrl3_options(*value));
  value_or_check(quenlo::request::read_render_vrl4_options(*value));
  auto messages = quenlo::request::read_messages(*value);
  auto documents = quenlo::request::read_documents(*value);
  std::vector<quenlo::request::Message> no_messages;
  std::vector<quenlo::request::Document> no_documents;
  const auto* m = value_or_check(messages);
  const auto* d = value_or_check(documents);
  const auto ids =
      quenlo::request::PromptRenderIds::from_messages(m ? *m : no_messages, d ? *d : no_documents);
  if (ids.tool_call_ids.size() != ids.document_ids.size()) fault("the id table is uneven");
  return 0;
}
