// The log sink that hands the core's records to Python loggers.
#include "python/logging_sink.h"

#include <string>
#include <string_view>

#include "python/support.h"
#include "text/log.h"

namespace quenlo::python {

namespace {

namespace log = text::log;

int install_count = 0;       // guarded by the interpreter lock
PyObject* loggers = nullptr; // dict: target (str) -> logging.Logger, kept for the process

int python_level(log::Level level) {
  switch (level) {
  case log::Level::Error:
    return 40;
  case log::Level::Warn:
    return 30;
  case log::Level::Info:
    return 20;
  case log::Level::Debug:
    return 10;
  case log::Level::Trace:
    return 5; // below DEBUG, as logging has no TRACE
  case log::Level::Off:
    break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// The logger for a target, looked up once per target. Logger objects are never replaced by
// `logging` (getLogger returns the same object for a name), so caching them is safe.
Ref logger_for(std::string_view target) {
  if (loggers == nullptr) loggers = check(PyDict_New()).release();
  Ref key = str_from(target);
  if (PyObject* cached = PyDict_GetItemWithError(loggers, key.get())) return Ref::borrow(cached);
  if (PyErr_Occurred()) throw PythonError{};
  Ref logging = check(PyImport_ImportModule("logging"));
  std::string name = logger_name(target);
  Ref logger = check(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
  if (PyDict_SetItem(loggers, key.get(), logger.get()) != 0) throw PythonError{};
  return logger;
}

// The core calls the sink in the middle of its work, where an exception cannot travel: a failing
// handler is reported the way Python reports errors it cannot raise, and the filter goes on.
// Call only inside a catch block.
void report_unraisable() noexcept {
  translate_current_exception();
  PyErr_WriteUnraisable(nullptr);
}

bool sink_enabled(void*, log::Level level, std::string_view target) {
  PyGILState_STATE gil = PyGILState_Ensure();
  bool enabled = false;
  try {
    Ref logger = logger_for(target);
    Ref answer = check(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", python_level(level)));
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) throw PythonError{};
    enabled = truth == 1;
  } catch (...) {
    report_unraisable();
  }
  PyGILState_Release(gil);
  return enabled;
}

void sink_write(void*, const log::Record& record) {
  PyGILState_STATE gil = PyGILState_Ensure();
  try {
    Ref logger = logger_for(record.target);
    // Messages quote model output, which need not be valid UTF-8; show odd bytes as escapes.
    Ref message = check(PyUnicode_DecodeUTF8(
        record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "backslashreplace"));
    // "%s" keeps a "%" in the message from being taken as a format directive.
    check(PyObject_CallMethod(logger.get(), "log", "isO", python_level(record.level), "%s",
                              message.get()));
  } catch (...) {
    report_unraisable();
  }
  PyGILState_Release(gil);
}

} // namespace

void install_logging_sink() {
  if (install_count++ > 0) return;
  log::Sink sink;
  sink.enabled = sink_enabled;
  sink.write = sink_write;
  // Python decides per logger; the core only skips levels no logger could want.
  log::set_sink(sink, log::Level::Trace);
}

void release_logging_sink() {
  if (install_count == 0 || --install_count > 0) return;
  log::clear_sink();
}

} // namespace quenlo::python
