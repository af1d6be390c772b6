// PyFilterOptions (an immutable builder of filter options) and PyFilter (one streaming filter).
#pragma once

#include "python/support.h"

namespace quenlo::python {

// Readies both types (once); false with a Python exception set on failure.
bool ready_filter_types();

PyTypeObject* filter_options_type();
PyTypeObject* filter_type();

} // namespace quenlo::python
