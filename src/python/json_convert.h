// Python values to JSON values, for render configurations and the message history of the filter
// options. Python has no JSON type, so the conversion decides what each kind of object becomes:
// None, bool, int, float and str map to their JSON kinds; lists, tuples, sets and other sequences
// to arrays; dicts and other mappings to objects with str keys, in their order. Anything else is
// refused with a message naming its type.
#pragma once

#include <string>
#include <variant>

#include "python/support.h"
#include "json/json.h"

namespace quenlo::python {

// Why a value could not be converted ("JSON number out of range", "dict keys must have type str",
// "unsupported type Foo", ...).
struct ConversionError {
  std::string message;
};

// Converts `value`. A Python exception raised by the value's own code (a failing __iter__, for
// instance) propagates as PythonError.
std::variant<json::Json, ConversionError> to_json(PyObject* value);

} // namespace quenlo::python
