// The module function parse_vision_generation.
#pragma once

#include "python/support.h"

namespace quenlo::python {

// The method table holding parse_vision_generation (null-terminated). Function objects keep a
// pointer to their entry, so it lives as long as the process.
extern PyMethodDef vision_functions[];

} // namespace quenlo::python
