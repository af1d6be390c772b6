// The result classes: FilterAggregatedResult, FilterCitation, Source, AccumulatedToolCall,
// FilterToolParameter and SearchQueryDelta. Each holds a copy of the core record and converts a
// field only when it is read, so a list attribute is a new list of new objects on every access.
#include "python/results.h"

#include <optional>
#include <string>
#include <vector>

#include "python/plain_data.h"

namespace quenlo::python {

namespace {

using parsing::AccumulatedToolCall;
using parsing::FilterAggregatedResult;
using parsing::FilterCitation;
using parsing::FilterToolParameter;
using parsing::SearchQueryDelta;
using parsing::Source;

// The type objects start as zeroed headers with static storage, so the pointers handed out below
// stay valid for the process; `ready` fills their slots before `PyType_Ready` runs.
PyTypeObject aggregated_type = blank_type();
PyTypeObject citation_type = blank_type();
PyTypeObject source_type = blank_type();
PyTypeObject tool_call_type = blank_type();
PyTypeObject parameter_type = blank_type();
PyTypeObject search_query_type = blank_type();

// Declared but never defined in general, so asking for the type of a record without a
// specialization below fails at link time.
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

} // namespace

// ---- schemas: the fields of each record, in attribute order ------------------------------------

template <> struct Schema<parsing::SearchQueryDelta> {
  using R = parsing::SearchQueryDelta;
  static constexpr const char* name = "SearchQueryDelta";
  // No rule ties `index` to `text`, so `check` accepts every search query.
  static constexpr auto fields = std::tuple{field("index", &R::index), field("text", &R::text)};
  static void check(StateReader&, const R&) {}
};

template <> struct Schema<parsing::Source> {
  using R = parsing::Source;
  static constexpr const char* name = "Source";
  static constexpr auto fields = std::tuple{field("tool_call_index", &R::tool_call_index),
                                            field("tool_result_indices", &R::tool_result_indices),
                                            field("document_ids", &R::document_ids)};
  // Rejects `document_ids` whose length differs from `tool_result_indices` unless it is empty:
  // with three result indices, zero ids or three ids pass and two ids fail.
  static void check(StateReader& r, const R& source) {
    if (!source.document_ids.empty() &&
        source.document_ids.size() != source.tool_result_indices.size())
      r.fail("document_ids must be empty or as long as tool_result_indices");
  }
};

template <> struct Schema<parsing::FilterCitation> {
  using R = parsing::FilterCitation;
  static constexpr const char* name = "FilterCitation";
  static constexpr auto fields =
      std::tuple{field("start_index", &R::start_index), field("end_index", &R::end_index),
                 field("text", &R::text), field("sources", &R::sources),
                 field("is_thinking", &R::is_thinking)};
  // Equal indices are allowed, so an empty span passes: start 5, end 5 is accepted; start 5, end 4
  // fails.
  static void check(StateReader& r, const R& citation) {
    if (citation.end_index < citation.start_index)
      r.fail("end_index must not be less than start_index");
  }
};

template <> struct Schema<parsing::FilterToolParameter> {
  using R = parsing::FilterToolParameter;
  static constexpr const char* name = "FilterToolParameter";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("value_delta", &R::value_delta)};
  static void check(StateReader&, const R&) {}
};

template <> struct Schema<parsing::AccumulatedToolCall> {
  using R = parsing::AccumulatedToolCall;
  static constexpr const char* name = "AccumulatedToolCall";
  static constexpr auto fields = std::tuple{
      field("index", &R::index), field("id", &R::id), field("name", &R::name),
      field("arguments", &R::arguments), field("processed_params", &R::processed_params)};
  static void check(StateReader&, const R&) {}
};

template <> struct Schema<parsing::FilterAggregatedResult> {
  using R = parsing::FilterAggregatedResult;
  static constexpr const char* name = "FilterAggregatedResult";
  static constexpr auto fields =
      std::tuple{field("content", &R::content), field("reasoning", &R::reasoning),
                 field("tool_calls", &R::tool_calls), field("citations", &R::citations),
                 field("search_queries", &R::search_queries)};
  // The filter never hands out a present but empty string; a state that has one was not made by
  // it.
  static void check(StateReader& r, const R& result) {
    if (result.content && result.content->empty()) {
      // The Step puts the field name on the reader's path while `fail` runs, so the message points
      // at `content` rather than the whole record.
      StateReader::Step step(r, std::string_view("content"));
      r.fail("must be None or a non-empty str");
    }
    if (result.reasoning && result.reasoning->empty()) {
      StateReader::Step step(r, std::string_view("reasoning"));
      r.fail("must be None or a non-empty str");
    }
  }
};

namespace {

// ---- field conversion
// ----------------------------------------------------------------------------

Ref to_python(const std::string& value) {
  // Decoded with "replace", so a bad byte becomes U+FFFD instead of failing the attribute read.
  return str_from(value);
}
Ref to_python(std::size_t value) {
  return int_from(value);
}
Ref to_python(bool value) {
  // `borrow` adds a reference, so the getter's caller owns a strong reference to the bool
  // singleton as it must.
  return Ref::borrow(value ? Py_True : Py_False);
}
Ref to_python(const std::optional<std::string>& value) {
  return value ? str_from(*value) : Ref::borrow(Py_None);
}
template <class Record> Ref to_python(const Record& record) {
  // `Record(record)` copies the nested record into the new object, so each read of a list
  // attribute builds fresh copies that are independent of this object.
  return box_new(type_of<Record>(), Record(record));
}
template <class T> Ref to_python(const std::vector<T>& values) {
  // `PyList_SET_ITEM` steals each element's reference; if a conversion throws midway, the Ref
  // drops the partly filled list, whose unfilled slots are still null.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(values[i]).release());
  return list;
}

// The member pointer is a template argument, so each attribute gets its own getter and the closure
// pointer goes unused; `call` turns a conversion failure into a Python exception.
template <class Record, auto Member> PyObject* get(PyObject* self, void*) {
  return call([&] { return to_python(unbox<Record>(self).*Member).release(); });
}

// "Name(field=repr, ...)" over the type's attributes, in declaration order.
PyObject* record_repr(PyObject* self) {
  // Goes through the type's own getters, so the repr shows exactly what attribute access returns,
  // e.g. "SearchQueryDelta(index=2, text='abc')"; `%R` repr's nested records through this same
  // function.
  return call([&] {
    PyTypeObject* type = Py_TYPE(self);
    std::string text = type->tp_name;
    text += '(';
    Ref out = check(PyUnicode_FromString(text.c_str()));
    bool first = true;
    // The table ends at the entry whose name is null.
    for (PyGetSetDef* def = type->tp_getset; def->name != nullptr; ++def) {
      Ref value = check(def->get(self, def->closure));
      Ref piece = check(PyUnicode_FromFormat("%s%s=%R", first ? "" : ", ", def->name, value.get()));
      // Assigning the concatenation to `out` releases the previous, shorter string.
      out = check(PyUnicode_Concat(out.get(), piece.get()));
      first = false;
    }
    Ref close = check(PyUnicode_FromString(")"));
    // A null from the concatenation leaves its exception set, and `call` passes the null straight
    // back to the interpreter.
    return PyUnicode_Concat(out.get(), close.get());
  });
}

// ---- plain data, pickling, comparison
// ------------------------------------------------------------

constexpr const char RESTORE_RESULT[] = "_restore_result";

template <class Record> PyObject* record_to_dict(PyObject* self, PyObject*) {
  return call([&] { return to_plain(unbox<Record>(self)).release(); });
}

// Pickled as a call of the module's private reconstructor with the class name and the plain data
// of `to_dict()`: the pickle holds only builtin values, and reading it back checks all of them.
template <class Record> PyObject* record_reduce(PyObject* self, PyObject*) {
  return call([&] {
    // Imported by name at each pickling, so the reduce value names a reconstructor that the
    // unpickler can find again.
    Ref module = check(PyImport_ImportModule("tarvex_quenlo"));
    Ref restore = check(PyObject_GetAttrString(module.get(), RESTORE_RESULT));
    Ref state = to_plain(unbox<Record>(self));
    Ref kind = key_str(Schema<Record>::name);
    // Builds `(restore, (kind, state))`; "O" adds its own references, so the Refs here still
    // release theirs.
    return Py_BuildValue("(O(OO))", restore.get(), kind.get(), state.get());
  });
}

template <class Record> Py_hash_t record_hash(PyObject* self) {
  return python_hash(unbox<Record>(self));
}

// A variable template: each record type gets its own static table, which `ready` installs as
// `tp_methods`.
template <class Record>
PyMethodDef record_methods[] = {
    {"to_dict", record_to_dict<Record>, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "The value as plain Python data: a dict with the attribute names as keys.\n\n"
     "Nested records become dicts too, so the whole is made of dict, list, str, int, bool and\n"
     "None only, ready for a data frame row or a JSON line."},
    {"__reduce__", record_reduce<Record>, METH_NOARGS,
     "__reduce__($self)\n--\n\nSupport for pickle and copy."},
    {nullptr, nullptr, 0, nullptr},
};

template <class Record> Ref restore_as(PyObject* state) {
  // The label, e.g. "Source state", prefixes the reader's error messages so a bad pickle names the
  // class it was meant for.
  StateReader reader(std::string(Schema<Record>::name) + " state");
  Record record;
  // `read_plain` fills a default-constructed record from the plain data; it is boxed only after
  // reading succeeds.
  read_plain(reader, state, record);
  return box_new(type_of<Record>(), std::move(record));
}

PyObject* restore_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    // Both parameters are required and may be given positionally or by keyword.
    static const char* const names[] = {"kind", "state"};
    PyObject* in[2] = {nullptr, nullptr};
    parse_fast_args(RESTORE_RESULT, names, 2, 2, args, nargs, kwnames, in);
    // A non-str kind raises TypeError naming `_restore_result` and `kind`.
    std::string_view kind = to_str(RESTORE_RESULT, "kind", in[0]);
    PyObject* state = in[1];
    // The kind is matched against each schema's name, the same string `record_reduce` stores, so a
    // pickled record returns to its own class.
    if (kind == Schema<FilterAggregatedResult>::name)
      return restore_as<FilterAggregatedResult>(state).release();
    if (kind == Schema<FilterCitation>::name) return restore_as<FilterCitation>(state).release();
    if (kind == Schema<Source>::name) return restore_as<Source>(state).release();
    if (kind == Schema<AccumulatedToolCall>::name)
      return restore_as<AccumulatedToolCall>(state).release();
    if (kind == Schema<FilterToolParameter>::name)
      return restore_as<FilterToolParameter>(state).release();
    if (kind == Schema<SearchQueryDelta>::name)
      return restore_as<SearchQueryDelta>(state).release();
    // Any other name is refused and the repr of the given kind is shown.
    PyErr_Format(PyExc_ValueError, "Invalid result kind: %R", in[0]);
    throw PythonError{};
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

// The entries must follow the schema's field order one for one; `same_names` checks this when the
// type is readied.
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

// The getters and the schema name the same attributes in the same order; a mismatch would make
// to_dict() and pickling disagree with what the attributes show, so it fails the import.
template <class Record> bool same_names(PyGetSetDef* getset) {
  // The fold walks the schema fields in step with the table; `&&` stops further comparisons once a
  // name differs or the sentinel comes early, so no entry past the sentinel is read.
  bool same = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((same = same && getset[i].name != nullptr && std::string_view(getset[i].name) == f.name,
          ++i),
         ...);
      },
      Schema<Record>::fields);
  // Also requires the table to end right after the last field, so an extra getter fails; when
  // `same` is false this read is skipped because `i` may already be past the sentinel.
  return same && getset[i].name == nullptr;
}

template <class Record> bool ready(const char* name, const char* doc, PyGetSetDef* getset) {
  PyTypeObject* type = type_of<Record>();
  // A type already readied is left alone, so calling `ready_result_types` again returns true
  // without touching the slots.
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
  if (!same_names<Record>(getset) || std::string_view(name) != Schema<Record>::name) {
    PyErr_Format(PyExc_SystemError, "the attributes of %s disagree with its schema", name);
    return false;
  }
  type->tp_name = name;
  type->tp_doc = doc;
  // The instance is a Box holding the record inline, matching what `box_new` constructs and
  // `box_dealloc` destroys.
  type->tp_basicsize = sizeof(Box<Record>);
  type->tp_itemsize = 0;
  // No constructor, no subclasses, no instance dict: instances come only from the library and
  // their attributes are read-only getters.
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type->tp_dealloc = box_dealloc<Record>;
  type->tp_repr = record_repr;
  type->tp_getset = getset;
  type->tp_methods = record_methods<Record>;
  // Equality and hashing both work on the C++ value, so two objects holding equal records compare
  // equal and hash alike.
  type->tp_richcompare = compare_boxed<Record>;
  type->tp_hash = record_hash<Record>;
  // On failure `PyType_Ready` leaves its exception set, which gives the false result its Python
  // error.
  return PyType_Ready(type) == 0;
}

} // namespace

bool ready_result_types() {
  // The `&&` chain stops at the first type that fails and keeps its exception; types readied
  // before it stay readied.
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

// The record is moved into the new object, so the caller's value is left moved-from.
Ref wrap_result(FilterAggregatedResult&& result) {
  return box_new(&aggregated_type, std::move(result));
}

// `fast` casts the fastcall signature to fit the table; the METH_FASTCALL | METH_KEYWORDS flags
// tell CPython the real one.
PyMethodDef result_functions[] = {
    {RESTORE_RESULT, fast(restore_result), METH_FASTCALL | METH_KEYWORDS,
     "_restore_result(kind, state)\n--\n\n"
     "Rebuild a result object from the class name and the plain data of its to_dict(); used by\n"
     "pickle. Raises ValueError when the data is not what to_dict() makes."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
