// The schema of FilterOptions and the reconstructor behind pickled PyFilterOptions.
#include "python/options_state.h"

#include "python/filter_classes.h"
#include "python/plain_data.h"

namespace quenlo::python {

using parsing::FilterMode;
using parsing::FilterOptions;
using parsing::SpecialTokenMap;

// The field list drives to_plain, read_plain and hash_into for FilterOptions, so a member left out
// here is neither pickled, restored nor hashed; its names are the dict keys that __reduce__ writes
// and that _restore_options requires, each one present and no other.
template <> struct Schema<FilterOptions> {
  using R = FilterOptions;
  static constexpr const char* name = "PyFilterOptions";
  static constexpr auto fields = std::tuple{
      field("special_tokens", &R::special_tokens),
      field("inclusive_stops", &R::inclusive_stops),
      field("exclusive_stops", &R::exclusive_stops),
      field("document_ids", &R::document_ids),
      field("reasoning_end_token", &R::reasoning_end_token),
      field("chunk_size", &R::chunk_size),
      field("left_trimmed", &R::left_trimmed),
      field("right_trimmed", &R::right_trimmed),
      field("stream_non_grounded_answer", &R::stream_non_grounded_answer),
      field("stream_tool_actions", &R::stream_tool_actions),
      field("stream_processed_params", &R::stream_processed_params),
      field("parse_tool_call_ids", &R::parse_tool_call_ids),
      field("multi_tool_citations", &R::multi_tool_citations),
      field("xelt_tool_calls", &R::xelt_tool_calls),
      field("xelt_decode_xml_text", &R::xelt_decode_xml_text),
      field("xelt_nested_xml", &R::xelt_nested_xml),
      field("initial_mode", &R::initial_mode),
  };
  // Stops and separators only mark places in the text; no builder starts a filter in them.
  static void check(StateReader& r, const R& options) {
    // Runs after every field has been read, so it sees the final initial_mode; these three modes
    // pass read_plain's range check but are refused here, and the Step puts "initial_mode" into
    // the error's path.
    switch (options.initial_mode) {
    case FilterMode::InclusiveStop:
    case FilterMode::ExclusiveStop:
    case FilterMode::NextSearchQuery: {
      StateReader::Step step(r, std::string_view("initial_mode"));
      r.fail("must be a mode the filter can start in, not " +
             std::to_string(static_cast<int>(options.initial_mode)));
    }
    default:
      break;
    }
  }
};

// Counts the schema's entries, so adding an entry to the tuple without raising this number, or the
// reverse, stops the build.
static_assert(std::tuple_size_v<decltype(Schema<FilterOptions>::fields)> == 17,
              "every field of FilterOptions travels");

// A mode is pickled as its enumeration number; read_plain below takes that same number back.
Ref to_plain(FilterMode mode) {
  return int_from(static_cast<std::size_t>(mode));
}

// The dict's keys follow the map's iteration order, and each mode is written through to_plain
// above; a failed insertion throws at once.
Ref to_plain(const SpecialTokenMap& map) {
  Ref dict = check(PyDict_New());
  for (const auto& [key, mode] : map) {
    Ref k = str_from(key);
    if (PyDict_SetItem(dict.get(), k.get(), to_plain(mode).get()) != 0) throw PythonError{};
  }
  return dict;
}

// read_size has already refused non-ints, bools and negatives; any number above NextSearchQuery,
// the highest number accepted, is refused before the cast, so the cast only yields numbers up to
// that mode.
void read_plain(StateReader& r, PyObject* value, FilterMode& out) {
  std::size_t number = r.read_size(value);
  if (number > static_cast<std::size_t>(FilterMode::NextSearchQuery))
    r.fail("must be a filter mode from 0 to 9, not " + std::to_string(number));
  out = static_cast<FilterMode>(number);
}

// The map is reset first, so a restored map holds only the dict's entries; each key must be a
// non-empty str, and its mode is read under a step named after the token, giving errors such as
// "special_tokens.<token>: must be a filter mode ...".
void read_plain(StateReader& r, PyObject* value, SpecialTokenMap& out) {
  if (!PyDict_Check(value)) r.fail(std::string("must be a dict, not ") + Py_TYPE(value)->tp_name);
  out = SpecialTokenMap();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* mode = nullptr;
  while (PyDict_Next(value, &pos, &key, &mode)) {
    std::string token = r.read_str(key);
    if (token.empty()) r.fail("a special token must not be empty");
    StateReader::Step step(r, std::string_view(token));
    FilterMode m{};
    read_plain(r, mode, m);
    out.insert(std::move(token), m);
  }
}

// The size goes in first, then each key and mode in the map's iteration order, the same order that
// to_plain writes them in.
void hash_into(std::size_t& seed, const SpecialTokenMap& map) {
  hash_into(seed, map.size());
  for (const auto& [key, mode] : map) {
    hash_into(seed, key);
    hash_into(seed, mode);
  }
}

Ref options_state(const FilterOptions& options) {
  return to_plain(options);
}

namespace {
constexpr const char RESTORE_OPTIONS[] = "_restore_options";
} // namespace

// Only == and != against another PyFilterOptions are answered; any other operator or type gets
// NotImplemented.
PyObject* options_compare(PyObject* self, PyObject* other, int op) {
  return compare_boxed<FilterOptions>(self, other, op);
}

// python_hash maps a seed of -1 to -2, so this slot never reports an error.
Py_hash_t options_hash(PyObject* self) {
  return python_hash(unbox<FilterOptions>(self));
}

// The reconstructor is fetched from the imported module, so the pickle names
// tarvex_quenlo._restore_options and unpickling imports the module; the result is (callable,
// (state,)).
PyObject* options_reduce(PyObject* self, PyObject*) {
  return call([&] {
    Ref module = check(PyImport_ImportModule("tarvex_quenlo"));
    Ref restore = check(PyObject_GetAttrString(module.get(), RESTORE_OPTIONS));
    Ref state = options_state(unbox<FilterOptions>(self));
    return Py_BuildValue("(O(O))", restore.get(), state.get());
  });
}

namespace {

// A bad state raises ValueError "Invalid PyFilterOptions state: <path>: <problem>"; the options
// are boxed only after read_plain and the schema's check have both returned.
PyObject* restore_options(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    static const char* const names[] = {"state"};
    PyObject* state = nullptr;
    parse_fast_args(RESTORE_OPTIONS, names, 1, 1, args, nargs, kwnames, &state);
    StateReader reader("PyFilterOptions state");
    FilterOptions options;
    read_plain(reader, state, options);
    return box_new(filter_options_type(), std::move(options)).release();
  });
}

} // namespace

PyMethodDef options_functions[] = {
    {RESTORE_OPTIONS, fast(restore_options), METH_FASTCALL | METH_KEYWORDS,
     "_restore_options(state)\n--\n\n"
     "Rebuild a PyFilterOptions from the dict its __reduce__ makes; used by pickle. Raises\n"
     "ValueError when the dict is not what __reduce__ makes."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
