// Python value to JSON value. The checks run in a fixed order and the first that applies decides,
// so bool is taken before int, and str before the generic Sequence test that would also match it.
#include "python/json_convert.h"

#include <cmath>

namespace quenlo::python {

namespace {

// Deeper values are refused rather than risking the C stack (a list that contains itself would
// otherwise recurse until the process dies).
constexpr int MAX_DEPTH = 512;

constexpr const char BYTES_ERROR[] = "invalid type: byte array, expected any valid JSON value";

PyObject* abc_sequence = nullptr; // collections.abc.Sequence, imported on first need
PyObject* abc_mapping = nullptr;

void import_abcs() {
  if (abc_sequence != nullptr) return;
  Ref abc = check(PyImport_ImportModule("collections.abc"));
  Ref sequence = check(PyObject_GetAttrString(abc.get(), "Sequence"));
  Ref mapping = check(PyObject_GetAttrString(abc.get(), "Mapping"));
  abc_sequence = sequence.release();
  abc_mapping = mapping.release();
}

bool is_instance(PyObject* value, PyObject* cls) {
  int result = PyObject_IsInstance(value, cls);
  if (result < 0) throw PythonError{};
  return result == 1;
}

class Converter {
public:
  std::optional<std::string> error;

  void convert(PyObject* value, json::Json& out, int depth) {
    if (depth > MAX_DEPTH) return fail("maximum nesting depth exceeded");
    if (value == Py_None) {
      out = nullptr;
    } else if (PyBool_Check(value)) {
      out = value == Py_True;
    } else if (PyLong_Check(value)) {
      convert_int(value, out);
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      // A snapshot, so that converting an element (which may run the caller's code through a
      // Sequence or Mapping element) cannot pull items out from under the loop.
      Ref items = check(PySequence_List(value));
      convert_items(items.get(), out, depth);
    } else if (PyDict_Check(value)) {
      Ref items = check(PyDict_Items(value));
      convert_members(items.get(), out, depth);
    } else if (PyUnicode_Check(value)) {
      convert_str(value, out);
    } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
      fail(BYTES_ERROR);
    } else if (PyFloat_Check(value)) {
      double number = PyFloat_AS_DOUBLE(value);
      if (std::isfinite(number))
        out = number;
      else
        out = nullptr;
    } else if (PyAnySet_Check(value)) {
      Ref items = check(PySequence_List(value));
      convert_items(items.get(), out, depth);
    } else {
      import_abcs();
      if (is_instance(value, abc_sequence)) {
        Ref items = check(PySequence_List(value));
        convert_items(items.get(), out, depth);
      } else if (is_instance(value, abc_mapping)) {
        Ref items = check(PyMapping_Items(value));
        convert_members(items.get(), out, depth);
      } else {
        Ref name = check(PyType_GetQualName(Py_TYPE(value)));
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (text == nullptr) throw PythonError{};
        fail("unsupported type " + std::string(text, static_cast<std::size_t>(size)));
      }
    }
  }

private:
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }

  void convert_int(PyObject* value, json::Json& out) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow == 0) {
      out = static_cast<std::int64_t>(number);
      return;
    }
    if (overflow > 0) {
      unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value);
      if (!(unsigned_number == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(unsigned_number);
        return;
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
      PyErr_Clear();
    }
    fail("JSON number out of range");
  }

  void convert_str(PyObject* value, json::Json& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      // A lone surrogate has no UTF-8 form: report it as this value's conversion error.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError{};
      Ref message = check(PyObject_Str(take_exception().get()));
      const char* utf8 = PyUnicode_AsUTF8(message.get());
      if (utf8 == nullptr) throw PythonError{};
      return fail(std::string("invalid str: ") + utf8);
    }
    out = std::string(text, static_cast<std::size_t>(size));
  }

  void convert_items(PyObject* list, json::Json& out, int depth) {
    out = json::Json::array();
    Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < size && !error; ++i) {
      json::Json item;
      convert(PyList_GET_ITEM(list, i), item, depth + 1);
      out.push_back(std::move(item));
    }
  }

  // `items` is a list of (key, value) pairs.
  void convert_members(PyObject* items, json::Json& out, int depth) {
    out = json::Json::object();
    Py_ssize_t size = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < size && !error; ++i) {
      PyObject* pair = PyList_GET_ITEM(items, i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "mapping items must be (key, value) pairs");
        throw PythonError{};
      }
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) return fail("dict keys must have type str");
      json::Json key_json;
      convert_str(key, key_json);
      if (error) return;
      json::Json member;
      convert(PyTuple_GET_ITEM(pair, 1), member, depth + 1);
      out[key_json.get_ref<const std::string&>()] = std::move(member);
    }
  }
};

} // namespace

std::optional<std::string> python_to_json(PyObject* value, json::Json& out) {
  Converter converter;
  json::Json result;
  converter.convert(value, result, 0);
  if (converter.error) return converter.error;
  out = std::move(result);
  return std::nullopt;
}

} // namespace quenlo::python
