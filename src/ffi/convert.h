// Helpers shared by the C functions: allocation of the records handed to C callers, copying of
// strings into them, the error texts, and the guard that turns an internal failure into an error
// record. Everything the C caller receives is allocated with malloc, so one release function can
// free a whole tree, including a tree that a failed conversion left half-filled.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "parsing/types.h"
#include "quenlo.h"

namespace quenlo::ffi {

// Marks the error text of a failure inside the library.
inline constexpr std::string_view INTERNAL_FAILURE_PREFIX = "internal error: ";
inline constexpr std::string_view NUL_IN_ERROR = "error message contained null bytes";

// Running out of memory ends the process: there is no record left to report it in.
[[noreturn]] inline void out_of_memory() {
  std::abort();
}

// `count` zeroed records, or NULL for none; a zeroed record is a valid empty tree to release.
template <class T> T* new_records(std::size_t count) {
  if (count == 0) return nullptr;
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr) out_of_memory();
  return static_cast<T*>(p);
}

// A malloc'ed NUL-terminated copy. Throws when `s` holds a NUL byte, which a C string cannot
// carry: handing out a silently shortened text would lose data.
char* copy_string(std::string_view s);
// The same, handing out "" for a text that holds a NUL byte.
char* copy_string_or_empty(std::string_view s);
// An error text; one holding a NUL byte is replaced by NUL_IN_ERROR.
char* copy_error(std::string_view s);
// The error text of the exception being handled: INTERNAL_FAILURE_PREFIX and its message.
// Must be called inside a catch block. Out of memory ends the process.
char* current_failure_text() noexcept;

// Converts an aggregated result into `out` (zeroed on entry). Throws when a string cannot become
// a C string; `out` is then partly filled and still safe to release.
void fill_aggregated(const parsing::FilterAggregatedResult& in, CFilterAggregatedResult& out);
void free_aggregated(CFilterAggregatedResult* result) noexcept;

// Runs `produce` (returning a FilterAggregatedResult) and converts its value, all under one guard:
// any failure gives a record with `result` NULL and the failure's text in `error`.
template <class Produce> CFilterResult* guarded_filter_result(Produce&& produce) noexcept {
  auto* record = new_records<CFilterResult>(1);
  try {
    parsing::FilterAggregatedResult value = produce();
    record->result = new_records<CFilterAggregatedResult>(1);
    fill_aggregated(value, *record->result);
  } catch (...) {
    free_aggregated(record->result);
    record->result = nullptr;
    record->error = current_failure_text();
  }
  return record;
}

} // namespace quenlo::ffi
