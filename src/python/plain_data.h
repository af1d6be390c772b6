// Records as plain Python data and back: the form in which options and results are pickled, and
// which `to_dict()` hands to data frames and JSON logs. A record lists its fields once, in a
// `Schema`; writing, reading (with the path of the failing value), equality and hashing all walk
// that list.
//
// Reading is the unpickling path, so it trusts nothing: every value is checked for its type and
// range, a record must carry exactly its own keys, and a failure raises ValueError naming the
// place ("Invalid FilterCitation state: sources[0].tool_result_indices[1]: ..."). No Python code
// runs while a value is read (only exact checks and the dict's own storage are used), so the value
// cannot change under the reader.
#pragma once

#include "python/support.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "parsing/options.h"
#include "parsing/types.h"

namespace quenlo::python {

// ---- schemas
// --------------------------------------------------------------------------------------

template <class Record, class Member> struct Field {
  const char* name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(const char* name, Member Record::*member) {
  return {name, member};
}

// Specialised per record: `static constexpr const char* name` (the Python class name),
// `static constexpr auto fields` (a tuple of Field, in attribute order) and
// `static void check(StateReader&, const Record&)` for rules that span fields.
template <class Record> struct Schema;

template <class T, class = void> struct has_schema : std::false_type {};
template <class T>
struct has_schema<T, std::void_t<decltype(Schema<T>::fields)>> : std::true_type {};

// ---- reading
// --------------------------------------------------------------------------------------

class StateReader {
public:
  explicit StateReader(std::string what) : what_(std::move(what)) {}

  // Raises ValueError "Invalid <what>: <path>: <problem>".
  [[noreturn]] void fail(std::string_view problem) const;

  // Scoped path steps: ".name" (or "name" first) and "[i]".
  class Step {
  public:
    Step(StateReader& reader, std::string_view key);
    Step(StateReader& reader, std::size_t index);
    ~Step() { reader_.path_.resize(length_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

  private:
    StateReader& reader_;
    std::size_t length_;
  };

  std::string read_str(PyObject* value) const;
  std::size_t read_size(PyObject* value) const;
  bool read_bool(PyObject* value) const;
  // A list or tuple; `each(item, index)` reads one item under its index.
  template <class Each> void read_sequence(PyObject* value, Each&& each);
  // A dict whose keys are exactly `names`, in any order; `each(index of name, value)`.
  template <std::size_t N, class Each>
  void read_dict(PyObject* value, const std::array<const char*, N>& names, Each&& each);

private:
  std::string what_;
  std::string path_;
};

template <class Each> void StateReader::read_sequence(PyObject* value, Each&& each) {
  if (!PyList_Check(value) && !PyTuple_Check(value))
    fail(std::string("must be a list, not ") + Py_TYPE(value)->tp_name);
  // The list is not changed while it is read: nothing below runs Python code.
  Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
  PyObject** items = PySequence_Fast_ITEMS(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    Step step(*this, static_cast<std::size_t>(i));
    each(items[i], static_cast<std::size_t>(i));
  }
}

template <std::size_t N, class Each>
void StateReader::read_dict(PyObject* value, const std::array<const char*, N>& names, Each&& each) {
  if (!PyDict_Check(value)) fail(std::string("must be a dict, not ") + Py_TYPE(value)->tp_name);
  std::array<bool, N> seen{};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    std::size_t index = N;
    if (PyUnicode_Check(key)) {
      for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          index = i;
          break;
        }
      }
    }
    if (index == N) {
      if (!PyUnicode_Check(key)) fail("keys must be str");
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        fail("unexpected key");
      }
      fail("unexpected key '" + std::string(text, static_cast<std::size_t>(size)) + "'");
    }
    seen[index] = true;
    Step step(*this, std::string_view(names[index]));
    each(index, item);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) fail(std::string("missing key '") + names[i] + "'");
  }
}

// ---- the generic walks
// ----------------------------------------------------------------------------

// Interned, so that pickle stores each key once however many records share it.
inline Ref key_str(const char* name) {
  return check(PyUnicode_InternFromString(name));
}

inline Ref to_plain(const std::string& value) {
  return str_from(value);
}
inline Ref to_plain(std::size_t value) {
  return int_from(value);
}
inline Ref to_plain(bool value) {
  return Ref::borrow(value ? Py_True : Py_False);
}
inline Ref to_plain(const std::optional<std::string>& value) {
  return value ? str_from(*value) : Ref::borrow(Py_None);
}
// The filter options' own value types (defined with the options' schema): a mode is its number,
// the special-token map a dict from token to mode in the map's order.
Ref to_plain(parsing::FilterMode mode);
Ref to_plain(const parsing::SpecialTokenMap& map);
template <class T> Ref to_plain(const std::vector<T>& values);
template <class Record, std::enable_if_t<has_schema<Record>::value, int> = 0>
Ref to_plain(const Record& record);

template <class T> Ref to_plain(const std::vector<T>& values) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_plain(values[i]).release());
  return list;
}

template <class Record, std::enable_if_t<has_schema<Record>::value, int>>
Ref to_plain(const Record& record) {
  Ref dict = check(PyDict_New());
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              Ref value = to_plain(record.*(f.member));
              if (PyDict_SetItem(dict.get(), key_str(f.name).get(), value.get()) != 0)
                throw PythonError{};
            }(),
            ...);
      },
      Schema<Record>::fields);
  return dict;
}

inline void read_plain(StateReader& r, PyObject* value, std::string& out) {
  out = r.read_str(value);
}
inline void read_plain(StateReader& r, PyObject* value, std::size_t& out) {
  out = r.read_size(value);
}
inline void read_plain(StateReader& r, PyObject* value, bool& out) {
  out = r.read_bool(value);
}
inline void read_plain(StateReader& r, PyObject* value, std::optional<std::string>& out) {
  if (value == Py_None) {
    out.reset();
  } else {
    out = r.read_str(value);
  }
}
void read_plain(StateReader& r, PyObject* value, parsing::FilterMode& out);
void read_plain(StateReader& r, PyObject* value, parsing::SpecialTokenMap& out);
template <class T> void read_plain(StateReader& r, PyObject* value, std::vector<T>& out);
template <class Record, std::enable_if_t<has_schema<Record>::value, int> = 0>
void read_plain(StateReader& r, PyObject* value, Record& out);

template <class T> void read_plain(StateReader& r, PyObject* value, std::vector<T>& out) {
  out.clear();
  r.read_sequence(value,
                  [&](PyObject* item, std::size_t) { read_plain(r, item, out.emplace_back()); });
}

template <class Record, std::enable_if_t<has_schema<Record>::value, int>>
void read_plain(StateReader& r, PyObject* value, Record& out) {
  constexpr auto& fields = Schema<Record>::fields;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const auto names =
      std::apply([](const auto&... f) { return std::array<const char*, N>{f.name...}; }, fields);
  r.read_dict(value, names, [&](std::size_t index, PyObject* item) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? read_plain(r, item, out.*(std::get<I>(fields).member)) : void()), ...);
    }(std::make_index_sequence<N>{});
  });
  Schema<Record>::check(r, out);
}

// Equal values hash equal; the values are immutable once they reach Python, so a value hash is
// sound, and it keeps the objects usable as dict keys as they were before they compared by value.
inline void hash_into(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
inline void hash_into(std::size_t& seed, const std::string& value) {
  hash_into(seed, std::hash<std::string>{}(value));
}
inline void hash_into(std::size_t& seed, bool value) {
  hash_into(seed, static_cast<std::size_t>(value) + 1);
}
inline void hash_into(std::size_t& seed, const std::optional<std::string>& value) {
  if (value) {
    hash_into(seed, *value);
  } else {
    hash_into(seed, std::size_t{0x5bd1e995});
  }
}
inline void hash_into(std::size_t& seed, parsing::FilterMode mode) {
  hash_into(seed, static_cast<std::size_t>(mode));
}
void hash_into(std::size_t& seed, const parsing::SpecialTokenMap& map);
template <class T> void hash_into(std::size_t& seed, const std::vector<T>& values);
template <class Record, std::enable_if_t<has_schema<Record>::value, int> = 0>
void hash_into(std::size_t& seed, const Record& record);

template <class T> void hash_into(std::size_t& seed, const std::vector<T>& values) {
  hash_into(seed, values.size());
  for (const auto& value : values)
    hash_into(seed, value);
}

template <class Record, std::enable_if_t<has_schema<Record>::value, int>>
void hash_into(std::size_t& seed, const Record& record) {
  std::apply([&](const auto&... f) { (hash_into(seed, record.*(f.member)), ...); },
             Schema<Record>::fields);
}

// The value for tp_hash: never -1, which CPython reserves for errors.
template <class Record> Py_hash_t python_hash(const Record& record) {
  std::size_t seed = 0;
  hash_into(seed, record);
  auto hash = static_cast<Py_hash_t>(seed);
  return hash == -1 ? -2 : hash;
}

// tp_richcompare for a type boxing `Record`: == and != by value against the same type.
template <class Record> PyObject* compare_boxed(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = unbox<Record>(self) == unbox<Record>(other);
  return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False).release();
}

} // namespace quenlo::python
