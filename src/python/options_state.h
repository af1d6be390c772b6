// PyFilterOptions as plain data: pickling and unpickling, so options built on one machine can be
// shipped to the processes that use them.
#pragma once

#include "python/support.h"

#include "parsing/options.h"

namespace quenlo::python {

// The options as a dict of builtin values, one key per field.
Ref options_state(const parsing::FilterOptions& options);

// Slots of the PyFilterOptions type: comparison and hash by value, and __reduce__ (a call of the
// private reconstructor with the state above).
PyObject* options_compare(PyObject* self, PyObject* other, int op);
Py_hash_t options_hash(PyObject* self);
PyObject* options_reduce(PyObject* self, PyObject*);

// The module's private reconstructor of pickled options.
extern PyMethodDef options_functions[];

} // namespace quenlo::python
