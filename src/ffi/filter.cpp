// The C functions of filter options and filters: convert the arguments, call the filter, convert
// the result. Functions that return a record report failures in it; the others are noexcept, so
// a failure inside them ends the process rather than unwinding through C frames.
#include <string>
#include <vector>

#include "ffi/convert.h"
#include "parsing/filter.h"
#include "parsing/options.h"
#include "quenlo.h"
#include "text/utf8.h"

// The opaque handles of the header.
struct FilterOptions {
  // The handles wrap the C++ objects by value. C sees only opaque pointers, which the _new
  // functions create and the matching _free functions delete.
  quenlo::parsing::FilterOptions value;
};
struct FilterImpl {
  quenlo::parsing::FilterImpl value;
};

namespace {

// The result is shorter than count when NULL entries are skipped. count must not exceed the length
// of the array the caller passed.
std::vector<std::string> read_strings(const char* const* strings, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  // A NULL element breaks the calling contract; skipping it costs nothing and avoids a crash.
  for (std::size_t i = 0; i < count; ++i)
    if (strings[i] != nullptr) out.push_back(quenlo::text::decode_lossy(strings[i]));
  return out;
}

} // namespace

extern "C" {

// If new throws bad_alloc under noexcept, the process ends instead of unwinding into C.
QUENLO_API FilterOptions* quenlo_filter_options_new(void) noexcept {
  return new FilterOptions{};
}

// Deleting NULL does nothing, so freeing a NULL handle is allowed.
QUENLO_API void quenlo_filter_options_free(FilterOptions* options) noexcept {
  delete options;
}

// Each setter ignores a NULL handle rather than crashing, and nothing reports that it was ignored.
QUENLO_API void quenlo_filter_options_vrl3(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.vrl3();
}

QUENLO_API void quenlo_filter_options_vrl4(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.vrl4();
}

QUENLO_API void quenlo_filter_options_vrl5(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.vrl5();
}

QUENLO_API void quenlo_filter_options_handle_rag(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.handle_rag();
}

QUENLO_API void quenlo_filter_options_handle_multi_hop(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.handle_multi_hop();
}

QUENLO_API void quenlo_filter_options_handle_search_query(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.handle_search_query();
}

QUENLO_API void quenlo_filter_options_start_in_answer(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.start_in_answer();
}

QUENLO_API void quenlo_filter_options_stream_non_grounded_answer(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.with_stream_non_grounded_answer();
}

QUENLO_API void quenlo_filter_options_stream_processed_params(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.with_stream_processed_params();
}

QUENLO_API void quenlo_filter_options_stream_tool_actions(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.with_stream_tool_actions();
}

QUENLO_API void quenlo_filter_options_with_left_trimmed(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.with_left_trimmed();
}

QUENLO_API void quenlo_filter_options_with_right_trimmed(FilterOptions* options) noexcept {
  if (options != nullptr) options->value.with_right_trimmed();
}

// The size is passed to with_chunk_size without any check here.
QUENLO_API void quenlo_filter_options_with_chunk_size(FilterOptions* options,
                                                      size_t size) noexcept {
  if (options != nullptr) options->value.with_chunk_size(size);
}

QUENLO_API void quenlo_filter_options_with_inclusive_stops(FilterOptions* options,
                                                           const char* const* stops,
                                                           size_t count) noexcept {
  // A NULL array leaves the options untouched. A non-NULL array is passed on even when count is
  // zero, giving an empty list.
  if (options != nullptr && stops != nullptr)
    options->value.with_inclusive_stops(read_strings(stops, count));
}

QUENLO_API void quenlo_filter_options_with_exclusive_stops(FilterOptions* options,
                                                           const char* const* stops,
                                                           size_t count) noexcept {
  if (options != nullptr && stops != nullptr)
    options->value.with_exclusive_stops(read_strings(stops, count));
}

QUENLO_API void quenlo_filter_options_remove_token(FilterOptions* options,
                                                   const char* token) noexcept {
  // A NULL token is ignored, as with the stop lists.
  if (options != nullptr && token != nullptr)
    options->value.remove_token(quenlo::text::decode_lossy(token));
}

QUENLO_API void quenlo_filter_options_xelt_decode_xml_text(FilterOptions* options,
                                                           bool enabled) noexcept {
  if (options != nullptr) options->value.with_xelt_decode_xml_text(enabled);
}

QUENLO_API void quenlo_filter_options_xelt_nested_xml(FilterOptions* options,
                                                      bool enabled) noexcept {
  if (options != nullptr) options->value.with_xelt_nested_xml(enabled);
}

// A NULL options pointer gives a filter built from default FilterOptions.
QUENLO_API FilterImpl* quenlo_filter_new(const FilterOptions* options) noexcept {
  return new FilterImpl{quenlo::parsing::FilterImpl(
      options != nullptr ? options->value : quenlo::parsing::FilterOptions{})};
}

QUENLO_API void quenlo_filter_free(FilterImpl* filter) noexcept {
  delete filter;
}

QUENLO_API CFilterResult* quenlo_filter_write_decoded(FilterImpl* filter,
                                                      const char* decoded_token) noexcept {
  // NULL arguments return NULL rather than a record, so callers must check the pointer before
  // reading result or error.
  if (filter == nullptr || decoded_token == nullptr) return nullptr;
  // The bytes go to the filter as they are: it holds a character cut at the end of the token
  // until the next write completes it, and replaces invalid sequences with U+FFFD itself.
  return quenlo::ffi::guarded_filter_result(
      [&] { return filter->value.write_decoded(std::string_view(decoded_token)); });
}

// Converts the result of flush_partials under the same guard, with the same NULL rule as
// write_decoded.
QUENLO_API CFilterResult* quenlo_filter_flush_partials(FilterImpl* filter) noexcept {
  if (filter == nullptr) return nullptr;
  return quenlo::ffi::guarded_filter_result([&] { return filter->value.flush_partials(); });
}

// Releases the result tree, the error text and the record. result or error may be NULL, as in the
// record of a failed call.
QUENLO_API void quenlo_aggregated_result_free(CFilterResult* result) noexcept {
  if (result == nullptr) return;
  quenlo::ffi::free_aggregated(result->result);
  std::free(result->error);
  std::free(result);
}

} // extern "C"
