// PyFilterOptions and PyFilter: argument conversion around FilterOptions and FilterImpl.
#include "python/filter_classes.h"

#include <string>
#include <utility>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"
#include "python/message_history.h"
#include "python/options_state.h"
#include "python/results.h"

namespace quenlo::python {

namespace {

using parsing::FilterImpl;
using parsing::FilterOptions;

// Static type objects, filled once by ready_type when the classes are set up; blank_type leaves
// every slot empty until then.
PyTypeObject options_type = blank_type();
PyTypeObject filter_type_object = blank_type();

// ---- PyFilterOptions ----------------------------------------------------------------------------

// Every method works on a copy: the receiver never changes, so a discarded result has no effect
// and one options object can seed any number of filters.
Ref wrap_options(FilterOptions&& options) {
  // Puts the moved options into a new PyFilterOptions; every options method result goes through
  // here, so each method returns a new object.
  return box_new(&options_type, std::move(options));
}

// A reference to the options inside the object, valid while `self` lives; callers that change
// options copy it first.
const FilterOptions& options_of(PyObject* self) {
  return unbox<FilterOptions>(self);
}

// Declares no parameters to parse_tuple_args. The requested type is ignored, so the result is a
// plain PyFilterOptions holding default options.
PyObject* options_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call([&] {
    parse_tuple_args("PyFilterOptions", nullptr, 0, 0, args, kwargs, nullptr);
    return wrap_options(FilterOptions{}).release();
  });
}

// Template for the methods without arguments: `Op` is a FilterOptions member that changes its
// receiver and returns it. It runs on a copy of self's options, so the receiver stays as it was
// and the changed copy is wrapped as the result.
template <FilterOptions& (FilterOptions::*Op)()> PyObject* options_step(PyObject* self, PyObject*) {
  return call([&] {
    FilterOptions copy = options_of(self);
    (copy.*Op)();
    return wrap_options(std::move(copy)).release();
  });
}

// Methods with one argument: parse it under its name, convert it, apply the step to a copy.
template <class Convert, class Apply>
PyObject* options_step_with(const char* function, const char* name, PyObject* self,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Convert convert, Apply apply) {
  // Parsing and conversion come before the copy, so a bad argument raises before any options
  // object is made.
  return call([&] {
    const char* const names[] = {name};
    PyObject* arg = nullptr;
    // One name with one required argument, given by position or by keyword.
    parse_fast_args(function, names, 1, 1, args, nargs, kwnames, &arg);
    auto value = convert(function, name, arg);
    FilterOptions copy = options_of(self);
    apply(copy, std::move(value));
    return wrap_options(std::move(copy)).release();
  });
}

PyObject* options_with_chunk_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  // The size goes through to_size; by the method's docstring 0 and 1 both mean every write.
  return options_step_with("PyFilterOptions.with_chunk_size", "size", self, args, nargs, kwnames,
                           to_size, [](FilterOptions& o, std::size_t v) { o.with_chunk_size(v); });
}

PyObject* options_with_inclusive_stops(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // The converted list replaces the inclusive stops set so far instead of adding to them.
  return options_step_with(
      "PyFilterOptions.with_inclusive_stops", "stops", self, args, nargs, kwnames, to_str_list,
      [](FilterOptions& o, std::vector<std::string> v) { o.with_inclusive_stops(std::move(v)); });
}

PyObject* options_with_exclusive_stops(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // The same as with_inclusive_stops, for the stops whose own text is not emitted.
  return options_step_with(
      "PyFilterOptions.with_exclusive_stops", "stops", self, args, nargs, kwnames, to_str_list,
      [](FilterOptions& o, std::vector<std::string> v) { o.with_exclusive_stops(std::move(v)); });
}

PyObject* options_remove_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // The token is a view of the Python str, used only while the call runs.
  return options_step_with("PyFilterOptions.remove_token", "token", self, args, nargs, kwnames,
                           to_str, [](FilterOptions& o, std::string_view v) { o.remove_token(v); });
}

PyObject* options_xelt_decode_xml_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // Sets only entity decoding of xelt bodies; nested parsing is the separate flag of
  // xelt_nested_xml.
  return options_step_with("PyFilterOptions.xelt_decode_xml_text", "enabled", self, args, nargs,
                           kwnames, to_bool,
                           [](FilterOptions& o, bool v) { o.with_xelt_decode_xml_text(v); });
}

PyObject* options_xelt_nested_xml(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  // Chooses between nested value elements and flat parsing of parameter bodies; decoding is left
  // as it is.
  return options_step_with("PyFilterOptions.xelt_nested_xml", "enabled", self, args, nargs, kwnames,
                           to_bool, [](FilterOptions& o, bool v) { o.with_xelt_nested_xml(v); });
}

PyObject* options_with_message_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // with_message_history parses its own arguments and returns new options, which are wrapped like
  // the other results.
  return call([&] {
    return wrap_options(with_message_history(options_of(self), args, nargs, kwnames)).release();
  });
}

PyObject* options_repr(PyObject*) {
  // A fixed text: the repr shows none of the settings.
  return PyUnicode_FromString("PyFilterOptions(...)");
}

// The no-argument methods are instances of options_step over preset and flag members; the ones
// with arguments use the fast-call convention with keywords. Steps apply in call order on copies,
// so a preset applied after no_tools puts its tool tokens back, as that docstring warns.
PyMethodDef options_methods[] = {
    {"vrl3", options_step<&FilterOptions::vrl3>, METH_NOARGS,
     "vrl3($self)\n--\n\nConfigure for Vorrel 3 format."},
    {"vrl4", options_step<&FilterOptions::vrl4>, METH_NOARGS,
     "vrl4($self)\n--\n\nConfigure for Vorrel 4 format."},
    {"vrl5", options_step<&FilterOptions::vrl5>, METH_NOARGS,
     "vrl5($self)\n--\n\nConfigure for Vorrel 5 format (xelt-tagged tool calls)."},
    {"rag", options_step<&FilterOptions::handle_rag>, METH_NOARGS,
     "rag($self)\n--\n\nConfigure for RAG format."},
    {"multi_hop", options_step<&FilterOptions::handle_multi_hop>, METH_NOARGS,
     "multi_hop($self)\n--\n\nConfigure for multi-hop reasoning format."},
    {"search_query", options_step<&FilterOptions::handle_search_query>, METH_NOARGS,
     "search_query($self)\n--\n\nConfigure for search query extraction."},
    {"no_tools", options_step<&FilterOptions::no_tools>, METH_NOARGS,
     "no_tools($self)\n--\n\n"
     "Reasoning-only filter: tool markup is plain text, and bytes still held\n"
     "back when the reasoning end token arrives are emitted verbatim instead of waiting.\n\n"
     "Apply it after a preset: a preset applied later puts its tool tokens back."},
    {"start_in_answer", options_step<&FilterOptions::start_in_answer>, METH_NOARGS,
     "start_in_answer($self)\n--\n\n"
     "Start parsing in grounded-answer (content) mode instead of the preset default."},
    {"stream_non_grounded_answer", options_step<&FilterOptions::with_stream_non_grounded_answer>,
     METH_NOARGS,
     "stream_non_grounded_answer($self)\n--\n\nEnable streaming of non-grounded answers."},
    {"stream_tool_actions", options_step<&FilterOptions::with_stream_tool_actions>, METH_NOARGS,
     "stream_tool_actions($self)\n--\n\nEnable streaming of tool actions."},
    {"stream_processed_params", options_step<&FilterOptions::with_stream_processed_params>,
     METH_NOARGS,
     "stream_processed_params($self)\n--\n\nEnable streaming of processed tool parameters."},
    {"with_left_trimmed", options_step<&FilterOptions::with_left_trimmed>, METH_NOARGS,
     "with_left_trimmed($self)\n--\n\nEnable left trimming of whitespace."},
    {"with_right_trimmed", options_step<&FilterOptions::with_right_trimmed>, METH_NOARGS,
     "with_right_trimmed($self)\n--\n\nEnable right trimming of whitespace."},
    {"with_chunk_size", fast(options_with_chunk_size), METH_FASTCALL | METH_KEYWORDS,
     "with_chunk_size($self, size)\n--\n\nSet the chunk size for output batching.\n\n"
     "Text is collected over `size` writes before it is handed on; 0 and 1 both mean every\n"
     "write."},
    {"with_inclusive_stops", fast(options_with_inclusive_stops), METH_FASTCALL | METH_KEYWORDS,
     "with_inclusive_stops($self, stops)\n--\n\nAdd inclusive stop sequences.\n\n"
     "`stops` (a sequence of str) replaces the inclusive stops set so far. The text of an\n"
     "inclusive stop is emitted before the filter stops."},
    {"with_exclusive_stops", fast(options_with_exclusive_stops), METH_FASTCALL | METH_KEYWORDS,
     "with_exclusive_stops($self, stops)\n--\n\nAdd exclusive stop sequences.\n\n"
     "`stops` (a sequence of str) replaces the exclusive stops set so far. The text of an\n"
     "exclusive stop is not emitted."},
    {"remove_token", fast(options_remove_token), METH_FASTCALL | METH_KEYWORDS,
     "remove_token($self, token)\n--\n\nRemove a special token from the token map."},
    {"xelt_decode_xml_text", fast(options_xelt_decode_xml_text), METH_FASTCALL | METH_KEYWORDS,
     "xelt_decode_xml_text($self, enabled)\n--\n\n"
     "Enable or disable XML entity decoding for xelt parameter bodies.\n\n"
     "This does not change nested or flat parsing. The Vorrel 5 preset leaves decoding off;\n"
     "decoding on with nested parsing off gives the \"vrl5-strict\" behaviour."},
    {"xelt_nested_xml", fast(options_xelt_nested_xml), METH_FASTCALL | METH_KEYWORDS,
     "xelt_nested_xml($self, enabled)\n--\n\n"
     "Enable or disable nested `<xelt:value>` xelt parameter parsing.\n\n"
     "Nested parsing is the Vorrel 5 default. Turning it off gives the \"vrl5-no-escape\"\n"
     "behaviour; turning XML entity decoding on as well gives \"vrl5-strict\"."},
    {"with_message_history", fast(options_with_message_history), METH_FASTCALL | METH_KEYWORDS,
     WITH_MESSAGE_HISTORY_DOC},
    {"__reduce__", options_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nSupport for pickle and copy: the options travel as plain data."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- PyFilter -----------------------------------------------------------------------------------

struct FilterState {
  // Takes the filter and the kind by value and moves both in.
  FilterState(FilterImpl&& f, std::string k) : filter(std::move(f)), kind(std::move(k)) {}
  // The filter the methods run on, built from its own copy of the options, so later options
  // objects do not affect it.
  FilterImpl filter;
  std::string kind; // "custom", or the preset of the factory that made it
  // Methods that change the filter take this with ExclusiveBorrow, and methods that only read it
  // take it with SharedBorrow.
  BorrowFlag borrow;
};

// Reference to the state inside a PyFilter, valid while `self` lives.
FilterState& state_of(PyObject* self) {
  return unbox<FilterState>(self);
}

// Allocates the object through the type's tp_alloc and builds the state in its storage with
// placement new, so box_dealloc<FilterState> later runs the destructor. The options arrive by
// value and are moved into new_filter.
Ref wrap_filter(FilterOptions options, std::string kind) {
  Ref object = check(filter_type_object.tp_alloc(&filter_type_object, 0));
  new (&unbox<FilterState>(object.get()))
      FilterState(parsing::new_filter(std::move(options)), std::move(kind));
  return object;
}

// Requires the exact PyFilterOptions type, not a subclass. options_of gives a reference and
// wrap_filter takes its options by value, so the filter gets its own copy; its kind is "custom".
PyObject* filter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call([&] {
    static const char* const names[] = {"options"};
    PyObject* options = nullptr;
    parse_tuple_args("PyFilter", names, 1, 1, args, kwargs, &options);
    if (Py_TYPE(options) != &options_type) {
      PyErr_Format(PyExc_TypeError,
                   "PyFilter() argument 'options' must be PyFilterOptions, not %.200s",
                   Py_TYPE(options)->tp_name);
      throw PythonError{};
    }
    return wrap_filter(options_of(options), "custom").release();
  });
}

// Shared body of the static constructors: default options, then the preset member, then the
// optional chunk size. `kind` is kept only for the repr.
template <FilterOptions& (FilterOptions::*Preset)()>
PyObject* filter_factory(const char* function, const char* kind, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    static const char* const names[] = {"chunk_size"};
    PyObject* chunk_size = nullptr;
    // chunk_size is optional, with none required, and None counts the same as leaving it out.
    parse_fast_args(function, names, 1, 0, args, nargs, kwnames, &chunk_size);
    FilterOptions options;
    (options.*Preset)();
    // The chunk size comes after the preset, so it wins over anything the preset sets.
    if (chunk_size != nullptr && chunk_size != Py_None)
      options.with_chunk_size(to_size(function, "chunk_size", chunk_size));
    // The options are moved in, since this factory made them and nothing else holds them.
    return wrap_filter(std::move(options), kind).release();
  });
}

// Each preset names its kind after the factory, so repr shows PyFilter("vrl3") here.
PyObject* filter_vrl3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_factory<&FilterOptions::vrl3>("PyFilter.vrl3", "vrl3", args, nargs, kwnames);
}
PyObject* filter_vrl4(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_factory<&FilterOptions::vrl4>("PyFilter.vrl4", "vrl4", args, nargs, kwnames);
}
PyObject* filter_vrl5(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_factory<&FilterOptions::vrl5>("PyFilter.vrl5", "vrl5", args, nargs, kwnames);
}

// Converts the one argument of a filter method, then runs `body` on the filter under an
// exclusive borrow. Arguments are converted before the borrow: converting a caller's sequence can
// run Python code, and that code may use the filter itself.
template <class Convert, class Body>
PyObject* filter_call(const char* function, const char* name, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Convert convert, Body body) {
  return call([&] {
    const char* const names[] = {name};
    PyObject* arg = nullptr;
    parse_fast_args(function, names, 1, 1, args, nargs, kwnames, &arg);
    auto value = convert(function, name, arg);
    // The state is looked up only after conversion, and the exclusive borrow lasts until `body`
    // has built the result, whose Ref is then released to the caller.
    FilterState& state = state_of(self);
    ExclusiveBorrow borrow(state.borrow);
    return body(state.filter, value).release();
  });
}

PyObject* filter_write_decoded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // The token is a view into the Python str, valid for the call; the result holds only what this
  // token completed.
  return filter_call(
      "PyFilter.write_decoded", "decoded_token", self, args, nargs, kwnames, to_str,
      [](FilterImpl& f, std::string_view token) { return wrap_result(f.write_decoded(token)); });
}

PyObject* filter_flush_partials(PyObject* self, PyObject*) {
  return call([&] {
    // There is no argument to convert, so the exclusive borrow is taken at once; the stream ends
    // with this flush.
    FilterState& state = state_of(self);
    ExclusiveBorrow borrow(state.borrow);
    return wrap_result(state.filter.flush_partials()).release();
  });
}

PyObject* filter_process_full(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // to_str_list copies the sequence into strings before the borrow, so the filter works on that
  // copy and not on the caller's list.
  return filter_call("PyFilter.process_full", "token_strings", self, args, nargs, kwnames,
                     to_str_list, [](FilterImpl& f, const std::vector<std::string>& tokens) {
                       return wrap_result(f.process_full(tokens));
                     });
}

PyObject* filter_process_full_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  // The same path as write_decoded, but the whole output is handed over in one call.
  return filter_call(
      "PyFilter.process_full_text", "text", self, args, nargs, kwnames, to_str,
      [](FilterImpl& f, std::string_view text) { return wrap_result(f.process_full_text(text)); });
}

PyObject* filter_classify_content_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return filter_call("PyFilter.classify_content_chunks", "token_strings", self, args, nargs,
                     kwnames, to_str_list,
                     [](FilterImpl& f, const std::vector<std::string>& tokens) {
                       // One flag per token, in the order of the tokens.
                       std::vector<bool> flags = f.classify_content_chunks(tokens);
                       Ref list = check(PyList_New(static_cast<Py_ssize_t>(flags.size())));
                       for (std::size_t i = 0; i < flags.size(); ++i) {
                         // PyList_SET_ITEM takes over a reference without adding one, so each
                         // shared bool is passed as an owned reference released from a Ref.
                         PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                                         Ref::borrow(flags[i] ? Py_True : Py_False).release());
                       }
                       return list;
                     });
}

PyObject* filter_is_reasoning(PyObject* self, PyObject*) {
  return call([&] {
    FilterState& state = state_of(self);
    // Only reads the filter, so a shared borrow is enough.
    SharedBorrow borrow(state.borrow);
    return Ref::borrow(state.filter.is_reasoning() ? Py_True : Py_False).release();
  });
}

PyObject* filter_repr(PyObject* self) {
  return call([&] {
    FilterState& state = state_of(self);
    SharedBorrow borrow(state.borrow);
    // Shows the kind, for example PyFilter("vrl5") from a factory or PyFilter("custom") from the
    // constructor.
    return PyUnicode_FromFormat("PyFilter(\"%s\")", state.kind.c_str());
  });
}

// The three factories are static methods, called on the class; the other methods run on a filter
// instance.
PyMethodDef filter_methods[] = {
    {"vrl3", fast(filter_vrl3), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "vrl3(chunk_size=None)\n--\n\nCreate a filter for Vorrel 3 format.\n\n"
     "Args:\n"
     "    chunk_size: Number of writes (decoded tokens) to buffer before emitting text\n"
     "        (default 1: every write)."},
    {"vrl4", fast(filter_vrl4), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "vrl4(chunk_size=None)\n--\n\nCreate a filter for Vorrel 4 format.\n\n"
     "Args:\n"
     "    chunk_size: Number of writes (decoded tokens) to buffer before emitting text\n"
     "        (default 1: every write)."},
    {"vrl5", fast(filter_vrl5), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "vrl5(chunk_size=None)\n--\n\nCreate a filter for Vorrel 5 format (xelt-tagged tool "
     "calls).\n\n"
     "Args:\n"
     "    chunk_size: Number of writes (decoded tokens) to buffer before emitting text\n"
     "        (default 1: every write)."},
    {"write_decoded", fast(filter_write_decoded), METH_FASTCALL | METH_KEYWORDS,
     "write_decoded($self, decoded_token)\n--\n\n"
     "Process a decoded token and return an aggregated result.\n\n"
     "The result holds only what this token completed; text that may still turn out to be\n"
     "markup is held back until a later token decides it."},
    {"flush_partials", filter_flush_partials, METH_NOARGS,
     "flush_partials($self)\n--\n\nFlush any buffered partial outputs.\n\n"
     "Hands over whatever is still held back and ends the stream: later writes return empty\n"
     "results."},
    {"process_full", fast(filter_process_full), METH_FASTCALL | METH_KEYWORDS,
     "process_full($self, token_strings)\n--\n\n"
     "Process a complete output token-by-token and return a single result\n"
     "for the whole generation, with complete tool calls. The stream ends with it."},
    {"process_full_text", fast(filter_process_full_text), METH_FASTCALL | METH_KEYWORDS,
     "process_full_text($self, text)\n--\n\n"
     "Process a complete model output string in one call.\n\n"
     "Returns one result for the whole generation; the stream ends with it."},
    {"classify_content_chunks", fast(filter_classify_content_chunks), METH_FASTCALL | METH_KEYWORDS,
     "classify_content_chunks($self, token_strings)\n--\n\n"
     "Classify decoded chunks by whether they emit content.\n\n"
     "Returns one bool per token: True when writing it produced answer text. Reasoning, tool\n"
     "calls and search queries do not count. The stream is not flushed."},
    {"is_reasoning", filter_is_reasoning, METH_NOARGS,
     "is_reasoning($self)\n--\n\nWhether the filter is currently inside a reasoning block."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the slots of a static type and readies it. A type already readied is left as it is, so a
// second call returns true without writing anything. On failure PyType_Ready leaves a Python
// exception set and false comes back.
bool ready_type(PyTypeObject* type, const char* name, const char* doc, Py_ssize_t size,
                destructor dealloc, newfunc make, reprfunc repr, PyMethodDef* methods) {
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
  type->tp_name = name;
  type->tp_doc = doc;
  type->tp_basicsize = size;
  // No variable-size items: each object has the fixed size given by `size`, the box of its state.
  type->tp_itemsize = 0;
  // Not a base type: the classes are final, and their state is not meant to be extended.
  type->tp_flags = Py_TPFLAGS_DEFAULT;
  type->tp_dealloc = dealloc;
  type->tp_new = make;
  type->tp_repr = repr;
  type->tp_methods = methods;
  return PyType_Ready(type) == 0;
}

} // namespace

// Readies PyFilterOptions, then PyFilter; && stops at the first failure, so PyFilter is not
// readied when the options type fails.
bool ready_filter_types() {
  // Options are values: equal options make filters that behave the same.
  options_type.tp_richcompare = options_compare;
  // Both slots are set before PyType_Ready, which inherits comparison and hashing from the base
  // only when both are empty.
  options_type.tp_hash = options_hash;
  return ready_type(&options_type, "PyFilterOptions",
                    "PyFilterOptions()\n--\n\n"
                    "Configuration builder for creating filters.\n\n"
                    "Every method returns a new PyFilterOptions and leaves this one unchanged,\n"
                    "so calls chain: PyFilterOptions().vrl4().with_chunk_size(4).",
                    sizeof(Box<FilterOptions>), box_dealloc<FilterOptions>, options_new,
                    options_repr, options_methods) &&
         ready_type(&filter_type_object, "PyFilter",
                    "PyFilter(options)\n--\n\n"
                    "Streaming filter for parsing Tarvex model outputs.\n\n"
                    "Built from a copy of `options` (a PyFilterOptions). Feed it one decoded\n"
                    "token at a time with write_decoded, then call flush_partials; or pass a\n"
                    "whole output to process_full or process_full_text.",
                    sizeof(Box<FilterState>), box_dealloc<FilterState>, filter_new, filter_repr,
                    filter_methods);
}

// The readied options type, for exact type checks elsewhere, such as the options check in
// process_full_text_batch.
PyTypeObject* filter_options_type() {
  return &options_type;
}
// The readied filter type, the same static object every PyFilter is allocated from.
PyTypeObject* filter_type() {
  return &filter_type_object;
}

} // namespace quenlo::python
