// The result classes: FilterAggregatedResult, FilterCitation, Source, AccumulatedToolCall,
// FilterToolParameter and SearchQueryDelta. Each holds a copy of the core record and converts a
// field only when it is read, so a list attribute is a new list of new objects on every access.
#include "python/results.h"

#include <optional>
#include <string>
#include <vector>

namespace quenlo::python {

namespace {

using parsing::AccumulatedToolCall;
using parsing::FilterAggregatedResult;
using parsing::FilterCitation;
using parsing::FilterToolParameter;
using parsing::SearchQueryDelta;
using parsing::Source;

PyTypeObject aggregated_type = blank_type();
PyTypeObject citation_type = blank_type();
PyTypeObject source_type = blank_type();
PyTypeObject tool_call_type = blank_type();
PyTypeObject parameter_type = blank_type();
PyTypeObject search_query_type = blank_type();

template <class T> PyTypeObject* type_of();
template <> PyTypeObject* type_of<FilterAggregatedResult>() {
  return &aggregated_type;
}
template <> PyTypeObject* type_of<FilterCitation>() {
  return &citation_type;
}
template <> PyTypeObject* type_of<Source>() {
  return &source_type;
}
template <> PyTypeObject* type_of<AccumulatedToolCall>() {
  return &tool_call_type;
}
template <> PyTypeObject* type_of<FilterToolParameter>() {
  return &parameter_type;
}
template <> PyTypeObject* type_of<SearchQueryDelta>() {
  return &search_query_type;
}

// ---- field conversion
// ----------------------------------------------------------------------------

Ref to_python(const std::string& value) {
  return str_from(value);
}
Ref to_python(std::size_t value) {
  return int_from(value);
}
Ref to_python(bool value) {
  return Ref::borrow(value ? Py_True : Py_False);
}
Ref to_python(const std::optional<std::string>& value) {
  return value ? str_from(*value) : Ref::borrow(Py_None);
}
template <class Record> Ref to_python(const Record& record) {
  return box_new(type_of<Record>(), Record(record));
}
template <class T> Ref to_python(const std::vector<T>& values) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(values[i]).release());
  return list;
}

template <class Record, auto Member> PyObject* get(PyObject* self, void*) {
  return call([&] { return to_python(unbox<Record>(self).*Member).release(); });
}

// "Name(field=repr, ...)" over the type's attributes, in declaration order.
PyObject* record_repr(PyObject* self) {
  return call([&] {
    PyTypeObject* type = Py_TYPE(self);
    std::string text = type->tp_name;
    text += '(';
    Ref out = check(PyUnicode_FromString(text.c_str()));
    bool first = true;
    for (PyGetSetDef* def = type->tp_getset; def->name != nullptr; ++def) {
      Ref value = check(def->get(self, def->closure));
      Ref piece = check(PyUnicode_FromFormat("%s%s=%R", first ? "" : ", ", def->name, value.get()));
      out = check(PyUnicode_Concat(out.get(), piece.get()));
      first = false;
    }
    Ref close = check(PyUnicode_FromString(")"));
    return PyUnicode_Concat(out.get(), close.get());
  });
}

// ---- attribute tables
// ----------------------------------------------------------------------------

PyGetSetDef aggregated_getset[] = {
    {"content", get<FilterAggregatedResult, &FilterAggregatedResult::content>, nullptr,
     "Non-reasoning text content, if any.", nullptr},
    {"reasoning", get<FilterAggregatedResult, &FilterAggregatedResult::reasoning>, nullptr,
     "Reasoning/thinking text content, if any.", nullptr},
    {"tool_calls", get<FilterAggregatedResult, &FilterAggregatedResult::tool_calls>, nullptr,
     "Tool call deltas (streaming) or accumulated tool calls (unary).", nullptr},
    {"citations", get<FilterAggregatedResult, &FilterAggregatedResult::citations>, nullptr,
     "Citations extracted from the text.", nullptr},
    {"search_queries", get<FilterAggregatedResult, &FilterAggregatedResult::search_queries>,
     nullptr, "Search query deltas extracted from the stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef citation_getset[] = {
    {"start_index", get<FilterCitation, &FilterCitation::start_index>, nullptr,
     "Character index into the overall text output where the cited text starts.\n\n"
     "Counted in characters (Unicode scalar values, not bytes) from the start of the answer or\n"
     "reasoning section the citation stands in.",
     nullptr},
    {"end_index", get<FilterCitation, &FilterCitation::end_index>, nullptr,
     "Character index into the overall text output where the cited text ends (exclusive).\n\n"
     "Counted in characters (Unicode scalar values, not bytes) from the start of the answer or\n"
     "reasoning section the citation stands in.",
     nullptr},
    {"text", get<FilterCitation, &FilterCitation::text>, nullptr, "The actual cited text content",
     nullptr},
    {"sources", get<FilterCitation, &FilterCitation::sources>, nullptr,
     "Source documents/results that ground this citation", nullptr},
    {"is_thinking", get<FilterCitation, &FilterCitation::is_thinking>, nullptr,
     "True if this citation appears in a thinking/reasoning block", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef source_getset[] = {
    {"tool_call_index", get<Source, &Source::tool_call_index>, nullptr,
     "Index of the tool call that produced these results", nullptr},
    {"tool_result_indices", get<Source, &Source::tool_result_indices>, nullptr,
     "Indices of specific results from this tool call", nullptr},
    {"document_ids", get<Source, &Source::document_ids>, nullptr,
     "Original document identifiers, aligned one to one with `tool_result_indices`.\n\n"
     "They come from the table configured with `with_message_history`. The list is empty when\n"
     "no table was configured; an entry is the empty string when its index falls outside the\n"
     "table.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef tool_call_getset[] = {
    {"index", get<AccumulatedToolCall, &AccumulatedToolCall::index>, nullptr,
     "Index of this tool call in the sequence.", nullptr},
    {"id", get<AccumulatedToolCall, &AccumulatedToolCall::id>, nullptr, "Tool call ID.", nullptr},
    {"name", get<AccumulatedToolCall, &AccumulatedToolCall::name>, nullptr, "Tool name.", nullptr},
    {"arguments", get<AccumulatedToolCall, &AccumulatedToolCall::arguments>, nullptr,
     "JSON-encoded arguments string.", nullptr},
    {"processed_params", get<AccumulatedToolCall, &AccumulatedToolCall::processed_params>, nullptr,
     "Structured parameters (if `stream_processed_params` is enabled).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef parameter_getset[] = {
    {"name", get<FilterToolParameter, &FilterToolParameter::name>, nullptr, "Parameter name",
     nullptr},
    {"value_delta", get<FilterToolParameter, &FilterToolParameter::value_delta>, nullptr,
     "Incremental parameter value (may be partial JSON)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef search_query_getset[] = {
    {"index", get<SearchQueryDelta, &SearchQueryDelta::index>, nullptr,
     "Index of this search query.", nullptr},
    {"text", get<SearchQueryDelta, &SearchQueryDelta::text>, nullptr, "Search query text.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class Record> bool ready(const char* name, const char* doc, PyGetSetDef* getset) {
  PyTypeObject* type = type_of<Record>();
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
  type->tp_name = name;
  type->tp_doc = doc;
  type->tp_basicsize = sizeof(Box<Record>);
  type->tp_itemsize = 0;
  // No constructor, no subclasses, no instance dict: instances come only from the library and
  // their attributes are read-only getters.
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type->tp_dealloc = box_dealloc<Record>;
  type->tp_repr = record_repr;
  type->tp_getset = getset;
  return PyType_Ready(type) == 0;
}

} // namespace

bool ready_result_types() {
  return ready<FilterAggregatedResult>(
             "FilterAggregatedResult",
             "Aggregated result from filter processing, separating content, reasoning,\n"
             "tool calls, citations and search queries.\n\n"
             "After a streaming call the lists hold what that call added (tool calls as deltas);\n"
             "after a whole-output call they hold the complete generation.",
             aggregated_getset) &&
         ready<FilterCitation>("FilterCitation",
                               "A citation parsed from the model output with source attribution.",
                               citation_getset) &&
         ready<Source>("Source", "Source attribution for a citation.", source_getset) &&
         ready<AccumulatedToolCall>("AccumulatedToolCall",
                                    "A tool call accumulated from one or more deltas.",
                                    tool_call_getset) &&
         ready<FilterToolParameter>("FilterToolParameter", "A parsed tool parameter update.",
                                    parameter_getset) &&
         ready<SearchQueryDelta>("SearchQueryDelta",
                                 "A search query delta extracted from the stream.",
                                 search_query_getset);
}

PyTypeObject* filter_aggregated_result_type() {
  return &aggregated_type;
}
PyTypeObject* accumulated_tool_call_type() {
  return &tool_call_type;
}
PyTypeObject* search_query_delta_type() {
  return &search_query_type;
}

Ref wrap_result(FilterAggregatedResult&& result) {
  return box_new(&aggregated_type, std::move(result));
}

} // namespace quenlo::python
