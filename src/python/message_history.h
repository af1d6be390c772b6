// PyFilterOptions.with_message_history: reading the history arguments and building the id table.
#pragma once

#include "parsing/options.h"
#include "python/support.h"

namespace quenlo::python {

// The method's docstring, text signature first.
extern const char WITH_MESSAGE_HISTORY_DOC[];

// `receiver` with the id table of the `messages` and `documents` arguments (METH_FASTCALL |
// METH_KEYWORDS arguments, both optional, None meaning an empty list). Raises ValueError
// "Invalid messages: ..." or "Invalid documents: ..." when an argument cannot be read.
parsing::FilterOptions with_message_history(const parsing::FilterOptions& receiver,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);

} // namespace quenlo::python
