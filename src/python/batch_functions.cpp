// process_full_text_batch: the inputs are read while the interpreter lock is held, the work runs
// on the thread pool of parallel::run_jobs without it, and the results are wrapped with it again.
// Nothing in between touches a Python object.
#include "python/batch_functions.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/jobs.h"
#include "parsing/filter.h"
#include "parsing/options.h"
#include "python/filter_classes.h"
#include "python/results.h"

namespace quenlo::python {

namespace {

// `threads`: None for the CPUs this process may use, else an int of at least 1.
std::size_t thread_count(const char* function, PyObject* threads) {
  if (threads == nullptr || threads == Py_None) return parallel::default_thread_count();
  std::size_t n = to_size(function, "threads", threads);
  if (n == 0) {
    PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be at least 1", function);
    throw PythonError{};
  }
  return n;
}

// Adds "in <name>[<index>]" to the exception being raised, for failures that come from deeper
// conversions and do not know which item they were reading.
void note_item(const char* name, Py_ssize_t index) {
  Ref exception = take_exception();
  Ref note = check(PyUnicode_FromFormat("in %s[%zd]", name, index));
  Ref done = Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
  if (!done) PyErr_Clear(); // the original exception matters more than its note
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The items of a sequence of str, held by a tuple so that the views stay valid while the lock is
// released (the caller's list may change meanwhile; the tuple and its str cannot).
struct TextItems {
  Ref items;
  std::vector<std::string_view> views;
};

TextItems text_items(const char* function, const char* name, PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
      !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %.200s",
                 function, name, Py_TYPE(object)->tp_name);
    throw PythonError{};
  }
  TextItems out;
  out.items = check(PySequence_Tuple(object));
  Py_ssize_t size = PyTuple_GET_SIZE(out.items.get());
  out.views.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyTuple_GET_ITEM(out.items.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' item %zd must be str, not %.200s", function,
                   name, i, Py_TYPE(item)->tp_name);
      throw PythonError{};
    }
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &length);
    if (data == nullptr) {
      note_item(name, i);
      throw PythonError{};
    }
    out.views.emplace_back(data, static_cast<std::size_t>(length));
  }
  return out;
}

// A job that threw is a fault of the library, not of the input: it becomes the panic exception,
// naming the item.
[[noreturn]] void job_failed(const char* name, const parallel::JobError& error) {
  throw std::runtime_error(std::string(name) + "[" + std::to_string(error.index()) +
                           "]: " + error.what());
}

PyObject* process_full_text_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return call([&] {
    static constexpr const char* FUNCTION = "process_full_text_batch";
    static const char* const names[] = {"options", "texts", "threads"};
    PyObject* in[3] = {nullptr, nullptr, nullptr};
    parse_fast_args(FUNCTION, names, 3, 2, args, nargs, kwnames, in);
    if (Py_TYPE(in[0]) != filter_options_type()) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'options' must be PyFilterOptions, not %.200s",
                   FUNCTION, Py_TYPE(in[0])->tp_name);
      throw PythonError{};
    }
    const parsing::FilterOptions options = unbox<parsing::FilterOptions>(in[0]);
    TextItems texts = text_items(FUNCTION, "texts", in[1]);
    std::size_t threads = thread_count(FUNCTION, in[2]);

    std::vector<parsing::FilterAggregatedResult> results;
    try {
      ReleasedLock unlocked;
      results = parallel::run_jobs<parsing::FilterAggregatedResult>(
          texts.views.size(), threads, [&](std::size_t i) {
            return parsing::new_filter(options).process_full_text(texts.views[i]);
          });
    } catch (const parallel::JobError& error) {
      job_failed("texts", error);
    }

    Ref list = check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      wrap_result(std::move(results[i])).release());
    return list.release();
  });
}

} // namespace

PyMethodDef batch_functions[] = {
    {"process_full_text_batch", fast(process_full_text_batch), METH_FASTCALL | METH_KEYWORDS,
     "process_full_text_batch(options, texts, threads=None)\n--\n\n"
     "Process many complete model outputs, each through a fresh filter made from `options`.\n\n"
     "The same as [PyFilter(options).process_full_text(t) for t in texts], with the outputs\n"
     "parsed on `threads` native threads (default: the CPUs this process may use) while the\n"
     "interpreter lock is released, so other Python threads keep running.\n\n"
     "Returns a list of FilterAggregatedResult, in the order of `texts`."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
