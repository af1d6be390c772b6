// The methods of strings, lists and dicts that templates call (`text.strip()`, `d.items()`...),
// with Python's behaviour. Mutating methods work on lists and dicts the template built; values
// borrowed from the render variables are read-only, and a sandboxed environment refuses
// mutation altogether.
#include <algorithm>
#include <array>
#include <cstdint>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"
#include "jinja/format.h"
#include "jinja/methods.h"
#include "jinja/pystr.h"
#include "text/case_map.h"
#include "text/utf8.h"

namespace quenlo::jinja {

namespace {

// Builds the message as "<method>() <what>" and raises it as a Type error. Being noreturn, it can
// end a branch that would otherwise need a return value, as in opt_int.
[[noreturn]] void bad_arg(std::string_view method, std::string_view what) {
  fail(ErrorKind::Type, std::string(method) + "() " + std::string(what));
}

// Reads an optional string argument, by position or by keyword name. A missing argument and None
// both give nullopt, so py_strip and py_split can treat them alike. Any other non-string value
// fails. The view returned points at the argument Value's own text.
std::optional<std::string_view> opt_str(const CallArgs& a, std::size_t pos, std::string_view name,
                                        std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v || v->is_none()) return std::nullopt;
  if (v->kind != Kind::String) bad_arg(method, "argument must be str or None");
  return v->s;
}

// Unlike opt_str, None is not accepted here. A missing argument names the parameter, and a wrong
// kind names the type actually given.
std::string_view req_str(const CallArgs& a, std::size_t pos, std::string_view name,
                         std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v) bad_arg(method, "missing required argument '" + std::string(name) + "'");
  if (v->kind != Kind::String)
    bad_arg(method, "argument must be str, not " + std::string(type_name(*v)));
  return v->s;
}

// A missing argument or None gives `dflt`. A Bool counts as 0 or 1, as Python's bool is an int.
// Every other kind, floats included, fails.
long long opt_int(const CallArgs& a, std::size_t pos, std::string_view name, long long dflt,
                  std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v || v->is_none()) return dflt;
  if (v->kind == Kind::Int) return v->i;
  if (v->kind == Kind::Bool) return v->b;
  bad_arg(method, "argument must be an integer");
}

// Each piece stays a borrowed view into the owner's text and shares the owner's heap handle, so
// the split results are tied to the storage they point into and no text is copied.
Value str_list(const std::vector<std::string_view>& parts, const Value& owner) {
  std::vector<Value> items;
  items.reserve(parts.size());
  for (auto p : parts) {
    Value v = Value::borrowed(p);
    v.heap = owner.heap;
    items.push_back(std::move(v));
  }
  return Value::list(std::move(items));
}

// The single-piece form of str_list. strip and removeprefix/removesuffix return their results this
// way, as views of `self`.
Value sub_view(const Value& owner, std::string_view part) {
  Value v = Value::borrowed(part);
  v.heap = owner.heap;
  return v;
}

// startswith/endswith accept a string or a tuple of strings.
bool affix_match(const Value& arg, std::string_view s, bool start, std::string_view method) {
  // Tests one candidate affix. A non-string candidate fails with Python's wording, including when
  // it sits inside a tuple.
  auto one = [&](const Value& p) {
    if (p.kind != Kind::String)
      bad_arg(method, "first arg must be str or a tuple of str, not " + std::string(type_name(p)));
    return start ? s.starts_with(p.s) : s.ends_with(p.s);
  };
  // Only a tuple is taken as a set of alternatives. A plain list goes to one() and fails as a
  // non-str, and an empty tuple matches nothing.
  if (arg.kind == Kind::List && arg.tuple) {
    for (const auto& p : arg.list_heap().items)
      if (one(p)) return true;
    return false;
  }
  return one(arg);
}

// Decodes `s` one UTF-8 scalar at a time and requires `pred` for each. An empty string gives
// False, as Python's is*() methods do, and an invalid byte sequence also gives False rather than
// an error.
template <class Pred> Value str_all(std::string_view s, Pred pred) {
  if (s.empty()) return Value::boolean(false);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = text::valid_sequence_length(s, i);
    if (!len) return Value::boolean(false);
    char32_t c = text::decode_at(s, i, len);
    if (!pred(c)) return Value::boolean(false);
    i += len;
  }
  return Value::boolean(true);
}

// `n` picks the side, since strip, lstrip and rstrip share this function. A None or missing
// `chars` reaches py_strip as nullopt.
Value str_strip(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  StripSide side = n == "strip"    ? StripSide::Both
                   : n == "lstrip" ? StripSide::Left
                                   : StripSide::Right;
  return sub_view(self, py_strip(s, opt_str(a, 0, "chars", n), side));
}

// split and rsplit share their arguments. maxsplit defaults to -1, meaning no limit, and a None
// separator reaches py_split/py_rsplit as nullopt.
Value str_split(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  auto sep = opt_str(a, 0, "sep", n);
  long long maxsplit = opt_int(a, 1, "maxsplit", -1, n);
  return str_list(n == "split" ? py_split(s, sep, maxsplit) : py_rsplit(s, sep, maxsplit), self);
}

Value str_splitlines(Context&, const Value& self, std::string_view, CallArgs& a) {
  // Any truthy value turns keepends on, not only True.
  bool keep = a.get(0, "keepends") && truthy(*a.get(0, "keepends"));
  return str_list(py_splitlines(self.s, keep), self);
}

// The argument is looked up under the keyword "prefix" for endswith as well.
Value str_affix(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  const Value* p = a.get(0, "prefix");
  if (!p) bad_arg(n, "takes at least 1 argument");
  return Value::boolean(affix_match(*p, s, n == "startswith", n));
}

// The case mappings return a new owned string rather than a view, since the mapped text is not a
// slice of `self`.
Value str_upper(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_upper(s));
}

Value str_lower(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_lower(s));
}

Value str_casefold(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_casefold(s));
}

Value str_title(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_title(s));
}

Value str_capitalize(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_capitalized(s));
}

Value str_swapcase(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::string(text::to_swapcase(s));
}

// count = -1 replaces every occurrence. The finished result's byte size goes through check_size
// before it becomes a Value; for example, "aa".replace("a", "bb") checks 4 bytes.
Value str_replace(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  std::string_view old = req_str(a, 0, "old", n);
  std::string_view repl = req_str(a, 1, "new", n);
  long long count = opt_int(a, 2, "count", -1, n);
  std::string r = py_replace(s, old, repl, count);
  ctx.check_size(r.size());
  return Value::string(std::move(r));
}

// find, rfind and index share this function. A miss fails only for "index" and gives -1 otherwise.
// A hit's byte offset is turned into a character index by scalar_index, so positions count
// characters rather than UTF-8 bytes.
Value str_find(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  std::string_view sub = req_str(a, 0, "sub", n);
  std::size_t p = n == "rfind" ? s.rfind(sub) : s.find(sub);
  if (p == std::string_view::npos) {
    if (n == "index") fail(ErrorKind::Runtime, "substring not found");
    return Value::integer(-1);
  }
  return Value::integer(static_cast<std::int64_t>(scalar_index(s, p)));
}

Value str_count(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  return Value::integer(static_cast<std::int64_t>(py_count(s, req_str(a, 0, "sub", n))));
}

// The separator goes only between items, so an empty iterable gives "". The size is checked after
// each item is appended, which stops an oversized join partway through instead of at the end.
Value str_join(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  const Value* it = a.get(0, "iterable");
  if (!it) bad_arg(n, "takes exactly one argument");
  std::string out;
  bool first = true;
  for (const auto& x : iterate(*it)) {
    if (x.kind != Kind::String)
      fail(ErrorKind::Type,
           "sequence item: expected str instance, " + std::string(type_name(x)) + " found");
    if (!first) out += s;
    first = false;
    out += x.s;
    ctx.check_size(out.size());
  }
  return Value::string(std::move(out));
}

Value str_format(Context&, const Value& self, std::string_view, CallArgs& a) {
  std::string_view s = self.s;
  return Value::string(brace_format(s, a));
}

// isdigit, isnumeric and isdecimal all map here and accept only ASCII '0' to '9'.
Value str_isdecimal(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return str_all(s, [](char32_t c) { return c >= '0' && c <= '9'; });
}

// ASCII letters are matched by OR-ing 0x20 into the code: 'A' (0x41) becomes 'a' (0x61), while '@'
// (0x40) becomes '`' (0x60) and '[' becomes '{', both outside a..z. Any scalar at or above 0x80
// counts as alphabetic unless py_isspace accepts it.
Value str_isalpha(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return str_all(s, [](char32_t c) {
    return c >= 0x80 ? !py_isspace(c) : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  });
}

Value str_isalnum(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return str_all(s, [](char32_t c) {
    return c >= 0x80 ? !py_isspace(c)
                     : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  });
}

Value str_isspace(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return str_all(s, py_isspace);
}

Value str_isupper(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::boolean(text::is_upper_text(s));
}

Value str_islower(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::boolean(text::is_lower_text(s));
}

Value str_istitle(Context&, const Value& self, std::string_view, CallArgs&) {
  std::string_view s = self.s;
  return Value::boolean(text::is_title_text(s));
}

// An empty prefix matches, and substr(0) returns the whole string.
Value str_removeprefix(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  std::string_view p = req_str(a, 0, "prefix", n);
  return sub_view(self, s.starts_with(p) ? s.substr(p.size()) : s);
}

Value str_removesuffix(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  std::string_view p = req_str(a, 0, "suffix", n);
  return sub_view(self, s.ends_with(p) && !p.empty() ? s.substr(0, s.size() - p.size()) : s);
}

// "a=b=c".partition("=") gives ("a", "=", "b=c") and rpartition gives ("a=b", "=", "c"). When the
// separator is not found, the string goes in the first slot for partition and the last for
// rpartition. The empty slots are substr(0, 0), so all three stay views of `self`.
Value str_partition(Context&, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  std::string_view sep = req_str(a, 0, "sep", n);
  if (sep.empty()) fail(ErrorKind::Runtime, "empty separator");
  std::size_t p = n == "partition" ? s.find(sep) : s.rfind(sep);
  std::vector<std::string_view> parts;
  if (p == std::string_view::npos) {
    if (n == "partition")
      parts = {s, s.substr(0, 0), s.substr(0, 0)};
    else
      parts = {s.substr(0, 0), s.substr(0, 0), s};
  } else {
    parts = {s.substr(0, p), s.substr(p, sep.size()), s.substr(p + sep.size())};
  }
  Value r = str_list(parts, self);
  // Turns the three-item list into the tuple Python returns.
  r.tuple = true;
  return r;
}

// Serves zfill, center, ljust and rjust. The requested width is checked against the size limit
// before anything is built. Width and length count characters (scalars), not bytes. When the width
// is no larger than the length, `self` itself is returned.
Value str_pad(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  long long width = opt_int(a, 0, "width", 0, n);
  ctx.check_size(static_cast<std::size_t>(std::max(0LL, width)));
  std::string fill = " ";
  if (n != "zfill")
    if (auto f = opt_str(a, 1, "fillchar", n)) {
      // The fill may be several bytes but must be exactly one character. zfill never reads it and
      // always pads with '0'.
      if (text::count_scalars(*f) != 1)
        fail(ErrorKind::Type, "The fill character must be exactly one character long");
      fill = std::string(*f);
    }
  long long len = static_cast<long long>(text::count_scalars(s));
  if (width <= len) return self;
  long long pad = width - len;
  auto rep = [&](long long k) {
    std::string r;
    for (long long x = 0; x < k; ++x)
      r += fill;
    return r;
  };
  if (n == "zfill") {
    std::string r(s);
    // zfill puts its zeros after a leading sign: "-42".zfill(5) has pad 2 and gives "-0042".
    std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    r.insert(at, std::string(static_cast<std::size_t>(pad), '0'));
    return Value::string(std::move(r));
  }
  if (n == "ljust") return Value::string(std::string(s) + rep(pad));
  if (n == "rjust") return Value::string(rep(pad) + std::string(s));
  // center's left share is half the padding, plus one when both pad and width are odd.
  // "ab".center(5) has pad 3 and left 1+1=2, giving "  ab ". "abc".center(6) has pad 3 and left 1,
  // giving " abc  ".
  long long left = pad / 2 + (pad & width & 1);
  return Value::string(rep(left) + std::string(s) + rep(pad - left));
}

// index returns the first equal position and count tallies every match, both compared with
// equals(). iterate() lets this run on tuples and ranges, the only methods find_method leaves
// them.
Value list_search(Context&, const Value& self, std::string_view n, CallArgs& a) {
  const Value* x = a.get(0, "value");
  if (!x) bad_arg(n, "takes exactly one argument");
  auto items = iterate(self);
  std::int64_t count = 0;
  for (std::size_t k = 0; k < items.size(); ++k)
    if (equals(items[k], *x)) {
      if (n == "index") return Value::integer(static_cast<std::int64_t>(k));
      ++count;
    }
  if (n == "index") fail(ErrorKind::Runtime, "value is not in list");
  return Value::integer(count);
}

// Builds a new list from the items. That list is template-built, so the mutating methods accept
// it.
Value list_copy(Context&, const Value& self, std::string_view, CallArgs&) {
  return Value::list(iterate(self));
}

// The size check runs before the list changes, so a failing check leaves it untouched. Each method
// here that adds values passes every incoming value to the heap's absorb_into_existing before
// storing it.
Value list_append(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  auto& items = self.list_heap().items;
  const Value* x = a.get(0, "object");
  if (!x) bad_arg(n, "takes exactly one argument");
  ctx.check_size((items.size() + 1) * sizeof(Value));
  self.list_heap().absorb_into_existing(*x);
  items.push_back(*x);
  return Value::none();
}

Value list_extend(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  auto& items = self.list_heap().items;
  const Value* x = a.get(0, "iterable");
  if (!x) bad_arg(n, "takes exactly one argument");
  // The new items are gathered into a separate vector first, so extending a list with itself
  // inserts from that vector rather than from the one being grown.
  auto more = iterate(*x);
  ctx.check_size((items.size() + more.size()) * sizeof(Value));
  for (const auto& m : more)
    self.list_heap().absorb_into_existing(m);
  items.insert(items.end(), more.begin(), more.end());
  return Value::none();
}

// Index clamping follows Python. For a list of length 3, insert(-5, x) becomes -2 and then 0, and
// insert(10, x) becomes 3, an append.
Value list_insert(Context&, const Value& self, std::string_view n, CallArgs& a) {
  auto& items = self.list_heap().items;
  long long at = opt_int(a, 0, "index", 0, n);
  const Value* x = a.get(1, "object");
  if (!x) bad_arg(n, "expected 2 arguments");
  long long len = static_cast<long long>(items.size());
  if (at < 0) at = std::max(0LL, at + len);
  at = std::min(at, len);
  self.list_heap().absorb_into_existing(*x);
  items.insert(items.begin() + at, *x);
  return Value::none();
}

// The empty check comes first, so pop(5) on [] reports an empty list. With the default -1 and
// length 3 the index is 2. pop(-4) becomes -1 and fails as out of range.
Value list_pop(Context&, const Value& self, std::string_view n, CallArgs& a) {
  auto& items = self.list_heap().items;
  if (items.empty()) fail(ErrorKind::Runtime, "pop from empty list");
  long long len = static_cast<long long>(items.size());
  long long at = opt_int(a, 0, "index", -1, n);
  if (at < 0) at += len;
  if (at < 0 || at >= len) fail(ErrorKind::Runtime, "pop index out of range");
  Value v = items[static_cast<std::size_t>(at)];
  items.erase(items.begin() + at);
  return v;
}

// Removes only the first item equal to the value, then returns at once, so the erased iterator is
// never advanced.
Value list_remove(Context&, const Value& self, std::string_view n, CallArgs& a) {
  auto& items = self.list_heap().items;
  const Value* x = a.get(0, "value");
  if (!x) bad_arg(n, "takes exactly one argument");
  for (auto it = items.begin(); it != items.end(); ++it)
    if (equals(*it, *x)) {
      items.erase(it);
      return Value::none();
    }
  fail(ErrorKind::Runtime, "list.remove(x): x not in list");
}

Value list_reverse(Context&, const Value& self, std::string_view, CallArgs&) {
  auto& items = self.list_heap().items;
  std::reverse(items.begin(), items.end());
  return Value::none();
}

Value list_clear(Context&, const Value& self, std::string_view, CallArgs&) {
  auto& items = self.list_heap().items;
  items.clear();
  return Value::none();
}

// The sort orders items by compare() ascending, and "reverse" then flips the sorted result. The
// argument at position 0 is never read.
Value list_sort(Context&, const Value& self, std::string_view, CallArgs& a) {
  auto& items = self.list_heap().items;
  bool reverse = a.get(1, "reverse") && truthy(*a.get(1, "reverse"));
  std::stable_sort(items.begin(), items.end(),
                   [](const Value& x, const Value& y) { return compare(x, y) < 0; });
  if (reverse) std::reverse(items.begin(), items.end());
  return Value::none();
}

// Yields the keys, the values or (key, value) tuples, in dict_items order. The view tag makes
// find_method return no methods for the result.
Value dict_views(Context&, const Value& self, std::string_view n, CallArgs&) {
  std::vector<Value> out;
  for (auto& [k, v] : dict_items(self)) {
    if (n == "items")
      out.push_back(Value::list({k, v}, true));
    else
      out.push_back(n == "keys" ? k : v);
  }
  Value r = Value::list(std::move(out));
  r.list_heap().view = n == "items" ? "dict_items" : n == "keys" ? "dict_keys" : "dict_values";
  return r;
}

// A missing key comes back from get_item as undefined, which then yields the default, or None when
// no default is given.
Value dict_get(Context&, const Value& self, std::string_view n, CallArgs& a) {
  const Value* key = a.get(0, "key");
  if (!key) bad_arg(n, "expected at least 1 argument");
  Value v = get_item(self, *key);
  if (!v.is_undefined()) return v;
  const Value* dflt = a.get(1, "default");
  return dflt ? *dflt : Value::none();
}

Value dict_copy(Context&, const Value& self, std::string_view, CallArgs&) {
  Value d = Value::dict();
  for (auto& [k, v] : dict_items(self))
    d.dict_heap().set(k, v);
  return d;
}

// Scans the pairs in order with equals() and removes the first match. With no match it returns the
// default if one is given, and otherwise fails with "KeyError: " followed by the key's repr.
Value dict_pop(Context&, const Value& self, std::string_view n, CallArgs& a) {
  auto& h = self.dict_heap();
  const Value* key = a.get(0, "key");
  if (!key) bad_arg(n, "expected at least 1 argument");
  for (auto it = h.items.begin(); it != h.items.end(); ++it)
    if (equals(it->first, *key)) {
      Value v = it->second;
      h.items.erase(it);
      return v;
    }
  if (const Value* dflt = a.get(1, "default")) return *dflt;
  std::string msg;
  append_repr(msg, *key);
  fail(ErrorKind::Runtime, "KeyError: " + msg);
}

// Removes and returns the last pair as a (key, value) tuple.
Value dict_popitem(Context&, const Value& self, std::string_view, CallArgs&) {
  auto& h = self.dict_heap();
  if (h.items.empty()) fail(ErrorKind::Runtime, "popitem(): dictionary is empty");
  auto kv = h.items.back();
  h.items.pop_back();
  return Value::list({kv.first, kv.second}, true);
}

// An existing key is returned untouched. Otherwise the default, or None, is stored under the key
// and returned.
Value dict_setdefault(Context&, const Value& self, std::string_view n, CallArgs& a) {
  auto& h = self.dict_heap();
  const Value* key = a.get(0, "key");
  if (!key) bad_arg(n, "expected at least 1 argument");
  if (const Value* v = h.find(*key)) return *v;
  const Value* dflt = a.get(1, "default");
  Value v = dflt ? *dflt : Value::none();
  h.absorb_into_existing(v);
  h.set(*key, v);
  return v;
}

// Pairs from the positional mapping are set first and keyword arguments after, so a keyword wins
// on a shared key. Keyword names become string keys. The size, counted as two Values per entry, is
// checked only after all the writes.
Value dict_update(Context& ctx, const Value& self, std::string_view, CallArgs& a) {
  auto& h = self.dict_heap();
  if (const Value* other = a.get(0, "other"))
    for (auto& [k, v] : dict_items(*other)) {
      h.absorb_into_existing(v);
      h.set(k, v);
    }
  for (auto& [k, v] : a.kwargs) {
    h.absorb_into_existing(v);
    h.set(Value::string(std::string(k)), v);
  }
  ctx.check_size(h.items.size() * sizeof(Value) * 2);
  return Value::none();
}

Value dict_clear(Context&, const Value& self, std::string_view, CallArgs&) {
  auto& h = self.dict_heap();
  h.items.clear();
  return Value::none();
}

// Jinja's SecurityError wording, naming the sandbox as what refused.
std::string unsafe_message(std::string_view n, const Value& self) {
  return "sandbox: access to attribute '" + std::string(n) + "' of '" +
         std::string(type_name(self)) + "' object is unsafe.";
}

[[noreturn]] void refuse(std::string_view n, const Value& self) {
  fail(ErrorKind::Security, unsafe_message(n, self));
}

// Columns count characters: UTF-8 continuation bytes do not advance the column, and '\n' or '\r'
// resets it to 0. "ab\tc" with tabsize 4 pads 4-2=2 spaces to give "ab  c". A tabsize of 0 or less
// drops tabs entirely.
Value str_expandtabs(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  long long tabsize = opt_int(a, 0, "tabsize", 8, n);
  std::string out;
  long long column = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\t') {
      if (tabsize > 0) {
        long long pad = tabsize - column % tabsize;
        ctx.check_size(out.size() + static_cast<std::size_t>(pad));
        out.append(static_cast<std::size_t>(pad), ' ');
        column += pad;
      }
    } else {
      out += c;
      if (c == '\n' || c == '\r')
        column = 0;
      else if (!text::is_continuation_byte(static_cast<unsigned char>(c)))
        ++column;
    }
  }
  return Value::string(std::move(out));
}

// Each entry holds a name, its function and whether it mutates. Several names share one function,
// which reads the name it was called under to choose its behaviour. No string method mutates.
constexpr Method STRING_METHODS[] = {
    {"strip", str_strip, false},
    {"lstrip", str_strip, false},
    {"rstrip", str_strip, false},
    {"split", str_split, false},
    {"rsplit", str_split, false},
    {"splitlines", str_splitlines, false},
    {"startswith", str_affix, false},
    {"endswith", str_affix, false},
    {"upper", str_upper, false},
    {"lower", str_lower, false},
    {"casefold", str_casefold, false},
    {"title", str_title, false},
    {"capitalize", str_capitalize, false},
    {"swapcase", str_swapcase, false},
    {"replace", str_replace, false},
    {"find", str_find, false},
    {"rfind", str_find, false},
    {"index", str_find, false},
    {"count", str_count, false},
    {"join", str_join, false},
    {"format", str_format, false},
    {"isdigit", str_isdecimal, false},
    {"isnumeric", str_isdecimal, false},
    {"isdecimal", str_isdecimal, false},
    {"isalpha", str_isalpha, false},
    {"isalnum", str_isalnum, false},
    {"isspace", str_isspace, false},
    {"isupper", str_isupper, false},
    {"islower", str_islower, false},
    {"istitle", str_istitle, false},
    {"removeprefix", str_removeprefix, false},
    {"removesuffix", str_removesuffix, false},
    {"partition", str_partition, false},
    {"rpartition", str_partition, false},
    {"zfill", str_pad, false},
    {"center", str_pad, false},
    {"ljust", str_pad, false},
    {"rjust", str_pad, false},
    {"expandtabs", str_expandtabs, false},
};

// Entries flagged true need a template-built list and are refused in a sandbox. For tuples and
// ranges, find_method keeps only index and count.
constexpr Method LIST_METHODS[] = {
    {"index", list_search, false}, {"count", list_search, false}, {"copy", list_copy, false},
    {"append", list_append, true}, {"extend", list_extend, true}, {"insert", list_insert, true},
    {"pop", list_pop, true},       {"remove", list_remove, true}, {"reverse", list_reverse, true},
    {"clear", list_clear, true},   {"sort", list_sort, true},
};

constexpr Method DICT_METHODS[] = {
    {"items", dict_views, false},    {"keys", dict_views, false},
    {"values", dict_views, false},   {"get", dict_get, false},
    {"copy", dict_copy, false},      {"pop", dict_pop, true},
    {"popitem", dict_popitem, true}, {"setdefault", dict_setdefault, true},
    {"update", dict_update, true},   {"clear", dict_clear, true},
};

// Most lookups miss: `message.role` asks the dict's methods first, and a loop over a string asks
// the string's methods once per character. A table's names all start with a lower-case letter and
// are shorter than 32 bytes; for each first letter a mask of the lengths present rejects nearly
// every miss before any name is compared.
struct MethodIndex {
  // Bit L of a letter's entry is set when some name starts with that letter and is L bytes long.
  // For the string table, 's' holds bits 5 (strip, split), 8 (swapcase) and 10 (splitlines,
  // startswith), so "size" (4) is rejected without comparing any name.
  std::array<std::uint32_t, 26> lengths{};
  // Runs at compile time. The shift by the name's size needs sizes below 32, which the
  // static_assert on indexable() guarantees.
  template <std::size_t N> constexpr explicit MethodIndex(const Method (&table)[N]) {
    for (const Method& m : table)
      lengths[static_cast<std::size_t>(m.name[0] - 'a')] |= std::uint32_t{1} << m.name.size();
  }
  // A name in the table always passes, and a non-table name passes only when it shares a first
  // letter and length with one. The first checks keep out-of-range names from indexing the array
  // or shifting by 32 or more. The dict table has no name starting with 'r', so "role" fails at
  // once.
  bool may_hold(std::string_view name) const {
    if (name.empty() || name.size() >= 32 || name[0] < 'a' || name[0] > 'z') return false;
    return (lengths[static_cast<std::size_t>(name[0] - 'a')] >> name.size()) & 1;
  }
};

// Checks at compile time the rules MethodIndex depends on, so adding a name that breaks them stops
// the build.
template <std::size_t N> constexpr bool indexable(const Method (&table)[N]) {
  for (const Method& m : table)
    if (m.name.empty() || m.name.size() >= 32 || m.name[0] < 'a' || m.name[0] > 'z') return false;
  return true;
}
static_assert(indexable(STRING_METHODS) && indexable(LIST_METHODS) && indexable(DICT_METHODS));

constexpr MethodIndex STRING_INDEX(STRING_METHODS);
constexpr MethodIndex LIST_INDEX(LIST_METHODS);
constexpr MethodIndex DICT_INDEX(DICT_METHODS);

template <std::size_t N>
[[gnu::always_inline]] inline const Method*
find_in(const Method (&table)[N], const MethodIndex& index, std::string_view name) {
  // The index filters first, and only names that pass are compared in full against each entry.
  if (!index.may_hold(name)) return nullptr;
  for (const Method& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

} // namespace

// Strings, lists and dicts each search their own table. Other kinds have no built-in methods and
// get nullptr.
const Method* find_method(const Value& v, std::string_view name) {
  if (v.kind == Kind::String) return find_in(STRING_METHODS, STRING_INDEX, name);
  if (v.is_list()) {
    // A tuple has only the methods that do not change it, and no copy().
    if (v.kind == Kind::List && !v.list_heap().view.empty()) return nullptr;
    // Tuples and lists whose heap is a range cannot change.
    bool frozen = v.tuple || (v.kind == Kind::List && v.list_heap().range);
    if (frozen && name != "index" && name != "count") return nullptr;
    return find_in(LIST_METHODS, LIST_INDEX, name);
  }
  if (v.is_dict()) return find_in(DICT_METHODS, DICT_INDEX, name);
  return nullptr;
}

// Returns an undefined that carries the refusal text when the attribute must be hidden, and
// nullopt otherwise. An undefined object passes through, so the usual undefined handling reports
// it. A list's "append" is hidden while "count" is not.
std::optional<Value> sandbox_refusal(const Value& obj, std::string_view name) {
  if (obj.is_undefined()) return std::nullopt;
  bool hidden = false;
  if (name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__")
    hidden = true; // every Python value has special attributes; none may be reached
  else if (!name.empty() && name[0] == '_')
    hidden = obj.kind == Kind::Object && !obj.obj().get_attr(name).is_undefined();
  else if (const Method* m = find_method(obj, name))
    hidden = m->mutates;
  if (!hidden) return std::nullopt;
  // The refusal text travels in the undefined's heap instead of being raised here.
  Value u = Value::undefined(name);
  u.heap = std::make_shared<StrHeap>(unsafe_message(name, obj));
  return u;
}

namespace {

// Safe text's methods work as markupsafe's Markup overrides them: the text they take in is
// escaped where it becomes part of the result (replace's new text, the fill character of center,
// ljust and rjust, join's items; format escapes its fields itself), and the text they give back
// is safe, alone or in the list that split and partition make.
void escape_markup_arguments(std::string_view name, CallArgs& args) {
  // The second positional argument is replace's new text, or the fill character for center, ljust
  // and rjust.
  if (name == "replace" || name == "center" || name == "ljust" || name == "rjust") {
    if (args.args.size() > 1) args.args[1] = markup_escape(args.args[1]);
  } else if (name == "join" && !args.args.empty()) {
    // join's iterable is replaced by a list of the escaped items.
    std::vector<Value> items = iterate(args.args[0]);
    for (Value& x : items)
      x = markup_escape(x);
    args.args[0] = Value::list(std::move(items));
  }
}

// A string result gets the safe flag. In a list that is not a generator, each string item does, so
// "a,b".split(",") on safe text gives two safe items. Other results are left as they are.
void mark_safe(Value& r) {
  if (r.kind == Kind::String) {
    r.safe = true;
  } else if (r.kind == Kind::List && !r.is_generator()) {
    for (Value& x : r.list_heap().items)
      if (x.kind == Kind::String) x.safe = true;
  }
}

} // namespace

Value Context::call_method(const Value& obj, std::string_view name, CallArgs& args) {
  // Object values handle their own method calls completely.
  if (obj.kind == Kind::Object) return obj.obj().call_method(*this, name, args);
  // The error message starts with its opening quote here and is finished only when the lookup
  // fails.
  std::string msg(1, '\'');
  if (obj.is_undefined()) undefined_error(obj);
  const Method* m = nullptr;
  if (obj.kind == Kind::String)
    m = find_in(STRING_METHODS, STRING_INDEX, name);
  else if (obj.is_list())
    m = find_method(obj, name);
  else if (obj.is_dict())
    m = find_in(DICT_METHODS, DICT_INDEX, name);
  if (!m) {
    std::string_view type = obj.kind == Kind::String ? "str"
                            : obj.is_list()          ? "list"
                            : obj.is_dict()          ? "dict"
                                                     : type_name(obj);
    msg.append(type).append("' object has no attribute '").append(name).append("'");
    fail(ErrorKind::Type, msg);
  }
  // The sandbox check comes first, so a sandboxed render gets a Security error even for a list it
  // built. Values that are lists or dicts but are not of Kind::List or Kind::Dict are the borrowed
  // ones, and they fail as a Type error.
  if (m->mutates) {
    if (env().options().sandboxed) refuse(name, obj);
    // Lists and dicts borrowed from the render variables are read-only.
    if (obj.kind != Kind::List && obj.kind != Kind::Dict)
      fail(ErrorKind::Type, "cannot modify a " + std::string(obj.is_list() ? "list" : "dict") +
                                " passed to the template with '" + std::string(name) + "'");
  }
  // For safe text the arguments are escaped first. format bypasses the table's function and calls
  // brace_format with escaping on. The result is then given the safe flag before charge_result is
  // applied.
  const bool markup = obj.kind == Kind::String && obj.safe;
  if (markup) escape_markup_arguments(name, args);
  Value r = markup && name == "format" ? Value::string(brace_format(obj.s, args, true))
                                       : m->fn(*this, obj, name, args);
  if (markup) mark_safe(r);
  charge_result(r);
  return r;
}

} // namespace quenlo::jinja
