// The helper layer under the extension module: exception translation, argument parsing and
// conversion, the borrow guard.
#include "python/support.h"

#include <cstdarg>
#include <exception>
#include <limits>

namespace quenlo::python {

namespace {

PyObject* panic_type = nullptr; // created once, kept for the life of the process

constexpr const char PANIC_DOC[] =
    "An internal failure of the library.\n\n"
    "Derived from BaseException rather than Exception: it signals a fault in the library, not a\n"
    "problem with the arguments, so ordinary `except Exception` handlers let it through.";

constexpr const char FALLBACK_PANIC_MESSAGE[] = "internal failure";

// Before `init_support` succeeds this falls back to SystemError; "replace" decoding keeps a
// message with invalid UTF-8 (say from `what()`) from failing the raise.
void raise_panic(std::string_view message) {
  if (message.empty()) message = FALLBACK_PANIC_MESSAGE;
  PyObject* type = panic_type != nullptr ? panic_type : PyExc_SystemError;
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return; // MemoryError is set, which is the best that can be said now
  PyErr_SetObject(type, text.get());
}

// Never returns: after setting TypeError it throws, so the callers need no code after the call.
[[noreturn]] void type_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(PyExc_TypeError, format, args);
  va_end(args);
  throw PythonError{};
}

// The index of `keyword` among `names`, or `count` when it is none of them.
std::size_t find_name(PyObject* keyword, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) return i;
  }
  return count;
}

void check_positional_count(const char* function, std::size_t count, Py_ssize_t nargs) {
  // Fewer arguments than parameters are fine here; missing required ones are caught later. With
  // count 2 and 3 given: "f() takes at most 2 arguments (3 given)".
  if (nargs <= static_cast<Py_ssize_t>(count)) return;
  if (count == 0) type_error("%s() takes no arguments (%zd given)", function, nargs);
  type_error("%s() takes at most %zu argument%s (%zd given)", function, count,
             count == 1 ? "" : "s", nargs);
}

void place_keyword(const char* function, const char* const* names, std::size_t count,
                   PyObject* keyword, PyObject* value, PyObject** out) {
  // A keyword must be a str before it can be compared with the ASCII names.
  if (!PyUnicode_Check(keyword)) type_error("%s() keywords must be strings", function);
  std::size_t index = find_name(keyword, names, count);
  if (index == count) type_error("%s() got an unexpected keyword argument '%U'", function, keyword);
  // A keyword naming a parameter already filled, positionally or by keyword, is refused rather
  // than overwriting it.
  if (out[index] != nullptr)
    type_error("%s() got multiple values for argument '%s'", function, names[index]);
  out[index] = value;
}

void check_required(const char* function, const char* const* names, std::size_t required,
                    PyObject** out) {
  // Only the first `required` parameters are checked; the position in the message counts from 1.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr)
      type_error("%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
  }
}

} // namespace

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  // Before Python 3.12 the exception comes out as three parts; it is normalized so that `value` is
  // an exception instance carrying its traceback.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  // The type and traceback references are dropped when this scope ends; only the exception object
  // is returned.
  Ref owned_type = Ref::steal(type);
  Ref owned_traceback = Ref::steal(traceback);
  return Ref::steal(value);
#endif
}

PyObject* panic_exception() {
  return panic_type;
}

bool init_support() {
  // Repeated initialization keeps the first exception type.
  if (panic_type != nullptr) return true;
  panic_type = PyErr_NewExceptionWithDoc("tarvex_quenlo.PanicException", PANIC_DOC,
                                         PyExc_BaseException, nullptr);
  return panic_type != nullptr;
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so that the catch clauses can sort it by type.
    throw;
  } catch (const PythonError&) {
    // A PythonError with nothing set would make the call return null with no exception, so it is
    // reported as a panic.
    if (!PyErr_Occurred()) raise_panic("a failed call set no Python exception");
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic({});
  }
}

void parse_fast_args(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  // The count is checked first, so the copy below never reads beyond the given positional
  // arguments.
  check_positional_count(function, count, nargs);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      place_keyword(function, names, count, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  check_required(function, names, required, out);
}

void parse_tuple_args(const char* function, const char* const* names, std::size_t count,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  check_positional_count(function, count, nargs);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // `PyDict_Next` yields borrowed references, matching the borrowed pointers `out` holds.
    while (PyDict_Next(kwargs, &pos, &key, &value))
      place_keyword(function, names, count, key, value, out);
  }
  check_required(function, names, required, out);
}

std::string_view to_str(const char* function, const char* name, PyObject* object) {
  if (!PyUnicode_Check(object))
    type_error("%s() argument '%s' must be str, not %.200s", function, name,
               Py_TYPE(object)->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PythonError{}; // lone surrogates: UnicodeEncodeError
  return {data, static_cast<std::size_t>(size)};
}

std::size_t to_size(const char* function, const char* name, PyObject* object) {
  if (!PyLong_Check(object))
    type_error("%s() argument '%s' must be int, not %.200s", function, name,
               Py_TYPE(object)->tp_name);
  static_assert(sizeof(unsigned long long) >= sizeof(std::size_t));
  // A negative int makes this raise OverflowError and return the all-ones value, which the test
  // below tells apart from a real value by `PyErr_Occurred`.
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
      value > std::numeric_limits<std::size_t>::max()) {
    // Errors other than overflow pass on unchanged; an overflow is replaced by a message naming
    // the function, the argument and the allowed range.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be between 0 and %zu, not %R",
                 function, name, std::numeric_limits<std::size_t>::max(), object);
    throw PythonError{};
  }
  return static_cast<std::size_t>(value);
}

bool to_bool(const char* function, const char* name, PyObject* object) {
  // Only True and False pass; 0, 1 and other truthy objects raise TypeError.
  if (!PyBool_Check(object))
    type_error("%s() argument '%s' must be bool, not %.200s", function, name,
               Py_TYPE(object)->tp_name);
  return object == Py_True;
}

std::vector<std::string> to_str_list(const char* function, const char* name, PyObject* object) {
  // str, bytes and bytearray are sequences too, so they are refused explicitly before the general
  // sequence check.
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
      !PySequence_Check(object))
    type_error("%s() argument '%s' must be a sequence of str, not %.200s", function, name,
               Py_TYPE(object)->tp_name);
  // `PySequence_Fast` gives a list or tuple whose items can be read directly as borrowed pointers
  // while `sequence` lives.
  Ref sequence = check(PySequence_Fast(object, "argument is not a sequence"));
  Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.get());
  PyObject** items = PySequence_Fast_ITEMS(sequence.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Checked here so that the message can give the index of the bad item.
    if (!PyUnicode_Check(items[i]))
      type_error("%s() argument '%s' item %zd must be str, not %.200s", function, name, i,
                 Py_TYPE(items[i])->tp_name);
    // Copied into std::string, so the result does not depend on the cached UTF-8 of each item.
    out.emplace_back(to_str(function, name, items[i]));
  }
  return out;
}

Ref str_from(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref int_from(std::size_t value) {
  return check(PyLong_FromSize_t(value));
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  // Exclusive use fails while any borrow, shared or exclusive, is active.
  if (!flag_.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw PythonError{};
  }
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
  // Shared use fails only while an exclusive borrow holds the flag; any number of shared borrows
  // can coexist.
  if (!flag_.try_shared()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    throw PythonError{};
  }
}

} // namespace quenlo::python
