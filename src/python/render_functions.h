// The module functions render_vrl3, render_vrl4 and render_vrl5.
#pragma once

#include "python/support.h"

namespace quenlo::python {

// The method table holding the three render functions in module order (null-terminated). Function
// objects keep a pointer to their entry, so it lives as long as the process.
extern PyMethodDef render_functions[];

} // namespace quenlo::python
