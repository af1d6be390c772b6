// The helper layer under the extension module: an owning reference, the one translator from C++
// exceptions to Python exceptions, argument parsing and converters whose errors name the argument,
// the borrow guard of a filter object, and the boxing of C++ values into Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::python {

// Owns one strong reference. Module code holds Python objects only through this type, so every
// early return releases what it took.
class Ref {
public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Thrown after a Python exception has been set, to leave C++ code; `call` lets it through as is.
struct PythonError {};

// Throws PythonError when `object` is null (a CPython call failed and set the exception).
inline Ref check(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return Ref::steal(object);
}

// Takes the exception that is set (there must be one) and clears it; returns the exception
// object.
Ref take_exception();

// The module's panic exception (derived from BaseException). Created once by `init_support`.
PyObject* panic_exception();
bool init_support();

// Sets the Python exception for the C++ exception being handled: PythonError keeps the exception
// already set; anything else is an internal failure and becomes the panic exception with the
// failure's message. Call only inside a catch block.
void translate_current_exception() noexcept;

// Runs `body` (which returns a new reference or throws) and turns any exception into a Python one.
// Every entry point of the module goes through here, so no C++ exception reaches the interpreter.
template <class Body> PyObject* call(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Releases the interpreter lock for its lifetime, so native threads can work while other Python
// threads run. Nothing that touches a Python object may run while it is held.
class ReleasedLock {
public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
  PyThreadState* state_;
};

// ---- arguments
// ------------------------------------------------------------------------------------

// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call, or of a tuple-and-dict call, to
// the parameter names; positional or keyword, the first `required` of them required. `out` gets
// borrowed references, null for an omitted optional parameter. Errors name the function.
void parse_fast_args(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);
void parse_tuple_args(const char* function, const char* const* names, std::size_t count,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out);

// Converters. Each raises TypeError "<function>() argument '<name>' must be ..., not <type>".
// The view of `to_str` stays valid while `object` lives (CPython caches the UTF-8 form).
std::string_view to_str(const char* function, const char* name, PyObject* object);
// A non-negative int that fits 64 bits; OverflowError naming the argument otherwise.
std::size_t to_size(const char* function, const char* name, PyObject* object);
bool to_bool(const char* function, const char* name, PyObject* object);
// A sequence of str; a single str (or bytes) is refused, since iterating it is never meant.
std::vector<std::string> to_str_list(const char* function, const char* name, PyObject* object);

// METH_FASTCALL functions have another signature than PyCFunction; method tables store them cast.
inline PyCFunction fast(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A zeroed type object with the header PyVarObject_HEAD_INIT(NULL, 0) gives, for the module's
// static types; their fields are filled in before PyType_Ready.
inline PyTypeObject blank_type() {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  return type;
}

// ---- values out
// -----------------------------------------------------------------------------------

// Text from the core as a Python str. The core hands out valid UTF-8; should a byte ever be off,
// the replacement character stands for it rather than the whole result being lost.
Ref str_from(std::string_view text);
Ref int_from(std::size_t value);

// A Python object holding one C++ value. The types that use it are not garbage collected: they
// hold no Python references.
template <class T> struct Box {
  PyObject_HEAD T value;
};

template <class T> Ref box_new(PyTypeObject* type, T&& value) {
  using V = std::remove_cvref_t<T>;
  Ref object = check(type->tp_alloc(type, 0));
  new (&reinterpret_cast<Box<V>*>(object.get())->value) V(std::forward<T>(value));
  return object;
}

template <class T> void box_dealloc(PyObject* self) {
  reinterpret_cast<Box<T>*>(self)->value.~T();
  Py_TYPE(self)->tp_free(self);
}

template <class T> T& unbox(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// ---- borrow guard
// ---------------------------------------------------------------------------------

// Tracks who is using a filter object: 0 free, -1 used exclusively, n > 0 shared n times. Python
// code can re-enter a method while another runs on the same object (a logging handler called from
// inside the filter, for instance); the guard refuses that instead of letting two calls change one
// filter.
class BorrowFlag {
public:
  bool try_exclusive() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void end_exclusive() { state_.store(0, std::memory_order_release); }
  bool try_shared() {
    int current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire))
        return true;
    }
    return false;
  }
  void end_shared() { state_.fetch_sub(1, std::memory_order_release); }

private:
  std::atomic<int> state_{0};
};

// Scoped borrows. Constructing one raises RuntimeError "Already borrowed" (exclusive) or
// "Already mutably borrowed" (shared) when the flag refuses it.
class ExclusiveBorrow {
public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow() { flag_.end_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
  BorrowFlag& flag_;
};

class SharedBorrow {
public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow() { flag_.end_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
  BorrowFlag& flag_;
};

} // namespace quenlo::python
