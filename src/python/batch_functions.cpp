// process_full_text_batch and render_vrl3/4/5_batch: the inputs are read while the interpreter
// lock is held, the work runs on the threads of parallel::run_jobs without it, and the results are
// wrapped with it again. Nothing in between touches a Python object.
#include "python/batch_functions.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/jobs.h"
#include "parsing/filter.h"
#include "parsing/options.h"
#include "python/filter_classes.h"
#include "python/render_functions.h"
#include "python/results.h"
#include "templating/render.h"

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

// ---- render batches -----------------------------------------------------------------------------

enum class ErrorMode { Raise, Return };

ErrorMode error_mode(const char* function, PyObject* errors) {
  if (errors == nullptr) return ErrorMode::Raise;
  if (PyUnicode_Check(errors)) {
    if (PyUnicode_CompareWithASCIIString(errors, "raise") == 0) return ErrorMode::Raise;
    if (PyUnicode_CompareWithASCIIString(errors, "return") == 0) return ErrorMode::Return;
  }
  PyErr_Format(PyExc_ValueError, "%s() argument 'errors' must be \"raise\" or \"return\", not %R",
               function, errors);
  throw PythonError{};
}

// The message of the exception being raised, which is taken and cleared.
std::string take_message() {
  Ref exception = take_exception();
  Ref text = check(PyObject_Str(exception.get()));
  return std::string(to_str("str", "exception", text.get()));
}

[[noreturn]] void raise_at(const char* name, std::size_t index, std::string_view message) {
  std::string text = std::string(name) + "[" + std::to_string(index) + "]: ";
  text += message;
  PyErr_SetObject(PyExc_ValueError, str_from(text).get());
  throw PythonError{};
}

struct Rendered {
  bool ok = false;
  std::string text; // the prompt, or the text of the ValueError the single call raises
};

// The batch of one format. A failing config raises the ValueError of the single call with its
// index in front, the first in order as a loop of single calls would; with errors="return" its
// text takes the prompt's place instead. Items that are not dicts are refused before anything
// is converted, in both modes: that is a fault of the caller's data shape, not of one config.
template <class Options, class Render>
PyObject* render_batch(const char* function, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Options (*read)(const char*, PyObject*), Render render) {
  return call([&] {
    static const char* const names[] = {"configs", "threads", "errors"};
    PyObject* in[3] = {nullptr, nullptr, nullptr};
    parse_fast_args(function, names, 3, 1, args, nargs, kwnames, in);
    PyObject* configs = in[0];
    if (PyUnicode_Check(configs) || PyBytes_Check(configs) || PyByteArray_Check(configs) ||
        !PySequence_Check(configs)) {
      PyErr_Format(PyExc_TypeError,
                   "%s() argument 'configs' must be a sequence of dict, not %.200s", function,
                   Py_TYPE(configs)->tp_name);
      throw PythonError{};
    }
    std::size_t threads = thread_count(function, in[1]);
    ErrorMode mode = error_mode(function, in[2]);
    Ref items = check(PySequence_Tuple(configs));
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
      if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'configs' item %zu must be dict, not %.200s",
                     function, i, Py_TYPE(item)->tp_name);
        throw PythonError{};
      }
    }

    // Convert in order. In raise mode the first invalid config ends the conversion; only the
    // configs before it are rendered, to see whether one of them fails first.
    std::vector<std::optional<Options>> options(count);
    std::vector<std::string> invalid(mode == ErrorMode::Return ? count : 0);
    std::size_t limit = count;
    std::string pending; // raise mode: the error of config `limit`
    for (std::size_t i = 0; i < count; ++i) {
      try {
        options[i].emplace(
            read(function, PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i))));
      } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
          note_item("configs", static_cast<Py_ssize_t>(i));
          throw;
        }
        if (mode == ErrorMode::Return) {
          invalid[i] = take_message();
          continue;
        }
        pending = take_message();
        limit = i;
        break;
      }
    }

    std::vector<Rendered> rendered;
    try {
      ReleasedLock unlocked;
      rendered = parallel::run_jobs<Rendered>(limit, threads, [&](std::size_t i) {
        Rendered out;
        if (!options[i]) return out;
        auto prompt = render(*options[i]);
        out.ok = prompt.ok();
        out.text = out.ok ? std::move(prompt.value()) : render_error_text(prompt.error());
        return out;
      });
    } catch (const parallel::JobError& error) {
      job_failed("configs", error);
    }

    if (mode == ErrorMode::Raise) {
      for (std::size_t i = 0; i < limit; ++i) {
        if (!rendered[i].ok) raise_at("configs", i, rendered[i].text);
      }
      if (limit < count) raise_at("configs", limit, pending);
    }
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& text = options[i] ? rendered[i].text : invalid[i];
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str_from(text).release());
    }
    return list.release();
  });
}

PyObject* render_vrl3_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_batch(
      "render_vrl3_batch", args, nargs, kwnames, read_vrl3_config,
      [](const request::RenderVrl3Options& o) { return templating::render_vrl3(o); });
}

PyObject* render_vrl4_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_batch(
      "render_vrl4_batch", args, nargs, kwnames, read_vrl4_config,
      [](const request::RenderVrl4Options& o) { return templating::render_vrl4(o); });
}

PyObject* render_vrl5_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_batch(
      "render_vrl5_batch", args, nargs, kwnames, read_vrl4_config,
      [](const request::RenderVrl4Options& o) { return templating::render_vrl5(o); });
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
    {"render_vrl3_batch", fast(render_vrl3_batch), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl3_batch(configs, threads=None, errors=\"raise\")\n--\n\n"
     "Render many Vorrel 3 format prompts: a list of config dicts in, a list of prompts out.\n\n"
     "Each config is what render_vrl3() takes. The configs are converted first, then rendered\n"
     "on `threads` native threads (default: the CPUs this process may use) while the\n"
     "interpreter lock is released.\n\n"
     "Returns a list of str, in the order of `configs`.\n\n"
     "Raises:\n"
     "    TypeError: configs is not a sequence of dict.\n"
     "    ValueError: the ValueError render_vrl3() raises, for the first failing config, with\n"
     "        its index in front (\"configs[3]: Render error: ...\"). With errors=\"return\" the\n"
     "        text of that error (\"Invalid config: ...\" or \"Render error: ...\") stands in the\n"
     "        list in place of the prompt instead."},
    {"render_vrl4_batch", fast(render_vrl4_batch), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl4_batch(configs, threads=None, errors=\"raise\")\n--\n\n"
     "Render many Vorrel 4 format prompts: a list of config dicts in, a list of prompts out.\n\n"
     "Each config is what render_vrl4() takes. The configs are converted first, then rendered\n"
     "on `threads` native threads (default: the CPUs this process may use) while the\n"
     "interpreter lock is released.\n\n"
     "Returns a list of str, in the order of `configs`.\n\n"
     "Raises:\n"
     "    TypeError: configs is not a sequence of dict.\n"
     "    ValueError: the ValueError render_vrl4() raises, for the first failing config, with\n"
     "        its index in front (\"configs[3]: Render error: ...\"). With errors=\"return\" the\n"
     "        text of that error (\"Invalid config: ...\" or \"Render error: ...\") stands in the\n"
     "        list in place of the prompt instead."},
    {"render_vrl5_batch", fast(render_vrl5_batch), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl5_batch(configs, threads=None, errors=\"raise\")\n--\n\n"
     "Render many Vorrel 5 format prompts: a list of config dicts in, a list of prompts out.\n\n"
     "Each config is what render_vrl5() takes. The configs are converted first, then rendered\n"
     "on `threads` native threads (default: the CPUs this process may use) while the\n"
     "interpreter lock is released.\n\n"
     "Returns a list of str, in the order of `configs`.\n\n"
     "Raises:\n"
     "    TypeError: configs is not a sequence of dict.\n"
     "    ValueError: the ValueError render_vrl5() raises, for the first failing config, with\n"
     "        its index in front (\"configs[3]: Render error: ...\"). With errors=\"return\" the\n"
     "        text of that error (\"Invalid config: ...\" or \"Render error: ...\") stands in the\n"
     "        list in place of the prompt instead."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
