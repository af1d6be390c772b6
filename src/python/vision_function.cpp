// The module function parse_vision_generation: a vision generation as the dict of its serialised
// form, or ValueError with the parse error's text.
#include "python/vision_function.h"

#include <stdexcept>
#include <string>

#include "parsing/vision.h"

namespace quenlo::python {

namespace {

// The vision result's serialised tree as Python objects. The tree holds only maps, lists,
// strings, integers and true (see `parsing::to_json`), so nothing else needs a conversion.
Ref to_python(const json::Json& value) {
  // Each JSON kind maps to one Python type: object to dict, array to list, string to str, both
  // integer kinds to int, and boolean to the True or False singleton.
  switch (value.type()) {
  case json::Json::value_t::object: {
    Ref dict = check(PyDict_New());
    // A nonzero return from PyDict_SetItemString leaves a Python exception set before PythonError
    // is thrown.
    for (const auto& [key, item] : value.items())
      if (PyDict_SetItemString(dict.get(), key.c_str(), to_python(item).get()) != 0)
        throw PythonError{};
    return dict;
  }
  case json::Json::value_t::array: {
    // The list is created at its final length with empty slots; the loop fills each slot exactly
    // once, in order, so i ends equal to value.size().
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t i = 0;
    for (const auto& item : value)
      PyList_SET_ITEM(list.get(), i++, to_python(item).release());
    return list;
  }
  case json::Json::value_t::string:
    return str_from(value.get_ref<const std::string&>());
  case json::Json::value_t::number_integer:
    return check(PyLong_FromLongLong(value.get<long long>()));
  // Unsigned values take their own conversion, so numbers above the signed 64-bit range are not
  // wrapped negative.
  case json::Json::value_t::number_unsigned:
    return check(PyLong_FromUnsignedLongLong(value.get<unsigned long long>()));
  case json::Json::value_t::boolean:
    return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
  // Any other kind, such as a floating-point number or null, reaches the throw below.
  default:
    break;
  }
  throw std::runtime_error("unexpected value in a vision result");
}

PyObject* parse_vision_generation(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return call([&] {
    static const char* const names[] = {"text"};
    PyObject* text = nullptr;
    parse_fast_args("parse_vision_generation", names, 1, 1, args, nargs, kwnames, &text);
    parsing::VisionResult result =
        parsing::parse_vision_generation(to_str("parse_vision_generation", "text", text));
    // result.error may be null even when parsing failed; an empty message then becomes an internal
    // runtime_error, so a ValueError never carries empty text.
    if (!result.ok()) {
      std::string message = result.error ? result.error->to_string() : std::string();
      if (message.empty()) throw std::runtime_error("vision parse failed without an error");
      PyErr_SetObject(PyExc_ValueError, str_from(message).get());
      throw PythonError{};
    }
    // The generation is dereferenced only after the ok() check; release() hands the new reference
    // to the caller as the result.
    return to_python(parsing::to_json(*result.generation)).release();
  });
}

} // namespace

// The docstring's first line and the "--" line after it follow CPython's text-signature
// convention, so introspection shows the signature; the all-null entry ends the table.
PyMethodDef vision_functions[] = {
    {"parse_vision_generation", fast(parse_vision_generation), METH_FASTCALL | METH_KEYWORDS,
     "parse_vision_generation(text)\n--\n\n"
     "Parse a complete parse-model generation with interleaved `[visual_element]` blocks.\n\n"
     "Unary only \xe2\x80\x94 pass the full generation text.\n\n"
     "Returns a dict with one key, `segments`: the text runs and elements in the order they\n"
     "stand in the text. A text segment is {\"type\": \"text\", \"text\": str}; an element\n"
     "segment is {\"type\": \"element\", \"element\": dict}, the element dict holding \"type\"\n"
     "and, when present, \"bbox\" (a dict of four int: top_left_x, top_left_y,\n"
     "bottom_right_x, bottom_right_y), \"description\", \"title\" and \"html\".\n\n"
     "Raises ValueError on unclosed `[visual_element]` tags or invalid `bbox` fields."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
