// Reading plain Python data back into records: the checks behind every unpickled value.
#include "python/plain_data.h"

#include <limits>

namespace quenlo::python {

// With an empty path the middle part is left out: a reader for "PyFilterOptions state" failing at
// the top with "must be a dict, not list" raises "Invalid PyFilterOptions state: must be a dict,
// not list".
void StateReader::fail(std::string_view problem) const {
  std::string message = "Invalid " + what_ + ": ";
  if (!path_.empty()) {
    message += path_;
    message += ": ";
  }
  message += problem;
  PyErr_SetObject(PyExc_ValueError, str_from(message).get());
  throw PythonError{};
}

// Saves the path's length before appending so the destructor cuts back to it; the first key has no
// dot, so "sources" then "sources.x".
StateReader::Step::Step(StateReader& reader, std::string_view key)
    : reader_(reader), length_(reader.path_.size()) {
  if (!reader_.path_.empty()) reader_.path_ += '.';
  reader_.path_ += key;
}

// Indexes attach with no dot: "sources" becomes "sources[0]".
StateReader::Step::Step(StateReader& reader, std::size_t index)
    : reader_(reader), length_(reader.path_.size()) {
  reader_.path_ += '[';
  reader_.path_ += std::to_string(index);
  reader_.path_ += ']';
}

std::string StateReader::read_str(PyObject* value) const {
  if (!PyUnicode_Check(value)) fail(std::string("must be str, not ") + Py_TYPE(value)->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    // The encoding error is cleared so that the ValueError raised by fail takes its place.
    PyErr_Clear();
    fail("must be text that UTF-8 can encode (no lone surrogates)");
  }
  return {data, static_cast<std::size_t>(size)};
}

std::size_t StateReader::read_size(PyObject* value) const {
  // bool is a subclass of int, so True and False are refused explicitly here.
  if (!PyLong_Check(value) || PyBool_Check(value))
    fail(std::string("must be int, not ") + Py_TYPE(value)->tp_name);
  // A result of -1 with an error set marks a negative or oversized int; the size_t test matters
  // only where size_t is narrower.
  unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if ((number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
      number > std::numeric_limits<std::size_t>::max()) {
    PyErr_Clear();
    fail("must be an int from 0 to " + std::to_string(std::numeric_limits<std::size_t>::max()));
  }
  return static_cast<std::size_t>(number);
}

bool StateReader::read_bool(PyObject* value) const {
  if (!PyBool_Check(value)) fail(std::string("must be bool, not ") + Py_TYPE(value)->tp_name);
  return value == Py_True;
}

} // namespace quenlo::python
