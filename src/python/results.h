// The six read-only result classes through which the filter's results reach Python.
#pragma once

#include "python/support.h"

#include "parsing/types.h"

namespace quenlo::python {

// Readies the result types (once); false with a Python exception set on failure.
bool ready_result_types();

PyTypeObject* filter_aggregated_result_type();
PyTypeObject* accumulated_tool_call_type();
PyTypeObject* search_query_delta_type();

// A new FilterAggregatedResult object taking over `result`.
Ref wrap_result(parsing::FilterAggregatedResult&& result);

// The module's private reconstructor of pickled results.
extern PyMethodDef result_functions[];

} // namespace quenlo::python
