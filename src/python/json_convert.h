// Conversion of Python values into the library's JSON values (configuration dicts, message
// histories).
#pragma once

#include <optional>
#include <string>

#include "python/support.h"
#include "json/json.h"

namespace quenlo::python {

// Converts `value` into `out`. Returns the conversion error's text when the value has no JSON
// form ("JSON number out of range", "dict keys must have type str", ...), nothing on success.
// An exception raised by the caller's own objects while they are read (a failing __iter__, say)
// is left set and thrown as PythonError.
std::optional<std::string> python_to_json(PyObject* value, json::Json& out);

} // namespace quenlo::python
