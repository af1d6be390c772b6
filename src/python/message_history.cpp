// Reading the message history arguments of the filter options into the request records.
#include "python/message_history.h"

#include <string>

#include "python/json_convert.h"
#include "request/ids.h"
#include "request/reader.h"

namespace quenlo::python {

// The first line and the "--" line after it follow CPython's text-signature convention, so
// `inspect` can read the signature from the docstring.
const char WITH_MESSAGE_HISTORY_DOC[] =
    "with_message_history($self, messages=None, documents=None)\n--\n\n"
    "Configure the parser with the `messages` and `documents` that will be rendered into the\n"
    "prompt, so that citations carry the ids of the documents they cite.\n\n"
    "The parser walks the message history exactly as the renderer does and builds a table\n"
    "indexed by tool-call index and tool-result index; every parsed citation gets its\n"
    "`Source.document_ids` from that table. `messages` is a list of messages and `documents` a\n"
    "list of document dicts, in the shape the render functions take; None or omitted means an\n"
    "empty list.\n\n"
    "This is best-effort: mistakes in the shape of the history that only matter to a template\n"
    "(a tool message without `tool_call_id`, repeated ids) do not raise. ValueError is raised\n"
    "only when the arguments cannot be read.";

namespace {

// Sets a ValueError such as "Invalid messages: dict keys must have type str" as the pending Python
// exception, then throws PythonError so that C++ unwinds with the exception already set.
[[noreturn]] void invalid(const char* name, const std::string& message) {
  const std::string text = std::string("Invalid ") + name + ": " + message;
  Ref value = str_from(text);
  PyErr_SetObject(PyExc_ValueError, value.get());
  throw PythonError{};
}

// The argument as JSON, then read by `read`; absent or None gives an empty list.
template <class T, class Read>
std::vector<T> read_argument(const char* name, PyObject* argument, Read read) {
  // An omitted argument leaves its slot nullptr, so it reads the same as an explicit None.
  if (argument == nullptr || argument == Py_None) return {};
  auto converted = to_json(argument);
  // Errors that come from the value itself (bad types, non-str keys) become ValueError. A
  // PythonError raised by the value's own code leaves to_json unchanged.
  if (auto* error = std::get_if<ConversionError>(&converted)) invalid(name, error->message);
  auto result = read(std::get<json::Json>(converted));
  // A JSON value of the wrong shape for the reader is reported as a ValueError in the same way.
  if (auto* error = std::get_if<json::ReadError>(&result)) invalid(name, error->to_string());
  return std::move(std::get<std::vector<T>>(result));
}

} // namespace

parsing::FilterOptions with_message_history(const parsing::FilterOptions& receiver,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static const char* const names[] = {"messages", "documents"};
  // Both slots start as nullptr so that an argument not passed reads as absent.
  PyObject* arguments[2] = {nullptr, nullptr};
  parse_fast_args("PyFilterOptions.with_message_history", names, 2, 0, args, nargs, kwnames,
                  arguments);
  // Messages are read before documents, so when both are invalid the error names messages.
  const auto messages =
      read_argument<request::Message>("messages", arguments[0], request::read_messages);
  const auto documents =
      read_argument<request::Document>("documents", arguments[1], request::read_documents);
  return request::with_message_history(receiver, messages, documents);
}

} // namespace quenlo::python
