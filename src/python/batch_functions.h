// The batch functions: many outputs parsed (and many requests rendered) in one call, on native
// threads with the interpreter lock released.
#pragma once

#include "python/support.h"

namespace quenlo::python {

extern PyMethodDef batch_functions[];

} // namespace quenlo::python
