// The conversion table from Python values to JSON values. The checks run in a fixed order, the
// first that applies deciding, so a bool is never read as the int it also is and a str never as
// the sequence it also is.
#include "python/json_convert.h"

#include <limits>
#include <utility>

#include "json/reader.h"

namespace quenlo::python {

namespace {

struct Failure {
  std::string message;
};

// collections.abc.Sequence and Mapping, looked up once and kept for the life of the process.
PyObject* abc_class(const char* name) {
  Ref module = check(PyImport_ImportModule("collections.abc"));
  return check(PyObject_GetAttrString(module.get(), name)).release();
}

bool is_instance_of_abc(PyObject* value, const char* name, PyObject*& cached) {
  if (cached == nullptr) cached = abc_class(name);
  const int result = PyObject_IsInstance(value, cached);
  if (result < 0) throw PythonError{};
  return result == 1;
}

class Converter {
public:
  json::Json convert(PyObject* value) {
    if (value == Py_None) return json::Json();
    if (PyBool_Check(value)) return json::Json(value == Py_True);
    if (PyLong_Check(value)) return integer(value);
    if (PyList_Check(value)) {
      // Indexing anew each time: converting an item may run code that changes the list.
      Nesting nesting(*this);
      json::Json out = json::Json::array();
      auto& array = out.get_ref<json::Json::array_t&>();
      array.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value))); // a hint only
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
        array.push_back(convert(item.get()));
      }
      return out;
    }
    if (PyTuple_Check(value)) {
      Nesting nesting(*this);
      json::Json out = json::Json::array();
      auto& array = out.get_ref<json::Json::array_t&>();
      array.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(value)));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        array.push_back(convert(PyTuple_GET_ITEM(value, i)));
      }
      return out;
    }
    if (PyDict_Check(value)) return dict(value);
    if (PyUnicode_Check(value)) return json::Json(string(value));
    if (PyBytes_Check(value) || PyByteArray_Check(value)) {
      throw Failure{json::invalid_type_message_for("byte array", json::EXPECTED_ANY)};
    }
    if (PyFloat_Check(value)) {
      const double number = PyFloat_AS_DOUBLE(value);
      if (number != number || number == std::numeric_limits<double>::infinity() ||
          number == -std::numeric_limits<double>::infinity()) {
        return json::Json();
      }
      return json::Json(number);
    }
    if (PyAnySet_Check(value)) return iterated(value);
    if (is_instance_of_abc(value, "Sequence", sequence_class_)) return iterated(value);
    if (is_instance_of_abc(value, "Mapping", mapping_class_)) return mapping(value);
    Ref name = check(PyType_GetQualName(Py_TYPE(value)));
    throw Failure{"unsupported type " + std::string(string(name.get()))};
  }

private:
  // Bounds the depth of what is converted, so a deeply nested or self-containing value becomes an
  // error instead of a stack overflow.
  class Nesting {
  public:
    explicit Nesting(Converter& converter) : converter_(converter) {
      if (++converter_.depth_ > json::MAX_JSON_DEPTH) throw Failure{json::nesting_message()};
    }
    ~Nesting() { --converter_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

  private:
    Converter& converter_;
  };

  static json::Json integer(PyObject* value) {
    int overflow = 0;
    const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (signed_value == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow == 0) {
      // Non-negative numbers are unsigned, as the JSON text parser makes them.
      if (signed_value >= 0) return json::Json(static_cast<std::uint64_t>(signed_value));
      return json::Json(static_cast<std::int64_t>(signed_value));
    }
    if (overflow > 0) {
      const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
      if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return json::Json(static_cast<std::uint64_t>(unsigned_value));
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
      PyErr_Clear();
    }
    throw Failure{std::string(json::NUMBER_OUT_OF_RANGE)};
  }

  // The text of a str. One with lone surrogates has no UTF-8 form: that is the caller's value
  // failing to convert, not an error of the call, so it is reported as one.
  static std::string_view string(PyObject* value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
      Ref error = take_exception();
      Ref text = error ? Ref::steal(PyObject_Str(error.get())) : Ref();
      std::string message = "str is not valid UTF-8";
      Py_ssize_t text_size = 0;
      const char* text_data = text ? PyUnicode_AsUTF8AndSize(text.get(), &text_size) : nullptr;
      if (text_data != nullptr) message.append(": ").append(text_data, text_size);
      PyErr_Clear();
      throw Failure{std::move(message)};
    }
    return {data, static_cast<std::size_t>(size)};
  }

  static std::string_view key(PyObject* key) {
    if (!PyUnicode_Check(key)) throw Failure{"dict keys must have type str"};
    return string(key);
  }

  json::Json dict(PyObject* value) {
    Nesting nesting(*this);
    json::Json out = json::Json::object();
    auto& object = out.get_ref<json::Json::object_t&>();
    // The keys of an exact dict of exact str are distinct texts, so they can be appended without
    // the ordered map's search; other keys may compare equal as text and go through the map.
    const bool distinct = PyDict_CheckExact(value);
    object.reserve(static_cast<std::size_t>(PyDict_Size(value)));
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_item = nullptr;
    while (PyDict_Next(value, &position, &borrowed_key, &borrowed_item)) {
      // Strong references: converting the item may run code that changes the dict.
      Ref k = Ref::borrow(borrowed_key);
      Ref item = Ref::borrow(borrowed_item);
      std::string_view text = key(k.get());
      if (distinct && PyUnicode_CheckExact(k.get())) {
        object.emplace_back(std::string(text), convert(item.get()));
      } else {
        out[std::string(text)] = convert(item.get());
      }
    }
    return out;
  }

  json::Json mapping(PyObject* value) {
    Nesting nesting(*this);
    json::Json out = json::Json::object();
    Ref items = check(PyMapping_Items(value));
    Ref iterator = check(PyObject_GetIter(items.get()));
    while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        throw Failure{"mapping items must be (key, value) pairs"};
      }
      std::string_view text = key(PyTuple_GET_ITEM(pair.get(), 0));
      out[std::string(text)] = convert(PyTuple_GET_ITEM(pair.get(), 1));
    }
    if (PyErr_Occurred()) throw PythonError{};
    return out;
  }

  json::Json iterated(PyObject* value) {
    Nesting nesting(*this);
    json::Json out = json::Json::array();
    Ref iterator = check(PyObject_GetIter(value));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      out.get_ref<json::Json::array_t&>().push_back(convert(item.get()));
    }
    if (PyErr_Occurred()) throw PythonError{};
    return out;
  }

  std::size_t depth_ = 0;
  static inline PyObject* sequence_class_ = nullptr;
  static inline PyObject* mapping_class_ = nullptr;
};

} // namespace

std::variant<json::Json, ConversionError> to_json(PyObject* value) {
  try {
    Converter converter;
    return converter.convert(value);
  } catch (Failure& failure) {
    return ConversionError{std::move(failure.message)};
  }
}

} // namespace quenlo::python
