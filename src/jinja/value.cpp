// Template values: construction, Python's printing (str and repr), truth, equality, ordering,
// iteration and subscripts.
#include "jinja/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "jinja/pystr.h"
#include "text/float_digits.h"
#include "text/name_map.h"
#include "text/utf8.h"
#include "json/to_value.h"

namespace quenlo::jinja {

// Keeps a heap's depth at one more than its deepest child's, so a container holding a child at
// depth 3 gets depth at least 4. Strings and values without a heap add nothing. Depth only rises
// here, and going past MAX_NESTING fails before the child is stored.
void Heap::absorb(const Value& child) {
  if (!child.heap || child.kind == Kind::String) return;
  std::uint32_t d = child.heap->depth + 1;
  if (d > MAX_NESTING) fail(ErrorKind::Limit, "value nested too deeply");
  if (d > depth) depth = d;
}

namespace {

// Depth-first search through child heaps, looking for `target`. A search that goes deeper than
// MAX_NESTING answers true, so an over-deep value is refused as if it were a cycle.
bool reaches(const Heap* from, const Heap* target, std::size_t depth) {
  if (from == target) return true;
  if (depth > MAX_NESTING) return true; // treat as a cycle rather than search further
  bool found = false;
  from->each_child([&](const Value& v) {
    if (!found && v.heap && v.kind != Kind::String)
      found = reaches(v.heap.get(), target, depth + 1);
  });
  return found;
}

} // namespace

// For adding to a container that already exists, the only way a cycle can form. It refuses a child
// that already reaches this container, e.g. appending a list to itself or to a list it holds.
// Freshly built containers call absorb alone.
void Heap::absorb_into_existing(const Value& child) {
  if (child.heap && child.kind != Kind::String && reaches(child.heap.get(), this, 0))
    fail(ErrorKind::Runtime, "a container cannot hold itself");
  absorb(child);
}

Value Object::get_attr(std::string_view) {
  return Value::undefined();
}
bool Object::set_attr(std::string_view, const Value&) {
  return false;
}
Value Object::call(Context&, CallArgs&) {
  fail(ErrorKind::Type, "'" + std::string(type_name()) + "' object is not callable");
}
Value Object::call_method(Context&, std::string_view name, CallArgs&) {
  fail(ErrorKind::Type,
       "'" + std::string(type_name()) + "' object has no method '" + std::string(name) + "'");
}
void Object::repr(std::string& out) const {
  out += "<";
  out += type_name();
  out += " object>";
}

// The StrHeap owns the text and `s` views it. Moving the shared pointer afterwards does not move
// the heap object, so the view stays valid.
Value Value::string(std::string text) {
  Value v;
  v.kind = Kind::String;
  auto h = std::make_shared<StrHeap>(std::move(text));
  v.s = h->text;
  v.heap = std::move(h);
  return v;
}

// Every item is absorbed before the list takes them, so a nesting failure throws before any value
// exists.
Value Value::list(std::vector<Value> items, bool tuple) {
  Value v;
  v.kind = Kind::List;
  v.tuple = tuple;
  auto h = std::make_shared<ListHeap>();
  for (const auto& x : items)
    h->absorb(x);
  h->items = std::move(items);
  v.heap = std::move(h);
  return v;
}

// A generator is a list marked so that iterate yields its items only once, truthy is always true,
// and equals compares it by identity.
Value Value::generator(std::vector<Value> items) {
  Value v = list(std::move(items));
  v.list_heap().generator = true;
  return v;
}

Value Value::dict() {
  Value v;
  v.kind = Kind::Dict;
  v.heap = std::make_shared<DictHeap>();
  return v;
}

Value Value::object(std::shared_ptr<Object> obj) {
  Value v;
  v.kind = Kind::Object;
  v.heap = std::move(obj);
  return v;
}

// Scalars become plain values and strings are borrowed, while arrays and objects keep a pointer to
// their Json node. The Json must therefore outlive every value made from it.
Value Value::from_json(const Json& j) {
  struct Maker {
    Value null() { return none(); }
    Value boolean(bool b) { return Value::boolean(b); }
    Value integer(std::int64_t i) { return Value::integer(i); }
    Value wide_unsigned(std::uint64_t u) { return number(static_cast<double>(u)); } // as Python
    Value number(double f) { return Value::number(f); }
    Value string(const std::string& s) { return borrowed(s); }
    Value array(const Json& c) { return container(c); }
    Value object(const Json& c) { return container(c); }
    Value container(const Json& c) {
      Value v;
      v.kind = Kind::Json;
      v.j = &c;
      return v;
    }
  };
  return json::to_value(j, Maker{});
}

bool Value::is_callable() const {
  return kind == Kind::Object && obj().is_callable();
}

// A string key takes the name lookup below; any other key is found by a linear scan with equals,
// and the first equal key wins.
const Value* DictHeap::find(const Value& key) const {
  if (key.kind == Kind::String) return find(key.s);
  for (const auto& [k, v] : items)
    if (equals(k, key)) return &v;
  return nullptr;
}

// Only string keys can match, compared with text::same_name; null when none matches.
const Value* DictHeap::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k.kind == Kind::String && text::same_name(k.s, key)) return &v;
  return nullptr;
}

// An existing equal key keeps its position and gets the new value; otherwise the pair is absorbed
// and appended, so iteration follows insertion order like a Python dict.
void DictHeap::set(const Value& key, const Value& value) {
  for (auto& [k, v] : items)
    if (equals(k, key)) {
      v = value;
      return;
    }
  absorb(key);
  absorb(value);
  items.emplace_back(key, value);
}

// The positional argument wins over a keyword of the same name; null when neither is given.
const Value* CallArgs::get(std::size_t pos, std::string_view name) const {
  if (pos < args.size()) return &args[pos];
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

// Python's type names, used in error messages. A dict view reports its own view name, such as
// dict_keys.
std::string_view type_name(const Value& v) {
  switch (v.kind) {
  case Kind::Undefined:
    return "Undefined";
  case Kind::None:
    return "NoneType";
  case Kind::Bool:
    return "bool";
  case Kind::Int:
    return "int";
  case Kind::Float:
    return "float";
  case Kind::String:
    return "str";
  case Kind::List:
    if (!v.list_heap().view.empty()) return v.list_heap().view;
    return v.is_generator()      ? "generator"
           : v.list_heap().range ? "range"
           : v.tuple             ? "tuple"
                                 : "list";
  case Kind::Dict:
    return "dict";
  case Kind::Json:
    return v.j->is_array() ? "list" : "dict";
  case Kind::Object:
    return v.obj().type_name();
  }
  return "object";
}

// Follows Python's truth rules. A generator is always true whatever its items, like a Python
// iterator, and any object is true.
bool truthy(const Value& v) {
  switch (v.kind) {
  case Kind::Undefined:
  case Kind::None:
    return false;
  case Kind::Bool:
    return v.b;
  case Kind::Int:
    return v.i != 0;
  case Kind::Float:
    return v.f != 0.0;
  case Kind::String:
    return !v.s.empty();
  case Kind::List:
    return v.is_generator() || !v.list_heap().items.empty();
  case Kind::Dict:
    return !v.dict_heap().items.empty();
  case Kind::Json:
    return !v.j->empty();
  case Kind::Object:
    return true;
  }
  return false;
}

// NaN and the infinities are spelled as Python prints them; finite values go to the shared float
// formatter.
void append_float_repr(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "nan";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  text::append_float_repr(out, f);
}

// Picks quotes as Python's repr does: single quotes unless the text has a single quote and no
// double, so `it's` prints as "it's". Only the chosen quote is escaped. Text with both quotes uses
// single quotes and escapes them.
void append_string_repr(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\')
        out += "\\\\";
      else if (c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += quote;
      } else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7f)
        append_py_escape(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Zero means the bytes at i are not valid UTF-8. For example byte 0xFF prints as the escape of
    // 0xDCFF.
    std::size_t len = text::valid_sequence_length(s, i);
    if (len == 0) {
      // Python strings cannot hold invalid UTF-8; show the byte the way a surrogate escape would.
      append_py_escape(out, 0xDC00 + c);
      ++i;
      continue;
    }
    char32_t cp = text::decode_at(s, i, len);
    // Non-printable code points get Python's escape; printable ones are copied as their original
    // UTF-8 bytes.
    if (!py_isprintable(cp)) {
      append_py_escape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += quote;
}

namespace {

// Depth counts each container level entered. The +1 allows the deepest acyclic value, so only a
// deeper or cyclic one fails.
void check_nesting(int depth) {
  // Cycles (a list appended to itself) reach this; acyclic values stop at MAX_NESTING earlier.
  if (depth > static_cast<int>(MAX_NESTING) + 1) fail(ErrorKind::Limit, "value nested too deeply");
}

void append_json_repr(std::string& out, const Json& j, int depth);
void append_repr_at(std::string& out, const Value& v, int depth);

// Nested arrays and objects recurse one level deeper; scalars are converted with from_json and
// printed through the value repr.
void append_json_scalar_repr(std::string& out, const Json& j, int depth) {
  if (j.is_array() || j.is_object())
    append_json_repr(out, j, depth + 1);
  else
    append_repr(out, Value::from_json(j));
}

void append_json_repr(std::string& out, const Json& j, int depth) {
  check_nesting(depth);
  if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : j) {
      if (!first) out += ", ";
      first = false;
      append_json_scalar_repr(out, e, depth);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : j.items()) {
      if (!first) out += ", ";
      first = false;
      append_string_repr(out, k);
      out += ": ";
      append_json_scalar_repr(out, e, depth);
    }
    out += '}';
  }
}

} // namespace

void append_repr(std::string& out, const Value& v) {
  append_repr_at(out, v, 0);
}

namespace {

// Python's repr for containers and strings. Scalars and objects fall to append_str, whose output
// matches repr for them.
void append_repr_at(std::string& out, const Value& v, int depth) {
  check_nesting(depth);
  switch (v.kind) {
  case Kind::String:
    // Safe text is Jinja2's Markup, a str subclass whose repr names the class.
    if (v.safe) out += "Markup(";
    append_string_repr(out, v.s);
    if (v.safe) out += ')';
    return;
  case Kind::List: {
    if (v.is_generator()) {
      out += "<generator object>";
      return;
    }
    // A range prints with its bounds and shows the step only when it is not 1, e.g. range(0, 10,
    // 2).
    if (const RangeArgs* r = v.list_heap().range.get()) {
      out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ')';
      return;
    }
    // A dict view prints as its name around a plain list of its items, e.g. dict_keys(['a', 'b']).
    if (!v.list_heap().view.empty()) {
      Value plain = Value::list(v.list_heap().items);
      out += v.list_heap().view;
      out += '(';
      append_repr_at(out, plain, depth + 1);
      out += ')';
      return;
    }
    const auto& items = v.list_heap().items;
    out += v.tuple ? '(' : '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += ", ";
      append_repr_at(out, items[k], depth + 1);
    }
    // A one-item tuple needs the trailing comma, as in (1,), to read as a tuple.
    if (v.tuple && items.size() == 1) out += ',';
    out += v.tuple ? ')' : ']';
    return;
  }
  case Kind::Dict: {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.dict_heap().items) {
      if (!first) out += ", ";
      first = false;
      append_repr_at(out, k, depth + 1);
      out += ": ";
      append_repr_at(out, e, depth + 1);
    }
    out += '}';
    return;
  }
  case Kind::Json:
    append_json_repr(out, *v.j, depth + 1);
    return;
  case Kind::Undefined:
    out += "Undefined"; // prints as nothing, but shows inside containers
    return;
  default:
    append_str(out, v);
  }
}

} // namespace

// Python's str: undefined prints nothing, strings print raw, and lists, dicts and Json print their
// repr.
void append_str(std::string& out, const Value& v) {
  switch (v.kind) {
  case Kind::Undefined:
    return;
  case Kind::None:
    out += "None";
    return;
  case Kind::Bool:
    out += v.b ? "True" : "False";
    return;
  case Kind::Int: {
    // 24 bytes hold any int64 in decimal, which is at most 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.i);
    out.append(buf, r.ptr);
    return;
  }
  case Kind::Float:
    append_float_repr(out, v.f);
    return;
  case Kind::String:
    out += v.s;
    return;
  case Kind::Object:
    v.obj().repr(out);
    return;
  default:
    append_repr(out, v);
  }
}

std::string to_str(const Value& v) {
  std::string out;
  append_str(out, v);
  return out;
}

namespace {

// Any kind other than Bool or Int is read as a float; callers pass only numbers.
double as_double(const Value& v) {
  switch (v.kind) {
  case Kind::Bool:
    return v.b ? 1 : 0;
  case Kind::Int:
    return static_cast<double>(v.i);
  default:
    return v.f;
  }
}

std::int64_t as_int(const Value& v) {
  return v.kind == Kind::Bool ? (v.b ? 1 : 0) : v.i;
}

bool json_value_equals(const Json& a, const Value& b);

} // namespace

// Bools compare as 0 and 1, so True == 1. An int against a float is exact: the float must be
// integral and within range, and the values must round-trip both ways. For 2^53+1 against
// 9007199254740992.0 the int converts to an equal double, but the double converts back to 2^53, so
// the result is false.
bool equals(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind != Kind::Float && b.kind != Kind::Float) return as_int(a) == as_int(b);
    if (a.kind == Kind::Float && b.kind == Kind::Float) return a.f == b.f;
    // int against float: exact comparison as Python does it.
    double d = a.kind == Kind::Float ? a.f : b.f;
    std::int64_t n = a.kind == Kind::Float ? as_int(b) : as_int(a);
    if (std::isnan(d) || std::isinf(d)) return false;
    if (d != std::floor(d)) return false;
    if (d < -9.3e18 || d > 9.3e18) return false;
    return static_cast<double>(n) == d && static_cast<std::int64_t>(d) == n;
  }
  switch (a.kind) {
  case Kind::Undefined:
    return b.kind == Kind::Undefined;
  case Kind::None:
    return b.kind == Kind::None;
  case Kind::String:
    return b.kind == Kind::String && text::same_name(a.s, b.s);
  case Kind::Json:
    return json_value_equals(*a.j, b);
  case Kind::List:
  case Kind::Dict:
    if (b.kind == Kind::Json) return json_value_equals(*b.j, a);
    if (a.kind == Kind::List) {
      if (b.kind != Kind::List || a.tuple != b.tuple) return false;
      // A lazy result (select, map...) is an iterator object: equal only to itself.
      if (a.is_generator() || b.is_generator()) return a.heap == b.heap;
      // A range equals another range with the same items, never a list.
      if (!a.list_heap().range != !b.list_heap().range) return false;
      if (a.list_heap().view != b.list_heap().view) return false;
      if (!a.list_heap().view.empty()) {
        // Key and item views compare as sets; value views only to themselves.
        if (a.list_heap().view == "dict_values") return a.heap == b.heap;
        // Key and item views match when they are the same size and each item of one has an equal
        // item in the other, in any order.
        const auto& x = a.list_heap().items;
        const auto& y = b.list_heap().items;
        if (x.size() != y.size()) return false;
        for (const auto& e : x)
          if (std::none_of(y.begin(), y.end(), [&](const Value& f) { return equals(e, f); }))
            return false;
        return true;
      }
      const auto& x = a.list_heap().items;
      const auto& y = b.list_heap().items;
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k)
        if (!equals(x[k], y[k])) return false;
      return true;
    } else {
      if (b.kind != Kind::Dict) return false;
      const auto& x = a.dict_heap().items;
      const auto& y = b.dict_heap();
      if (x.size() != y.items.size()) return false;
      // Dicts match when they are the same size and each key's value equals the other dict's value
      // for that key; order does not matter.
      for (const auto& [k, e] : x) {
        const Value* other = y.find(k);
        if (!other || !equals(e, *other)) return false;
      }
      return true;
    }
  case Kind::Object:
    return b.kind == Kind::Object && a.heap == b.heap;
  default:
    return false;
  }
}

namespace {

// Compares a Json node with a value by structure. An array equals only a plain list, not a tuple,
// generator, range or view. An object equals a dict with the same keys and equal values. A scalar
// is converted and compared with equals.
bool json_value_equals(const Json& a, const Value& b) {
  if (b.kind == Kind::Json) return a == *b.j;
  if (a.is_array()) {
    if (b.kind != Kind::List || b.tuple || b.is_generator() || b.list_heap().special())
      return false;
    const auto& y = b.list_heap().items;
    if (a.size() != y.size()) return false;
    for (std::size_t k = 0; k < y.size(); ++k)
      if (!equals(Value::from_json(a[k]), y[k])) return false;
    return true;
  }
  if (a.is_object()) {
    if (b.kind != Kind::Dict) return false;
    const auto& y = b.dict_heap();
    if (a.size() != y.items.size()) return false;
    for (const auto& [k, e] : a.items()) {
      const Value* other = y.find(std::string_view(k));
      if (!other || !equals(Value::from_json(e), *other)) return false;
    }
    return true;
  }
  return equals(Value::from_json(a), b);
}

// Matches Python's TypeError text for an unsupported comparison between two types.
[[noreturn]] void not_orderable(const Value& a, const Value& b, std::string_view op) {
  fail(ErrorKind::Type, "'" + std::string(op) + "' not supported between instances of '" +
                            std::string(type_name(a)) + "' and '" + std::string(type_name(b)) +
                            "'");
}

bool is_range(const Value& v) {
  return v.kind == Kind::List && v.list_heap().range;
}

// The value in `v` that Python cannot hash, or null. Ranges hash by their bounds, generators and
// dict_values by identity; dict_keys and dict_items, like lists and dicts, do not hash.
const Value* unhashable_part(const Value& v) {
  switch (v.kind) {
  case Kind::Dict:
    return &v;
  case Kind::Json:
    return v.j->is_array() || v.j->is_object() ? &v : nullptr;
  case Kind::List: {
    if (v.is_generator()) return nullptr;
    const ListHeap& h = v.list_heap();
    if (h.range) return nullptr;
    if (!h.view.empty()) return h.view == "dict_values" ? nullptr : &v;
    if (!v.tuple) return &v;
    for (const auto& x : h.items)
      if (const Value* p = unhashable_part(x)) return p;
    return nullptr;
  }
  default:
    return nullptr;
  }
}

} // namespace

// Reports the innermost unhashable part, so the tuple (1, [2]) fails with "unhashable type:
// 'list'".
void require_hashable(const Value& v) {
  if (const Value* p = unhashable_part(v))
    fail(ErrorKind::Type, "unhashable type: '" + std::string(type_name(*p)) + "'");
}

// Returns -1, 0 or 1. Numbers compare by value, and strings compare by bytes. Lists or tuples of
// the same kind (ranges excluded) compare item by item, where the first unequal pair decides and
// otherwise the shorter one is smaller, so [1, 2] is smaller than [1, 2, 3]. Any other pair fails
// with `op` in the message.
int compare(const Value& a, const Value& b, std::string_view op) {
  if (a.is_number() && b.is_number()) {
    if (a.kind != Kind::Float && b.kind != Kind::Float) {
      auto x = as_int(a), y = as_int(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = as_double(a), y = as_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.kind == Kind::String && b.kind == Kind::String) {
    // Byte order of UTF-8 is code point order, which is Python's string order.
    int c = a.s.compare(b.s);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_list() && b.is_list() && a.tuple == b.tuple && !is_range(a) && !is_range(b)) {
    auto x = iterate(a), y = iterate(b);
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
      if (equals(x[k], y[k])) continue;
      return compare(x[k], y[k], op);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  not_orderable(a, b, op);
}

// A string's length counts code points, not bytes. Undefined has length 0, and a generator has no
// length, as in Python.
std::size_t length(const Value& v) {
  switch (v.kind) {
  case Kind::Undefined:
    return 0;
  case Kind::String:
    return text::count_scalars(v.s);
  case Kind::List:
    if (v.is_generator()) break;
    return v.list_heap().items.size();
  case Kind::Dict:
    return v.dict_heap().items.size();
  case Kind::Json:
    return v.j->size();
  default:
    break;
  }
  { fail(ErrorKind::Type, "object of type '" + std::string(type_name(v)) + "' has no len()"); }
}

// Generators count as iterable because they are lists here; objects and scalars are not.
bool is_iterable(const Value& v) {
  switch (v.kind) {
  case Kind::Undefined:
  case Kind::String:
  case Kind::List:
  case Kind::Dict:
  case Kind::Json:
    return true;
  default:
    return false;
  }
}

namespace {

// Every ASCII character as a string of its own, so that one-character values borrow static text.
constexpr auto ASCII = [] {
  std::array<char, 128> a{};
  for (std::size_t c = 0; c < a.size(); ++c)
    a[c] = static_cast<char>(c);
  return a;
}();

} // namespace

// `ch` must be non-empty. An ASCII character borrows the static table and needs no owner. Any
// other character borrows from `owner` and shares its heap, so owned text outlives the character.
Value character_of(const Value& owner, std::string_view ch) {
  unsigned char b = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && b < 0x80) return Value::borrowed(std::string_view(&ASCII[b], 1));
  Value c = Value::borrowed(ch);
  c.heap = owner.heap; // keeps an owned string alive
  return c;
}

// A string yields its code points, and each invalid byte becomes an item of its own. Dicts and
// Json objects yield their keys, Json arrays their converted items, and undefined yields nothing.
std::vector<Value> iterate(const Value& v) {
  std::vector<Value> out;
  switch (v.kind) {
  case Kind::Undefined:
    return out;
  case Kind::String: {
    std::size_t i = 0;
    while (i < v.s.size()) {
      std::size_t len = text::valid_sequence_length(v.s, i);
      if (len == 0) len = 1;
      out.push_back(character_of(v, v.s.substr(i, len)));
      i += len;
    }
    return out;
  }
  case Kind::List: {
    auto& h = v.list_heap();
    if (h.generator) {
      // A generator yields its items once.
      if (h.consumed) return out;
      h.consumed = true;
    }
    return h.items;
  }
  case Kind::Dict:
    out.reserve(v.dict_heap().items.size());
    for (const auto& kv : v.dict_heap().items)
      out.push_back(kv.first);
    return out;
  case Kind::Json:
    out.reserve(v.j->size());
    if (v.j->is_array()) {
      for (const auto& e : *v.j)
        out.push_back(Value::from_json(e));
    } else {
      for (const auto& [k, e] : v.j->items()) {
        (void)e;
        out.push_back(Value::borrowed(k));
      }
    }
    return out;
  default:
    fail(ErrorKind::Type, "'" + std::string(type_name(v)) + "' object is not iterable");
  }
}

// Any value that is neither a dict nor a Json object gives an empty list.
std::vector<std::pair<Value, Value>> dict_items(const Value& v) {
  if (v.kind == Kind::Dict) return v.dict_heap().items;
  std::vector<std::pair<Value, Value>> out;
  if (v.kind == Kind::Json && v.j->is_object()) {
    out.reserve(v.j->size());
    for (const auto& [k, e] : v.j->items())
      out.emplace_back(Value::borrowed(k), Value::from_json(e));
  }
  return out;
}

// A miss returns undefined carrying the key's name, so later use can report which name was
// missing.
Value dict_get(const Value& dict, std::string_view key) {
  if (dict.kind == Kind::Dict) {
    const Value* found = dict.dict_heap().find(key);
    return found ? *found : Value::undefined(key);
  }
  if (dict.kind == Kind::Json)
    if (const Json* member = json::find_member(*dict.j, key)) return Value::from_json(*member);
  return Value::undefined(key);
}

// Indexes by code point, list item or Json element and counts negative indexes from the end, so -1
// of a 3-item list is item 2. Non-integer keys, out-of-range indexes and unsupported containers
// give undefined rather than failing.
Value get_item(const Value& c, const Value& key) {
  switch (c.kind) {
  case Kind::Dict: {
    const Value* found = c.dict_heap().find(key);
    return found ? *found : Value::undefined();
  }
  case Kind::Json:
    if (c.j->is_object()) {
      if (key.kind != Kind::String) return Value::undefined();
      const Json* member = json::find_member(*c.j, key.s);
      return member ? Value::from_json(*member) : Value::undefined(key.s);
    }
    // Json arrays continue to the shared integer indexing below.
    [[fallthrough]];
  case Kind::List:
    // Generators and dict views are not subscriptable: lenient like a miss.
    if (c.kind == Kind::List && (c.is_generator() || !c.list_heap().view.empty()))
      return Value::undefined();
    [[fallthrough]];
  case Kind::String: {
    if (key.kind != Kind::Int && key.kind != Kind::Bool) return Value::undefined();
    std::int64_t idx = as_int(key);
    // Walks to the idx-th code point and borrows it with the string's heap kept alive. For example
    // index 1 of "héllo" gives the two bytes of "é".
    if (c.kind == Kind::String) {
      // Code point indexing; strings are short in templates, so a scan is fine.
      std::int64_t n = static_cast<std::int64_t>(text::count_scalars(c.s));
      if (idx < 0) idx += n;
      if (idx < 0 || idx >= n) return Value::undefined();
      std::size_t i = 0;
      for (std::int64_t k = 0; k < idx; ++k) {
        std::size_t len = text::valid_sequence_length(c.s, i);
        i += len ? len : 1;
      }
      std::size_t len = text::valid_sequence_length(c.s, i);
      Value r = Value::borrowed(c.s.substr(i, len ? len : 1));
      r.heap = c.heap;
      return r;
    }
    std::int64_t n =
        static_cast<std::int64_t>(c.kind == Kind::List ? c.list_heap().items.size() : c.j->size());
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return Value::undefined();
    if (c.kind == Kind::List) return c.list_heap().items[static_cast<std::size_t>(idx)];
    return Value::from_json((*c.j)[static_cast<std::size_t>(idx)]);
  }
  default:
    return Value::undefined();
  }
}

namespace {

// Dict keys are converted as Python's json module does: True becomes "true", None becomes "null",
// and numbers print as text. Colliding keys keep the later value, so {1: a, "1": b} gives a single
// key "1". Generators, ranges, views and objects fail as not serializable.
Json to_json_at(const Value& v, int depth) {
  check_nesting(depth);
  switch (v.kind) {
  case Kind::None:
    return nullptr;
  case Kind::Bool:
    return v.b;
  case Kind::Int:
    return v.i;
  case Kind::Float:
    return v.f;
  case Kind::String:
    return std::string(v.s);
  case Kind::Json:
    return *v.j;
  case Kind::List: {
    if (v.is_generator() || v.list_heap().special())
      fail(ErrorKind::Type,
           "Object of type " + std::string(type_name(v)) + " is not JSON serializable");
    Json arr = Json::array();
    for (const auto& e : v.list_heap().items)
      arr.push_back(to_json_at(e, depth + 1));
    return arr;
  }
  case Kind::Dict: {
    Json obj = Json::object();
    for (const auto& [k, e] : v.dict_heap().items) {
      if (k.kind == Kind::String)
        obj[std::string(k.s)] = to_json_at(e, depth + 1);
      else if (k.kind == Kind::Int || k.kind == Kind::Float || k.kind == Kind::Bool ||
               k.kind == Kind::None)
        obj[k.kind == Kind::Bool ? (k.b ? "true" : "false")
                                 : (k.kind == Kind::None ? "null" : to_str(k))] =
            to_json_at(e, depth + 1);
      else
        fail(ErrorKind::Type,
             "keys must be str, int, float, bool or None, not " + std::string(type_name(k)));
    }
    return obj;
  }
  default:
    fail(ErrorKind::Type,
         "Object of type " + std::string(type_name(v)) + " is not JSON serializable");
  }
}

} // namespace

Json to_json(const Value& v) {
  return to_json_at(v, 0);
}

} // namespace quenlo::jinja
