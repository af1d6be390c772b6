// The built-in filters, with Jinja's signatures and Python's conversions: one function per filter
// and the table that names them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"
#include "jinja/format.h"
#include "jinja/markup.h"
#include "jinja/pystr.h"
#include "jinja/signatures.h"
#include "text/case_map.h"
#include "text/utf8.h"

namespace quenlo::jinja {

namespace {

// Returns the argument given at position pos or under the keyword name, and null when neither is
// present; the other argument readers all treat null as "use the default".
const Value* arg(const CallArgs& a, std::size_t pos, std::string_view name) {
  return a.get(pos, name);
}

// An argument Python uses as an index (a width, a count): an int or a bool, nothing else.
std::int64_t arg_index(const CallArgs& a, std::size_t pos, std::string_view name,
                       std::int64_t fallback) {
  // An absent argument gives the fallback, and a bool reads as 0 or 1. A float, none or text fails
  // with Python's index error, unlike arg_int, which truncates floats and treats none as absent.
  const Value* v = a.get(pos, name);
  if (!v) return fallback;
  if (v->kind == Kind::Int) return v->i;
  if (v->kind == Kind::Bool) return v->b;
  fail(ErrorKind::Type,
       "'" + std::string(type_name(*v)) + "' object cannot be interpreted as an integer");
}

// A flag Python passes to sorted(): an int or a bool, nothing else.
bool arg_sort_flag(const CallArgs& a, std::size_t pos, std::string_view name) {
  // An absent flag reads as 0, so false. For example, reverse=2 sorts in reverse order, while
  // reverse=1.0 fails in arg_index.
  return arg_index(a, pos, name, 0) != 0;
}

// Any value given is judged by truthiness, so the text "no" counts as true; only an absent
// argument yields dflt.
bool arg_bool(const CallArgs& a, std::size_t pos, std::string_view name, bool dflt) {
  const Value* v = a.get(pos, name);
  return v ? truthy(*v) : dflt;
}

// Text is returned as a view into the argument itself; any other kind is converted with to_str
// into storage, and the view points there. Each argument therefore needs its own storage string,
// and that string must outlive the view.
std::string_view arg_str(const CallArgs& a, std::size_t pos, std::string_view name,
                         std::string_view dflt, std::string& storage) {
  const Value* v = a.get(pos, name);
  if (!v) return dflt;
  if (v->kind == Kind::String) return v->s;
  storage = to_str(*v);
  return storage;
}

// Only strings are lowered, so case-insensitive ordering and grouping compare "ABC" as "abc";
// numbers, lists and other kinds pass through unchanged.
Value lower_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.kind == Kind::String) return Value::string(text::to_lower(v.s));
  return v;
}

// Looks up "a.b.0" through items and attributes, as Jinja's attribute getters do.
Value attr_path(Context& ctx, const Value& item, const Value& attribute,
                const Value* dflt = nullptr) {
  // No attribute means the item itself; one that is not text is a single key, as in Jinja2.
  if (attribute.is_none()) return item;
  // A default other than none stands in for each undefined step, and the path goes on from it;
  // without one, a step past an undefined value fails, as in Jinja2's attribute getter.
  if (dflt && dflt->is_none()) dflt = nullptr;
  // A non-string attribute such as the integer 0 is one subscript of the item, with no splitting
  // on dots.
  if (attribute.kind != Kind::String) {
    Value r = ctx.subscript(item, attribute);
    return r.is_undefined() && dflt ? *dflt : r;
  }
  // Each dot-separated part is applied in turn. For example, "users.0.name" subscripts the item by
  // "users", then by the integer 0, then by "name".
  std::string_view path = attribute.s;
  Value cur = item;
  while (true) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    Value key;
    std::int64_t idx = 0;
    // A part becomes an integer key only when from_chars consumes all of it, so "10" is the key 10
    // but "1x" stays the text key "1x"; a leading '-' parses too, so "-1" is the integer -1.
    auto r = std::from_chars(part.data(), part.data() + part.size(), idx);
    if (!part.empty() && r.ec == std::errc() && r.ptr == part.data() + part.size())
      key = Value::integer(idx);
    else
      key = Value::borrowed(part);
    cur = ctx.subscript(cur, key);
    // The default is substituted at the step that came out undefined, and the remaining parts are
    // then looked up on the default.
    if (cur.is_undefined() && dflt) cur = *dflt;
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Each item's key is computed once, before sorting, and paired with the item, so attribute lookups
// run once per item rather than once per comparison.
std::vector<Value> sorted(Context& ctx, std::vector<Value> items, bool reverse, bool case_sensitive,
                          const Value* attribute) {
  // "a,b" sorts by a, then b: the key is the list of both.
  std::vector<Value> paths;
  // Only a string attribute that contains a comma is split into several paths; the parts are used
  // exactly as split, with nothing stripped around them.
  if (attribute && attribute->kind == Kind::String && attribute->s.find(',') != std::string::npos)
    for (std::string_view part : py_split(attribute->s, std::string_view(","), -1))
      paths.push_back(Value::borrowed(part));
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (auto& x : items) {
    Value k;
    if (!paths.empty()) {
      std::vector<Value> parts;
      for (const Value& path : paths)
        parts.push_back(lower_key(attr_path(ctx, x, path), case_sensitive));
      k = Value::list(std::move(parts));
    } else {
      // With a single key, an absent or none attribute sorts by the item itself.
      k = lower_key(attribute && !attribute->is_none() ? attr_path(ctx, x, *attribute) : x,
                    case_sensitive);
    }
    // The item is moved out of items, which is not read again after this loop.
    keyed.emplace_back(std::move(k), std::move(x));
  }
  // Jinja2 sorts by the list of an item's keys, and Python compares lists item by item after
  // skipping the items that are equal. Two undefined keys are equal there, so items that lack the
  // attribute keep their order instead of failing to compare.
  const auto key_less = [&](const Value& x, const Value& y) {
    // Every multi-key is a list with one entry per path, so both lists have the same length and
    // can be indexed together.
    const bool multi = !paths.empty();
    const std::size_t n = multi ? x.list_heap().items.size() : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& xi = multi ? x.list_heap().items[i] : x;
      const Value& yi = multi ? y.list_heap().items[i] : y;
      if (xi.is_undefined() && yi.is_undefined()) continue;
      if (equals(xi, yi)) continue;
      // The first differing key decides the order; when all keys are equal or both undefined, the
      // result is false, which leaves the stable sort keeping input order.
      return compare(xi, yi) < 0;
    }
    return false;
  };
  // Reverse swaps the comparison's operands instead of reversing the result afterwards, so equal
  // keys keep their input order even in reverse, as Python's sorted does. For example, keys 1, 2,
  // 1 give 2 first, then both 1s in their original order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return reverse ? key_less(b.first, a.first) : key_less(a.first, b.first);
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& kv : keyed)
    out.push_back(std::move(kv.second));
  return out;
}

} // namespace

// Works byte by byte: none of the five escaped characters can occur inside a UTF-8 multi-byte
// sequence, so non-ASCII text is copied unchanged. The reserve is only a lower bound, since each
// escape grows the output.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

Value markup_escape(const Value& v) {
  // Text that is already safe is returned as it is, so escaping twice never produces "&amp;amp;".
  if (v.kind == Kind::String && v.safe) return v;
  // Every other value, numbers included, is stringified, escaped and then marked safe. For
  // example, 5 becomes the safe text "5".
  Value r = Value::string(html_escape(to_str(v)));
  r.safe = true;
  return r;
}

namespace {

// Python's float(str): surrounding whitespace allowed, underscores between digits, inf and nan.
bool parse_float(std::string_view text, double& out) {
  std::string ascii = py_numeric_ascii(text); // digits of any script count
  std::string_view s = py_strip(ascii, std::nullopt, StripSide::Both);
  std::string clean;
  // An underscore is allowed only between two digits: "1_000" is accepted, while "_1", "1_",
  // "1__0" and "1._5" are refused.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return false;
      continue;
    }
    clean += s[i];
  }
  // Text that is empty or only whitespace is not a number.
  if (clean.empty()) return false;
  // Lowered so that "INF", "NaN" and "1E5" are recognised the same as their lower-case forms.
  std::string lower = text::to_lower(clean);
  std::string_view body = lower;
  bool neg = false;
  // body is non-empty here because clean is, so reading body[0] is in range; the sign is stripped
  // only to recognise inf and nan.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // Only digits, '.', 'e' and signs may reach strtod, which would otherwise accept forms Python
  // refuses, such as hexadecimal floats or "nan(...)".
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
          c == '-'))
      return false;
  const char* b = clean.c_str();
  char* end = nullptr;
  // strtod parses the whole cleaned text, sign included, and must consume all of it; "1e" and
  // "1.2.3" leave characters unread and fail.
  out = std::strtod(b, &end);
  return end == b + clean.size();
}

// Python's int(str, base): whitespace, sign, underscores and (for base 0/16/8/2) prefixes.
bool parse_int(std::string_view text, std::int64_t base, std::int64_t& out) {
  if (base != 0 && (base < 2 || base > 36)) return false; // Python's ValueError
  std::string ascii = py_numeric_ascii(text);
  std::string_view s = py_strip(ascii, std::nullopt, StripSide::Both);
  bool neg = false;
  // At most one sign is taken; a second one reaches from_chars, which parses unsigned values and
  // refuses it.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A prefix needs at least one character after it, so "0x" on its own is parsed as plain digits
  // and fails.
  if (s.size() > 2 && s[0] == '0') {
    // OR-ing with 0x20 lowercases an ASCII letter, so "0X1F" is read like "0x1f".
    char p = static_cast<char>(s[1] | 0x20);
    // A prefix is honoured only when it matches the base or the base is 0: int("0x1f", 16) is 31,
    // while with base 10 the 'x' stays in the text and from_chars rejects it.
    if ((p == 'x' && (base == 16 || base == 0)) || (p == 'o' && (base == 8 || base == 0)) ||
        (p == 'b' && (base == 2 || base == 0))) {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      // Python allows one underscore right after the prefix, as in "0x_ff".
      if (!s.empty() && s[0] == '_') s.remove_prefix(1);
    }
  }
  // Base 0 without a prefix reads the digits as decimal.
  if (base == 0) base = 10;
  std::string clean;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Underscores may not lead, trail or come in pairs; other misplaced characters are left for
      // from_chars to reject.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return false;
      continue;
    }
    clean += s[i];
  }
  if (clean.empty()) return false;
  std::uint64_t v = 0;
  // Digits beyond the base, as well as values past 64 unsigned bits, make from_chars report an
  // error, so the parse fails.
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v, static_cast<int>(base));
  if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return false;
  // The magnitude may reach 2^63 only when negative. For example, "-9223372036854775808" gives
  // INT64_MIN, while "9223372036854775808" fails here; to_int then parses it as a float, and
  // float_to_int raises the range error.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  // Negating in unsigned arithmetic wraps to the two's-complement value, which avoids signed
  // overflow for INT64_MIN.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// int() of a float: NaN and infinities give the default, as Jinja catches their errors; finite
// values beyond 64 bits are refused rather than wrapped or replaced.
Value float_to_int(double f, const Value& dflt) {
  if (std::isnan(f) || std::isinf(f)) return dflt;
  double t = std::trunc(f);
  // The bounds are -2^63 and 2^63, the values a truncated double can take and still convert to
  // int64 without undefined behaviour; -2^63 itself is allowed.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    fail(ErrorKind::Limit, "integer " + to_str(Value::number(t)) + " is out of the 64-bit range");
  return Value::integer(static_cast<std::int64_t>(t));
}

// Ints pass through unchanged, bools become 0 or 1, floats truncate toward zero (-2.7 gives -2),
// and text is tried first as an integer in the base, then as a float.
Value to_int(const Value& v, const Value& dflt, std::int64_t base) {
  switch (v.kind) {
  case Kind::Int:
    return v;
  case Kind::Bool:
    return Value::integer(v.b ? 1 : 0);
  case Kind::Float:
    return float_to_int(v.f, dflt);
  case Kind::String: {
    std::int64_t n;
    if (parse_int(v.s, base, n)) return Value::integer(n);
    // Jinja's fallback through float ("42.23"|int is 42), whatever the base.
    double f;
    if (parse_float(v.s, f)) return float_to_int(f, dflt);
    return dflt;
  }
  // An undefined value raises instead of taking the default.
  case Kind::Undefined:
    undefined_error(v);
  // None, lists, dicts and any other kinds take the default without any error.
  default:
    return dflt;
  }
}

// Same dispatch as to_int: numbers convert, text that does not parse and any other kind give dflt,
// and undefined raises.
Value to_float(const Value& v, const Value& dflt) {
  switch (v.kind) {
  case Kind::Int:
  case Kind::Bool:
    return Value::number(v.kind == Kind::Int ? static_cast<double>(v.i) : (v.b ? 1.0 : 0.0));
  case Kind::Float:
    return v;
  case Kind::String: {
    double f;
    if (parse_float(v.s, f)) return Value::number(f);
    return dflt;
  }
  case Kind::Undefined:
    undefined_error(v);
  default:
    return dflt;
  }
}

double round_half_even(double x, std::int64_t digits) {
  if (std::isnan(x) || std::isinf(x)) return x;
  // nearbyint follows the current rounding mode, which is round-half-to-even by default, so 2.5
  // gives 2 and 3.5 gives 4.
  if (digits == 0) return std::nearbyint(x);
  // Precision past 300 digits leaves x as it is; past -300 digits the result is zero with x's
  // sign, so -5.0 gives -0.0.
  if (digits > 300) return x;
  if (digits < -300) return 0.0 * x;
  if (digits > 0) {
    // Correctly rounded decimal text, as Python's round() computes it.
    char buf[512];
    // printf rounds the exact binary value, so round(2.675, 2) gives 2.67, because the double
    // nearest 2.675 lies just below it.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
    return std::strtod(buf, nullptr);
  }
  // Negative digits round at tens, hundreds and so on: for round(1250.0, -2), 12.5 rounds to 12
  // and then gives 1200.
  double p = std::pow(10.0, static_cast<double>(-digits));
  return std::nearbyint(x / p) * p;
}

// Positional arguments are read as [attribute,] test name, then the test's own arguments; every
// keyword except "attribute" is passed on to the test. The result is a generator value, built
// eagerly.
Value select_common(Context& ctx, const Value& seq, CallArgs& a, bool select, bool by_attr) {
  std::vector<Value> out;
  std::size_t first = 0;
  Value attribute;
  if (by_attr) {
    // The attribute comes first and by position only, as Jinja2 reads it.
    if (a.args.empty()) fail(ErrorKind::Runtime, "Missing parameter for attribute name");
    attribute = a.args[0];
    first = 1;
  }
  // No test given means truthiness; a test named '' is looked up, and missing, as in Jinja2.
  const bool has_test = a.args.size() > first;
  std::string_view test_name;
  CallArgs test_args;
  if (has_test) {
    // The test is looked up by its name, so the name must be text.
    if (a.args[first].kind != Kind::String) fail(ErrorKind::Type, "test name must be a string");
    test_name = a.args[first].s;
    // The positional arguments after the test name are passed to the test.
    test_args.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(first) + 1, a.args.end());
  }
  for (auto& [k, v] : a.kwargs)
    if (k != "attribute") test_args.kwargs.emplace_back(k, v);
  // A falsy sequence gives an empty result without being iterated.
  if (!truthy(seq)) return Value::generator({});
  for (auto& item : iterate(seq)) {
    // The test judges the attribute's value, but the whole item is kept when it matches.
    Value subject = by_attr ? attr_path(ctx, item, attribute) : item;
    bool r;
    if (!has_test)
      r = truthy(subject);
    else {
      // The test takes its arguments by non-const reference, so each item gets a fresh copy of
      // them.
      CallArgs copy = test_args;
      r = ctx.test(test_name, subject, copy);
    }
    // select keeps the items that pass the test, and reject keeps those that fail it.
    if (r == select) out.push_back(item);
  }
  return Value::generator(std::move(out));
}

std::vector<Value> items_of(const Value& v) {
  // An undefined value iterates as empty instead of raising; every other value goes through
  // iterate.
  if (v.kind == Kind::Undefined) return {};
  return iterate(v);
}

// Returns the original item, not its key. The scan keeps the first best key and replaces it only
// on a strictly greater or smaller one, so ties go to the earliest item: the max of [1, 3, 3] is
// the first 3. An empty input gives an undefined value.
Value min_max(Context& ctx, const Value& v, CallArgs& a, bool want_max) {
  auto items = items_of(v);
  if (items.empty()) return Value::undefined("no items");
  // The arguments are read as case_sensitive first and attribute second, as in Jinja2's min and
  // max.
  bool cs = arg_bool(a, 0, "case_sensitive", false);
  const Value* attribute = a.get(1, "attribute");
  std::size_t best = 0;
  auto key = [&](const Value& x) {
    return lower_key(attribute && !attribute->is_none() ? attr_path(ctx, x, *attribute) : x, cs);
  };
  Value best_key = key(items[0]);
  for (std::size_t k = 1; k < items.size(); ++k) {
    Value kk = key(items[k]);
    int c = compare(kk, best_key);
    if (want_max ? c > 0 : c < 0) {
      best = k;
      best_key = kk;
    }
  }
  return items[best];
}

// Python's str() of any value, as every string filter here takes its input.
std::string str_of(const Value& v) {
  return to_str(v);
}

// `r`, made safe when it is text derived from the safe text `from`: string filters that call
// Markup's own methods in Jinja2 give Markup back.
Value safe_like(const Value& from, Value r) {
  if (from.kind == Kind::String && from.safe && r.kind == Kind::String) r.safe = true;
  return r;
}

} // namespace

// An absent or none argument gives the fallback. Floats truncate toward zero, so 2.9 gives 2 and
// -2.9 gives -2, and any other kind fails with the parameter's name in the message.
std::int64_t arg_int(const CallArgs& a, std::size_t pos, std::string_view name,
                     std::int64_t fallback) {
  const Value* v = a.get(pos, name);
  if (!v || v->is_none()) return fallback;
  if (v->kind == Kind::Int) return v->i;
  if (v->kind == Kind::Bool) return v->b;
  if (v->kind == Kind::Float) return static_cast<std::int64_t>(v->f);
  fail(ErrorKind::Type,
       "'" + std::string(name) + "' must be an integer, not " + std::string(type_name(*v)));
}

// ---- the filters -------------------------------------------------------------------------------

namespace {

Value filter_abs(Context&, const Value& v, CallArgs&) {
  if (v.kind == Kind::Int) {
    // INT64_MIN has no positive int64 counterpart, so its abs is refused instead of wrapping.
    if (v.i == INT64_MIN) fail(ErrorKind::Limit, "integer overflow");
    return Value::integer(v.i < 0 ? -v.i : v.i);
  }
  // abs(True) is the int 1, as in Python.
  if (v.kind == Kind::Bool) return Value::integer(v.b);
  if (v.kind == Kind::Float) return Value::number(std::fabs(v.f));
  fail(ErrorKind::Type, "bad operand type for abs(): '" + std::string(type_name(v)) + "'");
}

Value filter_attr(Context& ctx, const Value& v, CallArgs& a) {
  const Value* name = arg(a, 0, "name");
  // The attribute name is required and must be text.
  if (!name || name->kind != Kind::String) fail(ErrorKind::Type, "attr() needs a name");
  if (v.is_undefined()) undefined_error(v); // Jinja2 asks the undefined value, which raises
  // Attributes only: keys of a mapping are not attributes.
  if (v.kind == Kind::Object) return ctx.get_attr(v, name->s);
  // For a dict, a result counts only when it is an Object; any other result comes back as an
  // undefined value carrying the name.
  if (v.is_undefined() || v.is_dict()) {
    Value probe = v.is_dict() ? ctx.get_attr(v, name->s) : Value::undefined(name->s);
    return probe.kind == Kind::Object ? probe : Value::undefined(name->s);
  }
  return ctx.get_attr(v, name->s);
}

Value filter_batch(Context&, const Value& v, CallArgs& a) {
  // Jinja2 compares each batch's size with the count for equality, so a count with a fraction
  // never closes a batch: everything lands in one.
  const Value* count = arg(a, 0, "linecount");
  const bool fractional = count && count->kind == Kind::Float && count->f != std::trunc(count->f);
  // A whole float such as 3.0 reads as 3 through arg_int, and an absent count reads as 0, which
  // the next check refuses.
  std::int64_t n = fractional ? INT64_MAX : arg_int(a, 0, "linecount", 0);
  if (n <= 0) fail(ErrorKind::Runtime, "batch size must be positive");
  const Value* fill = arg(a, 1, "fill_with");
  std::vector<Value> out, cur;
  // Items are grouped into lists of n: with n = 2, the items 1 to 5 give [1, 2], [3, 4], [5].
  for (auto& x : items_of(v)) {
    cur.push_back(x);
    if (static_cast<std::int64_t>(cur.size()) == n) {
      out.push_back(Value::list(std::move(cur)));
      cur.clear();
    }
  }
  if (!cur.empty()) {
    // Jinja2 pads only a batch shorter than the count, and multiplying a list by a float raises
    // there; a fractional count with no fill just returns the single batch.
    if (fill && !fill->is_none() && fractional && static_cast<double>(cur.size()) < count->f)
      fail(ErrorKind::Type, "can't multiply sequence by non-int of type 'float'");
    // With a fill, the last batch is padded to n: [5] becomes [5, fill].
    if (fill && !fill->is_none() && !fractional)
      while (static_cast<std::int64_t>(cur.size()) < n)
        cur.push_back(*fill);
    out.push_back(Value::list(std::move(cur)));
  }
  return Value::generator(std::move(out));
}

Value filter_capitalize(Context&, const Value& v, CallArgs&) {
  // The result keeps the input's safe flag when both are text.
  return safe_like(v, Value::string(text::to_capitalized(str_of(v))));
}

Value filter_center(Context& ctx, const Value& v, CallArgs& a) {
  CallArgs m;
  // The width goes through arg_index, so a float width fails; the default is 80.
  m.args.push_back(Value::integer(arg_index(a, 0, "width", 80)));
  // Non-strings are stringified first, and the padding itself is done by the string method
  // "center" with the width as its only argument.
  return ctx.call_method(v.kind == Kind::String ? v : Value::string(str_of(v)), "center", m);
}

Value filter_length(Context&, const Value& v, CallArgs&) {
  // Also registered as "count"; both names go to this same function.
  return Value::integer(static_cast<std::int64_t>(jinja::length(v)));
}

Value filter_default(Context&, const Value& v, CallArgs& a) {
  const Value* d = arg(a, 0, "default_value");
  bool boolean = arg_bool(a, 1, "boolean", false);
  // A none value is kept unless boolean is true. For example, none|default("x") stays none, while
  // none|default("x", true) gives "x"; with no default given, the replacement is empty text.
  if (v.is_undefined() || (boolean && !truthy(v))) return d ? *d : Value::borrowed("");
  return v;
}

Value filter_dictsort(Context&, const Value& v, CallArgs& a) {
  bool cs = arg_bool(a, 0, "case_sensitive", false);
  std::string storage;
  std::string_view by = arg_str(a, 1, "by", "key", storage);
  bool reverse = arg_bool(a, 2, "reverse", false);
  // The by argument is checked before the value, so a bad by fails even when the value is not a
  // mapping.
  if (by != "key" && by != "value")
    fail(ErrorKind::Runtime, "You can only sort by either 'key' or 'value'");
  if (!v.is_dict()) fail(ErrorKind::Type, "dictsort needs a mapping");
  auto items = dict_items(v);
  // The sort is stable, and reverse flips the comparison, so entries with equal keys keep the
  // dict's order either way.
  std::stable_sort(items.begin(), items.end(), [&](const auto& x, const auto& y) {
    const Value& kx = by == "key" ? x.first : x.second;
    const Value& ky = by == "key" ? y.first : y.second;
    int c = compare(lower_key(kx, cs), lower_key(ky, cs));
    return reverse ? c > 0 : c < 0;
  });
  std::vector<Value> out;
  for (auto& [k, val] : items)
    out.push_back(Value::list({k, val}, true));
  return Value::list(std::move(out));
}

Value filter_escape(Context&, const Value& v, CallArgs&) {
  return markup_escape(v);
}

Value filter_forceescape(Context&, const Value& v, CallArgs&) {
  // Escapes even safe text, so "&amp;" becomes "&amp;amp;".
  Value r = Value::string(html_escape(str_of(v)));
  r.safe = true;
  return r;
}

Value filter_first(Context&, const Value& v, CallArgs&) {
  if (v.kind == Kind::Undefined) return Value::undefined("first");
  // The whole value is iterated just to take its first item; an empty value gives an undefined
  // value named "first".
  auto items = iterate(v);
  return items.empty() ? Value::undefined("first") : items.front();
}

Value filter_last(Context&, const Value& v, CallArgs&) {
  if (v.kind == Kind::Undefined) return Value::undefined("last");
  // Python's reversed() refuses generators, so the last item of a lazy value is an error rather
  // than a full iteration.
  if (v.is_generator()) fail(ErrorKind::Type, "'generator' object is not reversible");
  auto items = iterate(v);
  // For safe text, the last character comes back safe too.
  return items.empty() ? Value::undefined("last") : safe_like(v, items.back());
}

Value filter_float(Context&, const Value& v, CallArgs& a) {
  const Value* d = arg(a, 0, "default");
  // The default is 0.0 when none is given.
  return to_float(v, d ? *d : Value::number(0.0));
}

Value filter_int(Context&, const Value& v, CallArgs& a) {
  const Value* d = arg(a, 0, "default");
  // A base Python refuses fails the parse like a bad digit would: Jinja then tries float().
  std::int64_t base = arg_int(a, 1, "base", 10);
  return to_int(v, d ? *d : Value::integer(0), base);
}

Value filter_format(Context&, const Value& v, CallArgs& a) {
  // Jinja2's format takes either positional or keyword arguments, never both.
  if (!a.args.empty() && !a.kwargs.empty())
    fail(ErrorKind::Runtime, "can't handle positional and keyword arguments at the same time");
  // Safe text formats as Markup's `%` does, escaping what it takes in.
  const bool markup = v.kind == Kind::String && v.safe;
  std::string fmt = str_of(v);
  // Keyword arguments become a dict, which serves %(name)s placeholders.
  if (!a.kwargs.empty()) {
    Value d = Value::dict();
    for (auto& [k, x] : a.kwargs)
      d.dict_heap().set(Value::borrowed(k), x);
    return safe_like(v, Value::string(percent_format(fmt, d, markup)));
  }
  // Positional arguments are passed as a sequence, one item for each % placeholder.
  return safe_like(v, Value::string(percent_format(fmt, Value::list(a.args, true), markup)));
}

Value filter_groupby(Context& ctx, const Value& v, CallArgs& a) {
  const Value* attribute = arg(a, 0, "attribute");
  // The attribute may be given by position or as a keyword, but it must be given.
  if (!attribute) fail(ErrorKind::Type, "groupby() needs an attribute");
  const Value* dflt = arg(a, 1, "default");
  bool cs = arg_bool(a, 2, "case_sensitive", false);
  // A default replaces each undefined step of the path, so items that lack the attribute group
  // under the default.
  auto key_of = [&](const Value& x) { return attr_path(ctx, x, *attribute, dflt); };
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& x : items_of(v))
    keyed.emplace_back(key_of(x), x);
  // The sort is stable and compares lowered keys, so keys that differ only in case fall next to
  // each other, in input order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    return compare(lower_key(x.first, cs), lower_key(y.first, cs)) < 0;
  });
  std::vector<Value> groups;
  std::size_t k = 0;
  // Each run of equal lowered keys becomes one group. The grouper is the first member's original
  // key, so the input "b", "A", "a" gives a group "A" holding both A and a, and then a group "b".
  while (k < keyed.size()) {
    Value gk = lower_key(keyed[k].first, cs);
    std::vector<Value> members;
    Value grouper = keyed[k].first;
    while (k < keyed.size() && equals(lower_key(keyed[k].first, cs), gk))
      members.push_back(keyed[k++].second);
    // Printed and unpacked as a pair; `.grouper` and `.list` name its two items.
    static constexpr std::string_view FIELDS[] = {"grouper", "list"};
    Value group = Value::list({grouper, Value::list(std::move(members))}, true);
    // The names point into a static array, which outlives every group.
    group.list_heap().field_names = FIELDS;
    group.list_heap().field_count = 2;
    groups.push_back(std::move(group));
  }
  return Value::list(std::move(groups));
}

// indent and wordwrap work on the lines of text; Jinja2 calls str.splitlines on the value itself.
void need_lines(const Value& v) {
  if (v.kind != Kind::String)
    fail(ErrorKind::Type,
         "'" + std::string(type_name(v)) + "' object has no attribute 'splitlines'");
}

Value filter_indent(Context& ctx, const Value& v, CallArgs& a) {
  std::string ind;
  const Value* w = arg(a, 0, "width");
  if (w && w->kind == Kind::String)
    ind = std::string(w->s);
  else {
    // A text width is used verbatim as the prefix. Otherwise it must be an int or bool; a negative
    // count gives an empty prefix, and check_size bounds the prefix before it is allocated.
    std::int64_t n = arg_index(a, 0, "width", 4);
    ctx.check_size(static_cast<std::size_t>(std::max<std::int64_t>(0, n)));
    ind.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, n)), ' ');
  }
  bool first = arg_bool(a, 1, "first", false);
  bool blank = arg_bool(a, 2, "blank", false);
  // Raised before the type check, so undefined input reports as undefined rather than as a type
  // error.
  if (v.is_undefined()) undefined_error(v); // Jinja appends to the value
  need_lines(v);
  // As Jinja2 does it: a newline appended so that a trailing one keeps its line, Python's line
  // boundaries, every later line indented (blank ones only with `blank`), the first with `first`.
  std::string s = str_of(v);
  // Tracing "a\nb": the text becomes "a\nb\n", its lines are "a" and "b", and the result is "a\n
  // b". For "a\n", the lines are "a" and "", and the empty line gets no indent without blank, so
  // the trailing newline survives.
  s += '\n';
  const std::vector<std::string_view> lines = py_splitlines(s, false);
  std::string out;
  // With first, the first line is indented even when it is blank.
  if (first) out += ind;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) {
      out += '\n';
      if (blank || !lines[k].empty()) out += ind;
    }
    out += lines[k];
    ctx.check_size(out.size());
  }
  Value r = Value::string(std::move(out));
  // The result keeps the input's safe flag, and the prefix is added unescaped.
  r.safe = v.safe;
  return r;
}

Value filter_items(Context&, const Value& v, CallArgs&) {
  // An undefined value gives no pairs, while any other non-mapping fails.
  if (v.is_undefined()) return Value::generator({});
  if (!v.is_dict()) fail(ErrorKind::Type, "Can only get item pairs from a mapping.");
  std::vector<Value> out;
  for (auto& [k, x] : dict_items(v))
    out.push_back(Value::list({k, x}, true));
  return Value::generator(std::move(out));
}

Value filter_join(Context& ctx, const Value& v, CallArgs& a) {
  std::string storage;
  // The separator's parameter is named "d" and defaults to empty text; a separator that is not
  // text is stringified.
  std::string_view sep = arg_str(a, 0, "d", "", storage);
  std::string sep_copy(sep);
  const Value* attribute = arg(a, 1, "attribute");
  // Plain text, whatever the items: without autoescaping, Jinja2 joins with str.join.
  std::string out;
  bool first = true;
  for (auto& x : items_of(v)) {
    if (!first) out += sep_copy;
    first = false;
    // Each item is replaced by its attribute before it is stringified, when an attribute is given.
    Value item = attribute && !attribute->is_none() ? attr_path(ctx, x, *attribute) : x;
    append_str(out, item);
    // check_size runs after each item, so a large join is stopped while it grows rather than at
    // the end.
    ctx.check_size(out.size());
  }
  return Value::string(std::move(out));
}

Value filter_list(Context& ctx, const Value& v, CallArgs&) {
  // An undefined value gives an empty list.
  if (v.is_undefined()) return Value::list({});
  // A value per character: bound the list's memory before building it.
  if (v.is_string()) ctx.check_size(text::count_scalars(v.s) * sizeof(Value));
  return Value::list(iterate(v));
}

Value filter_lower(Context&, const Value& v, CallArgs&) {
  return safe_like(v, Value::string(text::to_lower(str_of(v))));
}

Value filter_upper(Context&, const Value& v, CallArgs&) {
  return safe_like(v, Value::string(text::to_upper(str_of(v))));
}

Value filter_map(Context& ctx, const Value& v, CallArgs& a) {
  std::vector<Value> out;
  // A falsy input gives an empty generator before any argument is read.
  if (!truthy(v)) return Value::generator({});
  const Value* attribute = nullptr;
  const Value* dflt = nullptr;
  for (auto& [k, x] : a.kwargs) {
    if (k == "attribute")
      attribute = &x;
    else if (k == "default")
      dflt = &x;
  }
  // A keyword attribute switches to lookup mode, where the positional arguments are ignored.
  if (attribute) {
    for (auto& x : items_of(v))
      out.push_back(attr_path(ctx, x, *attribute, dflt));
    return Value::generator(std::move(out));
  }
  // Otherwise the first positional argument names a filter, and the remaining positional and all
  // keyword arguments go to it: map("round", 2) calls round(x, 2) on each item.
  if (a.args.empty() || a.args[0].kind != Kind::String)
    fail(ErrorKind::Type, "map requires a filter argument");
  std::string_view name = a.args[0].s;
  CallArgs rest;
  rest.args.assign(a.args.begin() + 1, a.args.end());
  rest.kwargs = a.kwargs;
  for (auto& x : items_of(v)) {
    // The named filter may change its CallArgs, so each item gets a fresh copy.
    CallArgs copy = rest;
    out.push_back(ctx.filter(name, x, copy));
  }
  return Value::generator(std::move(out));
}

Value filter_max(Context& ctx, const Value& v, CallArgs& a) {
  return min_max(ctx, v, a, true);
}

Value filter_min(Context& ctx, const Value& v, CallArgs& a) {
  return min_max(ctx, v, a, false);
}

Value filter_select(Context& ctx, const Value& v, CallArgs& a) {
  return select_common(ctx, v, a, true, false);
}

Value filter_reject(Context& ctx, const Value& v, CallArgs& a) {
  return select_common(ctx, v, a, false, false);
}

// Like select, but the first positional argument is the attribute whose value is tested.
Value filter_selectattr(Context& ctx, const Value& v, CallArgs& a) {
  return select_common(ctx, v, a, true, true);
}

Value filter_rejectattr(Context& ctx, const Value& v, CallArgs& a) {
  return select_common(ctx, v, a, false, true);
}

Value filter_replace(Context& ctx, const Value& v, CallArgs& a) {
  std::string s1, s2;
  std::string_view old = arg_str(a, 0, "old", "", s1);
  std::string_view repl = arg_str(a, 1, "new", "", s2);
  // The default count of -1 replaces every occurrence, as in Python's str.replace.
  std::int64_t count = arg_int(a, 2, "count", -1);
  std::string r = py_replace(str_of(v), old, repl, count);
  // The size limit is checked once the replaced text is complete.
  ctx.check_size(r.size());
  return Value::string(std::move(r));
}

Value filter_reverse(Context&, const Value& v, CallArgs&) {
  if (v.kind == Kind::String) {
    std::string out;
    // Iterating text yields one string per character, so a multi-byte character is reversed as a
    // whole, never split into bytes.
    auto chars = iterate(v);
    for (auto it = chars.rbegin(); it != chars.rend(); ++it)
      out += it->s;
    return safe_like(v, Value::string(std::move(out)));
  }
  auto items = items_of(v);
  std::reverse(items.begin(), items.end());
  // A lazy value cannot be reversed in place, so Jinja2 makes a list of it.
  if (v.is_generator()) return Value::list(std::move(items));
  return Value::generator(std::move(items));
}

Value filter_round(Context&, const Value& v, CallArgs& a) {
  std::string storage;
  std::string_view method = arg_str(a, 1, "method", "common", storage);
  // The method is checked before the value, so a bad method fails for any input.
  if (method != "common" && method != "ceil" && method != "floor")
    fail(ErrorKind::Runtime, "method must be 'common', 'ceil' or 'floor'");
  if (!v.is_number())
    fail(ErrorKind::Type, "type " + std::string(type_name(v)) + " doesn't define __round__ method");
  // round(x, None) is round(x): an int, halves to even.
  if (const Value* p = arg(a, 0, "precision"); p && p->is_none() && method == "common") {
    // Ints and bools come back as ints unchanged.
    if (v.kind != Kind::Float) return Value::integer(v.kind == Kind::Int ? v.i : v.b);
    const double r = round_half_even(v.f, 0);
    // Only finite values reach float_to_int, which still refuses magnitudes past 64 bits.
    if (std::isnan(r)) fail(ErrorKind::Runtime, "cannot convert float NaN to integer");
    if (std::isinf(r)) fail(ErrorKind::Runtime, "cannot convert float infinity to integer");
    return float_to_int(r, Value::none());
  }
  if (method != "common") {
    // math.floor / math.ceil of value * 10 ** precision, over 10 ** precision: any real precision
    // will do there, and the integer they make cannot be infinite or NaN.
    const Value* given = arg(a, 0, "precision");
    // Here a float precision is used as it is; a none precision fails in arg_index, since 10 **
    // None has no meaning.
    const double exponent = given && given->kind == Kind::Float
                                ? given->f
                                : static_cast<double>(arg_index(a, 0, "precision", 0));
    const double x =
        v.kind == Kind::Float ? v.f : static_cast<double>(v.kind == Kind::Int ? v.i : v.b);
    const double p = std::pow(10.0, exponent);
    const double scaled = x * p;
    if (std::isnan(scaled)) fail(ErrorKind::Runtime, "cannot convert float NaN to integer");
    if (std::isinf(scaled)) fail(ErrorKind::Runtime, "cannot convert float infinity to integer");
    // For example, 2.345 with precision 1 and "floor" scales to 23.45, floors to 23, and gives
    // 2.3; the result is always a float.
    return Value::number((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / p);
  }
  // Common rounding needs an int or bool precision; a float precision fails here.
  std::int64_t precision = arg_index(a, 0, "precision", 0);
  if (v.kind != Kind::Float) {
    // Ints with a non-negative precision are unchanged; a negative one rounds half to even, so
    // 1250 at -2 gives 1200 and 1350 gives 1400.
    if (precision >= 0) return Value::integer(v.kind == Kind::Int ? v.i : v.b);
    return Value::integer(static_cast<std::int64_t>(
        round_half_even(static_cast<double>(v.kind == Kind::Int ? v.i : v.b), precision)));
  }
  return Value::number(round_half_even(v.f, precision));
}

Value filter_safe(Context&, const Value& v, CallArgs&) {
  // Non-strings are stringified, and the text is marked safe without any escaping.
  Value r = v.kind == Kind::String ? v : Value::string(str_of(v));
  r.safe = true;
  return r;
}

Value filter_slice(Context& ctx, const Value& v, CallArgs& a) {
  std::int64_t slices = arg_index(a, 0, "slices", 0);
  if (slices <= 0) fail(ErrorKind::Runtime, "slices must be positive");
  // Bounds the memory of the outer list before building the slices.
  ctx.check_size(static_cast<std::size_t>(slices) * sizeof(Value));
  const Value* fill = arg(a, 1, "fill_with");
  auto seq = items_of(v);
  std::size_t length = seq.size();
  // The items are spread as evenly as possible, with the first extra slices one item longer. For 7
  // items in 3 slices, per is 2 and extra is 1, so the ranges are [0, 3), [3, 5) and [5, 7).
  std::size_t per = length / static_cast<std::size_t>(slices);
  std::size_t extra = length % static_cast<std::size_t>(slices);
  std::size_t offset = 0;
  std::vector<Value> out;
  for (std::size_t k = 0; k < static_cast<std::size_t>(slices); ++k) {
    std::size_t start = offset + k * per;
    if (k < extra) ++offset;
    std::size_t end = offset + (k + 1) * per;
    // The bounds are clamped to the length, which keeps both iterators inside seq.
    std::vector<Value> part(seq.begin() + static_cast<std::ptrdiff_t>(std::min(start, length)),
                            seq.begin() + static_cast<std::ptrdiff_t>(std::min(end, length)));
    // A fill pads only the shorter slices, so with a fill the 7 items above give three slices of
    // 3.
    if (fill && !fill->is_none() && k >= extra) part.push_back(*fill);
    out.push_back(Value::list(std::move(part)));
  }
  return Value::generator(std::move(out));
}

Value filter_sort(Context& ctx, const Value& v, CallArgs& a) {
  // The arguments are read as reverse, case_sensitive, then attribute; reverse must be an int or
  // bool, as sorted() requires.
  bool reverse = arg_sort_flag(a, 0, "reverse");
  bool cs = arg_bool(a, 1, "case_sensitive", false);
  const Value* attribute = arg(a, 2, "attribute");
  return Value::list(sorted(ctx, items_of(v), reverse, cs, attribute));
}

Value filter_string(Context&, const Value& v, CallArgs&) {
  // Text is returned as it is, keeping its safe flag.
  if (v.kind == Kind::String) return v;
  return Value::string(str_of(v));
}

Value filter_sum(Context& ctx, const Value& v, CallArgs& a) {
  const Value* attribute = arg(a, 0, "attribute");
  const Value* start = arg(a, 1, "start");
  // The sum starts from 0 unless start is given.
  Value total = start ? *start : Value::integer(0);
  for (auto& x : items_of(v))
    total = binary_op(ctx, BinOp::Add, total,
                      attribute && !attribute->is_none() ? attr_path(ctx, x, *attribute) : x);
  return total;
}

Value filter_title(Context&, const Value& v, CallArgs&) {
  // Words start after "-", whitespace and opening brackets; each word is capitalised.
  std::string s = str_of(v);
  std::string_view sv = s;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, word = std::string_view::npos;
  auto end_word = [&](std::size_t end) {
    if (word == std::string_view::npos) return;
    // The first character is taken as one valid UTF-8 sequence, or as a single byte when the bytes
    // there are invalid.
    std::size_t first = text::valid_sequence_length(sv, word);
    if (!first) first = 1;
    out += text::to_upper(sv.substr(word, first));
    // The rest of the word is lowered as a string of its own, as the final sigma sees it.
    out += text::to_lower(sv.substr(word + first, end - word - first));
    word = std::string_view::npos;
  };
  // Each character is decoded to test whether it separates words; an invalid byte decodes as
  // U+FFFD, which is not a separator, so it joins the word around it.
  while (i < s.size()) {
    std::size_t len = text::valid_sequence_length(s, i);
    char32_t cp = 0xFFFD;
    if (len)
      cp = text::decode_at(s, i, len);
    else
      len = 1;
    // For example, "hello-WORLD (x)" gives "Hello-World (X)".
    bool sep = cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || py_isspace(cp);
    if (sep) {
      end_word(i);
      // Separators are copied unchanged.
      out.append(sv.substr(i, len));
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  // The last word, if any, ends at the end of the text.
  end_word(s.size());
  return Value::string(std::move(out));
}

Value filter_trim(Context&, const Value& v, CallArgs& a) {
  const Value* chars = arg(a, 0, "chars");
  std::optional<std::string_view> set;
  std::string storage;
  // With no chars, or chars set to none, whitespace is stripped; chars of any other non-text kind
  // fail, as str.strip does.
  if (chars && !chars->is_none()) {
    if (chars->kind != Kind::String) fail(ErrorKind::Type, "strip arg must be None or str");
    storage = str_of(*chars);
    set = storage;
  }
  if (v.kind == Kind::String) {
    // The stripped text is a part of the input's: borrow it (keeping its owner alive) instead
    // of copying it twice.
    Value r = Value::borrowed(py_strip(v.s, set, StripSide::Both));
    r.heap = v.heap;
    return safe_like(v, r);
  }
  // A non-string is stringified, then stripped, then copied.
  return Value::string(std::string(py_strip(str_of(v), set, StripSide::Both)));
}

Value filter_truncate(Context&, const Value& v, CallArgs& a) {
  // Jinja2 checks its arguments first, then measures the value with len(): an undefined value is
  // empty, a container is returned as it is while short enough, anything else has no length.
  const Value* length = arg(a, 0, "length");
  // A length that is not a number fails the way Jinja2's >= comparison would.
  if (length && length->kind != Kind::Int && length->kind != Kind::Bool &&
      length->kind != Kind::Float)
    fail(ErrorKind::Type, "'>=' not supported between instances of '" +
                              std::string(type_name(*length)) + "' and 'int'");
  // A float length is kept exact for the comparisons; otherwise arg_int gives the length, with
  // none or absence reading as 255.
  const double limit = length && length->kind == Kind::Float
                           ? length->f
                           : static_cast<double>(arg_int(a, 0, "length", 255));
  bool killwords = arg_bool(a, 1, "killwords", false);
  std::string storage;
  std::string end(arg_str(a, 2, "end", "...", storage));
  std::int64_t leeway = arg_int(a, 3, "leeway", 5);
  // The end's length is counted in code points, not bytes.
  std::int64_t endlen = static_cast<std::int64_t>(text::count_scalars(end));
  // A length shorter than the end fails: length 2 with "..." raises.
  if (limit < static_cast<double>(endlen))
    fail(ErrorKind::Runtime, "expected length >= " + std::to_string(endlen));
  if (leeway < 0) fail(ErrorKind::Runtime, "expected leeway >= 0");
  if (v.is_undefined()) return v;
  // Lists and dicts come back unchanged while short enough; a longer one fails at Jinja2's rsplit
  // call, and any other kind has no length.
  if (v.kind != Kind::String) {
    if (!v.is_list() && !v.is_dict())
      fail(ErrorKind::Type, "object of type '" + std::string(type_name(v)) + "' has no len()");
    if (static_cast<double>(jinja::length(v)) <= limit + static_cast<double>(leeway)) return v;
    fail(ErrorKind::Type, "'" + std::string(type_name(v)) + "' object has no attribute 'rsplit'");
  }
  std::int64_t n = static_cast<std::int64_t>(text::count_scalars(v.s));
  // Text within length plus leeway is unchanged: "hello world" has 11 characters, which does not
  // exceed 8 plus the default leeway of 5.
  if (static_cast<double>(n) <= limit + static_cast<double>(leeway)) return v;
  // Safe text is cut as Markup, whose `+` escapes the end it is given.
  if (v.safe) end = html_escape(end);
  std::string s(v.s);
  // A float length fails only now, once the text really has to be cut.
  if (length && length->kind == Kind::Float)
    fail(ErrorKind::Type, "slice indices must be integers or None or have an __index__ method");
  const std::int64_t len = static_cast<std::int64_t>(limit);
  // Keeps length minus the end's length in code points, with byte_offset turning that count into a
  // byte index.
  std::string cut = s.substr(0, byte_offset(s, len - endlen));
  if (killwords) return safe_like(v, Value::string(cut + end));
  // Without killwords, the partial last word is dropped: "The quick brown fox" at length 12 with
  // leeway 0 keeps "The quick", cuts at its last space, and gives "The...".
  std::size_t sp = cut.rfind(' ');
  if (sp != std::string::npos) cut.resize(sp);
  return safe_like(v, Value::string(cut + end));
}

Value filter_unique(Context& ctx, const Value& v, CallArgs& a) {
  bool cs = arg_bool(a, 0, "case_sensitive", false);
  const Value* attribute = arg(a, 1, "attribute");
  std::vector<Value> out, seen;
  for (auto& x : items_of(v)) {
    // Items are compared by their lowered key unless case_sensitive, and the first of each group
    // is kept: "A", "a", "b" gives "A", "b".
    Value k = lower_key(attribute && !attribute->is_none() ? attr_path(ctx, x, *attribute) : x, cs);
    require_hashable(k); // Jinja2 keeps the keys it has seen in a set
    bool dup = false;
    // seen is scanned linearly with equals, so each item costs a pass over the distinct keys seen
    // before it.
    for (auto& s : seen)
      if (equals(s, k)) {
        dup = true;
        break;
      }
    if (dup) continue;
    seen.push_back(k);
    out.push_back(x);
  }
  return Value::generator(std::move(out));
}

Value filter_wordcount(Context&, const Value& v, CallArgs&) {
  std::string s = str_of(v);
  std::int64_t n = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = text::valid_sequence_length(s, i);
    if (!len) len = 1;
    std::size_t l2 = len;
    char32_t cp = text::valid_sequence_length(s, i) ? text::decode_at(s, i, l2) : 0xFFFD;
    // Runs of word characters are counted: "it's a-b" has the words it, s, a and b, so the count
    // is 4.
    bool word = cp == '_' || py_isalnum(cp); // Python's \w
    if (word && !in_word) ++n;
    in_word = word;
    i += len;
  }
  return Value::integer(n);
}

Value filter_pprint(Context& ctx, const Value& v, CallArgs&) {
  std::string r = pformat(v);
  // Limits the size of the pretty-printed text.
  ctx.check_size(r.size());
  return Value::string(std::move(r));
}

Value filter_xmlattr(Context&, const Value& v, CallArgs& a) {
  bool autospace = arg_bool(a, 0, "autospace", true);
  if (!v.is_dict())
    fail(ErrorKind::Type, "'" + std::string(type_name(v)) + "' object has no attribute 'items'");
  std::string out;
  for (auto& [k, x] : dict_items(v)) {
    // None and undefined values leave their attribute out altogether.
    if (x.is_none() || x.is_undefined()) continue;
    // Keys must be text; any other kind fails as Jinja2's regex check would.
    if (k.kind != Kind::String)
      fail(ErrorKind::Type,
           "expected string or bytes-like object, got '" + std::string(type_name(k)) + "'");
    // Names that would end the attribute or the tag are refused, not escaped.
    if (k.s.find_first_of(" \t\n\r\f\v/>=") != std::string_view::npos) {
      std::string name;
      append_repr(name, k);
      fail(ErrorKind::Runtime, "Invalid character in attribute name: " + name);
    }
    // Every attribute gets a leading space, except the first when autospace is off. For example,
    // {"class": "a b", "id": none} gives ` class="a b"`.
    if (!out.empty() || autospace) out += ' ';
    // Safe keys and safe text values are written unescaped; all other values are stringified and
    // escaped.
    out += k.safe ? std::string(k.s) : html_escape(k.s);
    out += "=\"";
    out += x.kind == Kind::String && x.safe ? std::string(x.s) : html_escape(str_of(x));
    out += '"';
  }
  return Value::string(std::move(out));
}

Value filter_wordwrap(Context& ctx, const Value& v, CallArgs& a) {
  if (v.is_undefined()) undefined_error(v);
  need_lines(v);
  // Text without lines is never wrapped, so Jinja2 never looks at the width.
  if (v.s.empty()) return Value::string("");
  const Value* width_arg = arg(a, 0, "width");
  // An explicit none width fails as Python's comparison would.
  if (width_arg && width_arg->is_none())
    fail(ErrorKind::Type, "'<=' not supported between instances of 'NoneType' and 'int'");
  // A float width is kept exact; otherwise arg_int gives the width, with 79 when it is absent.
  const double width = width_arg && width_arg->kind == Kind::Float
                           ? width_arg->f
                           : static_cast<double>(arg_int(a, 0, "width", 79));
  bool break_long_words = arg_bool(a, 1, "break_long_words", true);
  const Value* wrap = arg(a, 2, "wrapstring");
  std::string storage;
  std::string wrapstring =
      wrap && !wrap->is_none() ? std::string(arg_str(a, 2, "wrapstring", "\n", storage)) : "\n";
  bool break_on_hyphens = arg_bool(a, 3, "break_on_hyphens", true);
  // Checked only after every argument has been read; only a given width can get here, since the
  // default is positive.
  if (width <= 0) {
    std::string shown;
    append_repr(shown, *width_arg);
    fail(ErrorKind::Runtime, "invalid width " + shown + " (must be > 0)");
  }
  std::string s = str_of(v);
  std::string out;
  // Each line of the text is a paragraph wrapped on its own.
  std::vector<std::string_view> lines = py_splitlines(s, false);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // The wrapstring joins both paragraphs and the pieces of each wrapped paragraph.
    if (k) out += wrapstring;
    auto wrapped = wrap_line(lines[k], width, break_long_words, break_on_hyphens);
    for (std::size_t m = 0; m < wrapped.size(); ++m) {
      if (m) out += wrapstring;
      out += wrapped[m];
    }
    // The size limit is checked after each paragraph.
    ctx.check_size(out.size());
  }
  return Value::string(std::move(out));
}

Value filter_urlencode(Context&, const Value& v, CallArgs&) {
  // Text and non-iterables are quoted as one whole value; the second url_quote argument differs
  // between this form and the key=value form below.
  if (v.kind == Kind::String || !is_iterable(v)) return Value::string(url_quote(str_of(v), false));
  std::vector<std::pair<Value, Value>> pairs;
  if (v.is_dict())
    pairs = dict_items(v);
  else
    for (auto& item : iterate(v)) {
      // Each item of a non-dict iterable must unpack into exactly two values, with Python's
      // unpacking errors otherwise.
      auto kv = iterate(item);
      if (kv.size() != 2)
        fail(ErrorKind::Runtime, kv.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                     std::to_string(kv.size()) + ")"
                                               : "too many values to unpack (expected 2)");
      pairs.emplace_back(kv[0], kv[1]);
    }
  std::string out;
  for (auto& [k, x] : pairs) {
    // The pairs are joined as key=value with '&', in iteration order; for example, {"a": 1, "b":
    // 2} gives "a=1&b=2".
    if (!out.empty()) out += '&';
    out += url_quote(str_of(k), true);
    out += '=';
    out += url_quote(str_of(x), true);
  }
  return Value::string(std::move(out));
}

Value filter_striptags(Context&, const Value& v, CallArgs&) {
  return Value::string(strip_tags(str_of(v)));
}

// Python's float() of a value, with its errors.
double float_value(const Value& v) {
  // Unlike to_float, there is no default here: text that does not parse, undefined values and
  // other kinds all raise.
  switch (v.kind) {
  case Kind::Int:
    return static_cast<double>(v.i);
  case Kind::Bool:
    return v.b ? 1.0 : 0.0;
  case Kind::Float:
    return v.f;
  case Kind::String: {
    double f;
    if (parse_float(v.s, f)) return f;
    std::string text;
    append_repr(text, v);
    fail(ErrorKind::Runtime, "could not convert string to float: " + text);
  }
  case Kind::Undefined:
    undefined_error(v);
  default:
    fail(ErrorKind::Type, "float() argument must be a string or a real number, not '" +
                              std::string(type_name(v)) + "'");
  }
}

Value filter_filesizeformat(Context&, const Value& v, CallArgs& a) {
  double bytes = float_value(v);
  bool binary = arg_bool(a, 0, "binary", false);
  double base = binary ? 1024 : 1000;
  static constexpr std::string_view BINARY[] = {"KiB", "MiB", "GiB", "TiB",
                                                "PiB", "EiB", "ZiB", "YiB"};
  static constexpr std::string_view DECIMAL[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  // Exactly one gives the singular form.
  if (bytes == 1) return Value::borrowed("1 Byte");
  // Sizes below one unit, negatives included, print as a whole count: 999 gives "999 Bytes" and -5
  // gives "-5 Bytes"; -infinity gets an undefined value back from float_to_int and fails.
  if (bytes < base) {
    Value n = float_to_int(bytes, Value::undefined());
    if (n.is_undefined())
      fail(ErrorKind::Runtime,
           "cannot convert float " + to_str(Value::number(bytes)) + " to integer");
    return Value::string(to_str(n) + " Bytes");
  }
  double unit = base;
  std::size_t k = 0;
  // Picks the smallest k with bytes below base^(k+2), then shows bytes divided by base^(k+1): 1500
  // decimal stops at k = 0 and shows 1.5, giving "1.5 kB".
  for (; k < 8; ++k) {
    unit = std::pow(base, static_cast<double>(k + 2));
    if (bytes < unit) break;
  }
  // Sizes past the largest unit stay in it: the loop leaves unit at base^9, so 10^27 decimal shows
  // "1000.0 YB". NaN fails every comparison and gives "nan YB".
  if (k == 8) k = 7;
  // 400 bytes hold "%.1f" of any finite double, whose integer part has at most 309 digits.
  char buf[400];
  double shown = base * bytes / unit;
  if (std::isnan(shown) || std::isinf(shown))
    std::snprintf(buf, sizeof buf, "%s", std::isnan(shown) ? "nan" : "inf");
  else
    std::snprintf(buf, sizeof buf, "%.1f", shown);
  return Value::string(std::string(buf) + " " + std::string((binary ? BINARY : DECIMAL)[k]));
}

Value filter_urlize(Context& ctx, const Value& v, CallArgs& a) {
  UrlizeOptions o;
  // Without a limit, or with a none limit, URLs are not trimmed.
  if (const Value* limit = arg(a, 0, "trim_url_limit"); limit && !limit->is_none())
    o.trim_limit = arg_int(a, 0, "trim_url_limit", 0);
  bool nofollow = arg_bool(a, 1, "nofollow", false);
  std::string target_storage, rel_storage;
  if (const Value* t = arg(a, 2, "target"); t && !t->is_none())
    o.target = html_escape(arg_str(a, 2, "target", "", target_storage));
  // The rel words given, "nofollow" if asked, and always "noopener": sorted, each once.
  std::vector<std::string_view> rel;
  if (const Value* r = arg(a, 3, "rel"); r && !r->is_none())
    rel = py_split(arg_str(a, 3, "rel", "", rel_storage), std::nullopt, -1);
  if (nofollow) rel.push_back("nofollow");
  rel.push_back("noopener");
  // Sorting and then unique removes duplicates: rel="noopener external" with nofollow gives
  // "external nofollow noopener".
  std::sort(rel.begin(), rel.end());
  rel.erase(std::unique(rel.begin(), rel.end()), rel.end());
  for (std::string_view r : rel) {
    if (!o.rel.empty()) o.rel += ' ';
    o.rel += r;
  }
  // The whole rel text is escaped once, after joining.
  o.rel = html_escape(o.rel);
  if (const Value* schemes = arg(a, 4, "extra_schemes"); schemes && !schemes->is_none()) {
    // Each extra scheme is stringified and checked; the first invalid one fails with its repr.
    for (const Value& scheme : iterate(*schemes)) {
      std::string text = str_of(scheme);
      if (!is_uri_scheme_prefix(text)) {
        std::string shown;
        append_repr(shown, scheme);
        fail(ErrorKind::Runtime, shown + " is not a valid URI scheme prefix.");
      }
      o.extra_schemes.push_back(std::move(text));
    }
  }
  // Safe text is used as it is, while anything else is escaped first, so urlize always scans
  // escaped text.
  std::string text = v.kind == Kind::String && v.safe ? std::string(v.s) : html_escape(str_of(v));
  std::string out = urlize(text, o);
  ctx.check_size(out.size());
  return Value::string(std::move(out));
}

Value filter_random(Context& ctx, const Value& v, CallArgs&) {
  // Dicts, generators and non-iterables are refused; text is allowed and yields one character.
  if (v.is_dict() || (v.kind == Kind::List && v.is_generator()) || !is_iterable(v))
    fail(ErrorKind::Type, "random needs a sequence, not '" + std::string(type_name(v)) + "'");
  std::vector<Value> items = iterate(v);
  // An empty sequence gives an undefined value, not an error.
  if (items.empty()) return Value::undefined("No random item, sequence was empty.");
  // The index comes from the context's random source, and a character taken from safe text stays
  // safe.
  return safe_like(v, items[ctx.random_below(items.size())]);
}

} // namespace

// ---- registration ------------------------------------------------------------------------------

// Every built-in filter by name; an alias is a second entry for the same function.
constexpr NamedFunction<FilterFunction> BUILTIN_FILTERS[] = {
    {"abs", filter_abs},
    {"attr", filter_attr},
    {"batch", filter_batch},
    {"capitalize", filter_capitalize},
    {"center", filter_center},
    {"length", filter_length},
    {"count", filter_length},
    {"default", filter_default},
    {"d", filter_default},
    {"dictsort", filter_dictsort},
    {"escape", filter_escape},
    {"e", filter_escape},
    {"forceescape", filter_forceescape},
    {"first", filter_first},
    {"last", filter_last},
    {"float", filter_float},
    {"int", filter_int},
    {"format", filter_format},
    {"groupby", filter_groupby},
    {"indent", filter_indent},
    {"items", filter_items},
    {"join", filter_join},
    {"list", filter_list},
    {"lower", filter_lower},
    {"upper", filter_upper},
    {"map", filter_map},
    {"max", filter_max},
    {"min", filter_min},
    {"select", filter_select},
    {"reject", filter_reject},
    {"selectattr", filter_selectattr},
    {"rejectattr", filter_rejectattr},
    {"replace", filter_replace},
    {"reverse", filter_reverse},
    {"round", filter_round},
    {"safe", filter_safe},
    {"slice", filter_slice},
    {"sort", filter_sort},
    {"string", filter_string},
    {"sum", filter_sum},
    {"title", filter_title},
    {"trim", filter_trim},
    {"truncate", filter_truncate},
    {"unique", filter_unique},
    {"wordcount", filter_wordcount},
    {"pprint", filter_pprint},
    {"xmlattr", filter_xmlattr},
    {"wordwrap", filter_wordwrap},
    {"urlencode", filter_urlencode},
    {"striptags", filter_striptags},
    {"filesizeformat", filter_filesizeformat},
    {"urlize", filter_urlize},
    {"random", filter_random},
};

// Filters that have a signature are wrapped so their arguments are checked before each call;
// filters without one are registered as they are.
void register_builtin_filters(Environment& env) {
  for (const auto& f : BUILTIN_FILTERS) {
    const Signature* signature = filter_signature(f.name);
    if (signature == nullptr) {
      env.add_filter(std::string(f.name), f.fn);
      continue;
    }
    env.add_filter(std::string(f.name),
                   [fn = f.fn, signature](Context& ctx, const Value& v, CallArgs& args) {
                     check_arguments("filter", *signature, args);
                     return fn(ctx, v, args);
                   });
  }
}

} // namespace quenlo::jinja
