// Template values: the dynamic type the evaluator computes with, and Python's printing, truth,
// equality and ordering rules for it. Values borrow JSON input (Kind::Json points into the caller's
// document) and own only what a template computes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/error.h"
#include "json/json.h"

namespace quenlo::jinja {

using json::Json;

enum class Kind : std::uint8_t {
  Undefined,
  None,
  Bool,
  Int,
  Float,
  String,
  List, // also tuples (Value::tuple)
  Dict,
  Json,  // a borrowed JSON array or object
  Object // callables, loop objects, namespaces, cyclers...
};

struct Value;
class Context;
struct CallArgs;

// Containers deeper than this are refused, which bounds every recursion over values (printing,
// comparison, conversion, destruction) whatever a template builds.
inline constexpr std::uint32_t MAX_NESTING = 1000;

struct Heap {
  virtual ~Heap() = default;
  std::uint32_t depth = 1; // 1 + the deepest container held
  // Records that this container now holds `child`; fails past MAX_NESTING.
  void absorb(const Value& child);
  // The same for a container that already exists (list.append, namespace assignment): also
  // refuses to make the container hold itself, directly or through others.
  void absorb_into_existing(const Value& child);
  // Calls f on every value held (for reachability checks).
  virtual void each_child(const std::function<void(const Value&)>&) const {}
};

struct StrHeap final : Heap {
  std::string text;
  explicit StrHeap(std::string t) : text(std::move(t)) {}
};

struct ListHeap;
struct DictHeap;

// The arguments of a range() call, which prints as Python's range object does.
struct RangeArgs {
  std::int64_t start, stop, step;
};

// Objects with attributes or a call operator. Everything else about values is data.
struct Object : Heap {
  virtual std::string_view type_name() const = 0;
  // Undefined when there is no such attribute.
  virtual Value get_attr(std::string_view name);
  // False when the object does not accept attribute assignment.
  virtual bool set_attr(std::string_view name, const Value& value);
  virtual bool is_callable() const { return false; }
  virtual Value call(Context& ctx, CallArgs& args);
  // Methods called as `obj.name(...)`.
  virtual bool has_method(std::string_view) const { return false; }
  virtual Value call_method(Context& ctx, std::string_view name, CallArgs& args);
  virtual void repr(std::string& out) const;
};

struct Value {
  Kind kind = Kind::Undefined;
  bool tuple = false; // List: printed and compared as a tuple
  bool safe = false;  // String: marked safe (escape leaves it alone)
  union {
    bool b;
    std::int64_t i;
    double f;
    const Json* j;
  };
  // String: the text (owned by `heap`, the JSON input or the template source).
  // Undefined: the name that was looked up, for messages.
  std::string_view s;
  std::shared_ptr<Heap> heap;

  Value() : i(0) {}

  static Value undefined(std::string_view hint = {}) {
    Value v;
    v.s = hint;
    return v;
  }
  static Value none() {
    Value v;
    v.kind = Kind::None;
    return v;
  }
  static Value boolean(bool x) {
    Value v;
    v.kind = Kind::Bool;
    v.b = x;
    return v;
  }
  static Value integer(std::int64_t x) {
    Value v;
    v.kind = Kind::Int;
    v.i = x;
    return v;
  }
  static Value number(double x) {
    Value v;
    v.kind = Kind::Float;
    v.f = x;
    return v;
  }
  // A string that borrows text living at least as long as the render.
  static Value borrowed(std::string_view text) {
    Value v;
    v.kind = Kind::String;
    v.s = text;
    return v;
  }
  static Value string(std::string text);
  static Value list(std::vector<Value> items, bool tuple = false);
  static Value generator(std::vector<Value> items);
  static Value dict();
  static Value object(std::shared_ptr<Object> obj);
  // A borrowed JSON value: scalars are converted, arrays and objects point into the input.
  static Value from_json(const Json& j);

  bool is_undefined() const { return kind == Kind::Undefined; }
  bool is_none() const { return kind == Kind::None; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
  bool is_list() const {
    return (kind == Kind::List && !is_generator()) || (kind == Kind::Json && j->is_array());
  }
  bool is_generator() const;
  bool is_dict() const { return kind == Kind::Dict || (kind == Kind::Json && j->is_object()); }
  bool is_callable() const;

  ListHeap& list_heap() const;
  DictHeap& dict_heap() const;
  Object& obj() const { return *static_cast<Object*>(heap.get()); }
};

struct ListHeap final : Heap {
  std::vector<Value> items;
  void each_child(const std::function<void(const Value&)>& f) const override {
    for (const auto& v : items)
      f(v);
  }
  // A lazy sequence as filters like map and select produce it: iterable once, without a
  // length or subscripts, always true, not JSON.
  bool generator = false;
  bool consumed = false;
  // A named tuple (groupby's groups): attribute k names item k. Static storage.
  const std::string_view* field_names = nullptr;
  std::size_t field_count = 0;
  // Set on the list a range() call made: it prints as "range(0, 3)", has a tuple's methods, is
  // not JSON and equals only other ranges.
  std::unique_ptr<RangeArgs> range;
  // Set on what dict.keys(), values() and items() return ("dict_keys"...): printed as
  // "dict_keys(['a'])", not subscriptable, without list methods, not JSON. Static storage.
  std::string_view view;
  // A sequence Python would not index, give list methods to, or write as JSON.
  bool special() const { return range || !view.empty(); }
};

// Insertion-ordered map. Template dicts are small, so lookup is a linear scan.
struct DictHeap final : Heap {
  std::vector<std::pair<Value, Value>> items;
  void each_child(const std::function<void(const Value&)>& f) const override {
    for (const auto& [k, v] : items) {
      f(k);
      f(v);
    }
  }
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(const Value& key, const Value& value);
};

inline ListHeap& Value::list_heap() const {
  return *static_cast<ListHeap*>(heap.get());
}
inline bool Value::is_generator() const {
  return kind == Kind::List && list_heap().generator;
}
inline DictHeap& Value::dict_heap() const {
  return *static_cast<DictHeap*>(heap.get());
}

struct CallArgs {
  std::vector<Value> args;
  std::vector<Value> keep; // owners of keyword names that came from unpacked dicts
  std::vector<std::pair<std::string_view, Value>> kwargs;

  // Looks an argument up by position or keyword; null when absent.
  const Value* get(std::size_t pos, std::string_view name) const;
  bool has(std::size_t pos, std::string_view name) const { return get(pos, name) != nullptr; }
};

// Python's type names, used in messages ("'int' object is not iterable").
std::string_view type_name(const Value& v);

bool truthy(const Value& v);

// str() and repr() as Python writes them.
void append_str(std::string& out, const Value& v);
void append_repr(std::string& out, const Value& v);
std::string to_str(const Value& v);
void append_float_repr(std::string& out, double f);
void append_string_repr(std::string& out, std::string_view s);
// pprint.pformat(): repr() with sorted dict keys, broken over lines of at most 80 characters.
std::string pformat(const Value& v);

bool equals(const Value& a, const Value& b);
// Python's ordering: numbers with numbers, strings with strings, lists with lists and tuples with
// tuples element-wise (ranges not at all). Throws a TemplateError for values Python cannot order,
// naming the operator `op` that asked, as Python's message does.
int compare(const Value& a, const Value& b, std::string_view op = "<");
// Throws Python's TypeError when `v` cannot be a dict key or a set member: lists, dicts and the
// tuples that hold one (named in the message, as Python names the innermost culprit).
void require_hashable(const Value& v);

// Length as `|length` sees it; throws for values without one.
std::size_t length(const Value& v);
// Items as iteration yields them (dict keys, string characters); throws for non-iterables.
// Undefined iterates as empty.
std::vector<Value> iterate(const Value& v);
// One character `ch` of the string `owner` as a value: ASCII borrows static text, anything else
// borrows from (and keeps alive) the owner's text.
Value character_of(const Value& owner, std::string_view ch);
bool is_iterable(const Value& v);

// Subscript with Python's rules for negative indexes; Undefined when missing.
Value get_item(const Value& container, const Value& key);
// Entries of a dict in order, as (key, value).
std::vector<std::pair<Value, Value>> dict_items(const Value& v);
// Looks a string key up in a dict value; Undefined when missing.
Value dict_get(const Value& dict, std::string_view key);

// Converts a value to JSON; throws for values JSON cannot hold (undefined, callables).
Json to_json(const Value& v);

} // namespace quenlo::jinja
