// The standard filters, one function each, and the table that names them. Each takes the input
// value and its evaluated arguments; argument counts are checked from the table before the call,
// and inputs of the wrong kind are converted as the reference converts them.
#include "liquid/filters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "liquid/ascii.h"
#include "liquid/codecs.h"
#include "liquid/dates.h"
#include "liquid/decimal.h"
#include "text/case_map.h"
#include "text/utf8.h"

namespace quenlo::liquid {

namespace {

using K = Value::Kind;
using Args = std::span<const Value>;

[[noreturn]] void fail(std::string_view name, const std::string& msg) {
  throw RenderError(std::string(name) + ": " + msg);
}

Value arg(Args args, std::size_t i) {
  return i < args.size() ? args[i] : Value();
}

[[noreturn]] void beyond_64_bits(std::string_view name) {
  fail(name, "integer overflow: the result is beyond 64 bits");
}

// Numbers from strings, as the reference reads them: "-12.5" (digits on both sides of one
// point, after stripping) is a decimal; anything else is its leading integer, as Ruby's to_i
// reads it (whitespace, a sign, digits with single underscores between them), and 0 without one.
Value parse_number(std::string_view s) {
  std::string_view t = strip_right(strip_left(s));
  {
    std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0, int_digits = 0, frac_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i, ++int_digits;
    if (int_digits && i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i, ++frac_digits;
      if (frac_digits && i == t.size())
        return Value::number(std::strtod(std::string(t).c_str(), nullptr));
    }
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  std::int64_t v = 0;
  bool any = false;
  while (i < t.size()) {
    if (t[i] == '_' && any && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      ++i;
      continue;
    }
    if (t[i] < '0' || t[i] > '9') break;
    int d = t[i++] - '0';
    any = true;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -d : d, &v))
      throw RenderError("integer '" + std::string(t) + "' is beyond 64 bits");
  }
  return Value::integer(v);
}

Value to_number(const Value& v) {
  switch (v.kind()) {
  case K::Int:
  case K::Float:
    return v;
  case K::String:
    return parse_number(v.str());
  case K::BigInt:
    throw RenderError("integer " + std::string(v.digits()) + " is beyond 64 bits");
  default:
    return Value::integer(0);
  }
}

double as_double(const Value& v) {
  return v.kind() == K::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

std::int64_t to_int_arg(std::string_view name, const Value& v, const char* what) {
  switch (v.kind()) {
  case K::Int:
    return v.as_int();
  case K::String: {
    std::string_view s = strip_right(strip_left(v.str()));
    std::int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return i;
    break;
  }
  default:
    break;
  }
  fail(name, std::string(what) + " must be an integer");
}

// Text of a filter's input or argument. Lists become their inspect form ("[1, "a"]"), as in the
// reference; printing a list in an output tag concatenates it instead.
std::string str(const Value& v) {
  if (v.kind() != K::Array) return v.to_string();
  std::string out;
  v.inspect(out);
  return out;
}

// Flattens nested lists into `out`; anything else is one item.
void flatten_into(const Value& v, Array& out, std::size_t depth = 0) {
  if (depth > 256) throw RenderError("lists nested too deeply");
  if (v.is_list()) {
    for (std::size_t i = 0, n = v.list_size(); i < n; ++i)
      flatten_into(v.list_at(i), out, depth + 1);
  } else {
    out.push_back(v);
  }
}

// Lists a filter builds are held to the output limit, counting each item as the memory it takes.
void check_items(Context& ctx, std::size_t n) {
  if (n > ctx.limits.max_output_bytes / sizeof(Value))
    throw RenderError("list too large: " + std::to_string(n) + " items");
}

// The items a list filter works on. Copying a list counts the memory of its items as work.
Array items_of(Context& ctx, const Value& v) {
  if (v.is_list()) {
    check_items(ctx, v.list_size());
    ctx.count_work(v.list_size() * sizeof(Value));
    return v.to_array();
  }
  if (v.is_nil()) return {};
  return {v};
}

// The items a list filter works on, as the reference's input iterator gives them: lists
// flattened, a hash or any other value as one item, nil as none.
Array flat_items(Context& ctx, const Value& v) {
  if (v.is_list()) {
    check_items(ctx, v.list_size());
    ctx.count_work(v.list_size() * sizeof(Value));
  }
  Array out;
  if (v.is_nil()) return out;
  flatten_into(v, out);
  check_items(ctx, out.size());
  return out;
}

void check_size(Context& ctx, std::size_t n) {
  if (n > ctx.limits.max_output_bytes)
    throw RenderError("value exceeds the limit of " + std::to_string(ctx.limits.max_output_bytes) +
                      " bytes");
}

// Every string a filter produces counts its bytes as work, so that a template cannot hold
// more memory in filter results than the work limit allows.
Value make_string(Context& ctx, std::string s) {
  check_size(ctx, s.size());
  ctx.count_work(s.size());
  return Value::string(std::move(s));
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to,
                        Context& ctx) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches between every character, as in the reference.
    out += to;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t len = 1;
      text::decode_at(s, i, len);
      if (len == 0) len = 1;
      out.append(s.substr(i, len));
      out += to;
      i += len;
      check_size(ctx, out.size());
    }
    return out;
  }
  std::size_t p = 0;
  while (true) {
    std::size_t q = s.find(from, p);
    if (q == std::string_view::npos) break;
    out.append(s.substr(p, q - p));
    out += to;
    check_size(ctx, out.size());
    p = q + from.size();
  }
  out.append(s.substr(p));
  return out;
}

std::string replace_first(std::string_view s, std::string_view from, std::string_view to) {
  std::size_t q = s.find(from);
  if (q == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, q));
  out += to;
  out += s.substr(q + from.size());
  return out;
}

std::string replace_last(std::string_view s, std::string_view from, std::string_view to) {
  std::size_t q = s.rfind(from);
  if (q == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, q));
  out += to;
  out += s.substr(q + from.size());
  return out;
}

// Index of each scalar value's first byte, plus the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    std::size_t len = 1;
    text::decode_at(s, i, len);
    i += len ? len : 1;
  }
  starts.push_back(s.size());
  return starts;
}

// Bytes of a big integer's magnitude, as the reference answers its size: the bit length from
// the leading digits and the digit count, rounded up to whole bytes.
std::int64_t big_integer_bytes(std::string_view digits) {
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  std::size_t lead = std::min<std::size_t>(digits.size(), 17);
  double mantissa = std::strtod(std::string(digits.substr(0, lead)).c_str(), nullptr);
  double bits = std::floor(std::log2(mantissa) +
                           static_cast<double>(digits.size() - lead) * std::log2(10.0)) +
                1;
  return static_cast<std::int64_t>(std::ceil(bits / 8));
}

// Arithmetic as the reference does it: integers stay integers (floor division, floored
// remainder); with a float on either side, exact decimal arithmetic on the shortest spellings,
// then the nearest float. A float divided by zero is an infinity (or NaN for 0.0), while integer
// division and any remainder by zero are errors.
Value arith(std::string_view name, const Value& a0, const Value& b0, char op) {
  Value a = to_number(a0), b = to_number(b0);
  if (a.kind() == K::Int && b.kind() == K::Int) {
    std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
    bool overflow = false;
    switch (op) {
    case '+':
      overflow = __builtin_add_overflow(x, y, &r);
      break;
    case '-':
      overflow = __builtin_sub_overflow(x, y, &r);
      break;
    case '*':
      overflow = __builtin_mul_overflow(x, y, &r);
      break;
    case '/':
      if (y == 0) fail(name, "divided by 0");
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
        overflow = true;
        break;
      }
      r = x / y;
      if ((x % y != 0) && ((x < 0) != (y < 0))) --r; // floor division
      break;
    case '%':
      if (y == 0) fail(name, "divided by 0");
      if (y == -1) {
        r = 0;
        break;
      }
      r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      break;
    }
    if (overflow) beyond_64_bits(name);
    return Value::integer(r);
  }
  double x = as_double(a), y = as_double(b);
  if (op == '%' && y == 0) fail(name, "divided by 0");
  if (op == '/' && y == 0)
    return Value::number(x > 0   ? std::numeric_limits<double>::infinity()
                         : x < 0 ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN());
  auto dx = a.kind() == K::Int ? std::optional(to_decimal(a.as_int())) : to_decimal(x);
  auto dy = b.kind() == K::Int ? std::optional(to_decimal(b.as_int())) : to_decimal(y);
  std::optional<Decimal> exact;
  if (dx && dy) {
    switch (op) {
    case '+':
      exact = add(*dx, *dy);
      break;
    case '-':
      exact = subtract(*dx, *dy);
      break;
    case '*':
      exact = multiply(*dx, *dy);
      break;
    case '/':
      exact = divide(*dx, *dy);
      break;
    default:
      exact = modulo(*dx, *dy);
    }
  }
  if (exact) {
    // A zero result keeps the sign floating point gives it (-2.5 times 0 is -0.0).
    if (exact->m == 0 && op != '%') {
      double zero = op == '+' ? x + y : op == '-' ? x - y : op == '*' ? x * y : x / y;
      return Value::number(std::signbit(zero) ? -0.0 : 0.0);
    }
    return Value::number(to_double(*exact));
  }
  // Infinities, NaN, or magnitudes too far apart for 128 bits: floating point is then exact to
  // the printed digits.
  switch (op) {
  case '+':
    return Value::number(x + y);
  case '-':
    return Value::number(x - y);
  case '*':
    return Value::number(x * y);
  case '/':
    return Value::number(x / y);
  default: {
    double r = std::fmod(x, y);
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return Value::number(r);
  }
  }
}

[[noreturn]] void property_error(std::string_view name, const Value& prop) {
  fail(name, "cannot select the property '" + str(prop) + "'");
}

// An index as the reference truncates it: integers as they are, floats toward zero; nullopt for
// anything else.
std::optional<std::int64_t> index_of(const Value& prop) {
  if (prop.kind() == K::Int) return prop.as_int();
  if (prop.kind() == K::Float && std::isfinite(prop.as_float()) &&
      std::fabs(prop.as_float()) < 9e18)
    return static_cast<std::int64_t>(prop.as_float());
  return std::nullopt;
}

// Whether `item[prop]` exists for the item's kind (see subscript).
bool takes_properties(const Value& item) {
  switch (item.kind()) {
  case K::Hash:
  case K::Loop:
  case K::Array:
  case K::String:
  case K::Int:
  case K::BigInt:
    return true;
  default:
    return false;
  }
}

// `item[prop]` as the reference evaluates it in map, where, uniq, compact and sort: a hash's
// value, an array's item, a string's substring (or character), an integer's bit. Items without
// that operation (nil, booleans, floats, ranges) give nullopt; a property of a kind the item
// cannot take (a name for an array or an integer) is an error.
std::optional<Value> subscript(std::string_view name, const Value& item, const Value& prop) {
  switch (item.kind()) {
  case K::Hash:
    return prop.is_string() ? item.hash_get(prop.str()) : Value();
  case K::Loop:
    return prop.is_string() ? item.get(prop.str()) : Value();
  case K::Array: {
    auto i = index_of(prop);
    if (!i) property_error(name, prop);
    return item.get(Value::integer(*i));
  }
  case K::String: {
    if (prop.is_string())
      return item.str().find(prop.str()) != std::string_view::npos ? prop : Value();
    auto i = index_of(prop);
    if (!i) property_error(name, prop);
    auto starts = char_starts(item.str());
    auto n = static_cast<std::int64_t>(starts.size()) - 1;
    std::int64_t at = *i < 0 ? *i + n : *i;
    if (at < 0 || at >= n) return Value();
    auto b = starts[static_cast<std::size_t>(at)], e = starts[static_cast<std::size_t>(at) + 1];
    return Value::string(std::string(item.str().substr(b, e - b)));
  }
  case K::Int:
  case K::BigInt: {
    auto i = index_of(prop);
    if (!i) property_error(name, prop);
    if (item.kind() == K::BigInt)
      throw RenderError("integer " + std::string(item.digits()) + " is beyond 64 bits");
    std::int64_t bit = *i;
    if (bit < 0) return Value::integer(0);
    if (bit >= 63) return Value::integer(item.as_int() < 0 ? 1 : 0);
    return Value::integer((item.as_int() >> bit) & 1);
  }
  default:
    return std::nullopt;
  }
}

// Property lookup used by where/reject/has/find/map/sort/sum/uniq.
Value property(const Value& item, const Value& prop) {
  if (item.kind() == K::Hash) return prop.is_string() ? item.hash_get(prop.str()) : Value();
  if (item.is_string() && prop.is_string())
    return item.str().find(prop.str()) != std::string_view::npos ? prop : Value();
  if (item.kind() == K::Int) {
    if (prop.is_string()) throw RenderError("cannot look up a property of an integer");
    return prop.kind() == K::Int ? Value::integer(0) : Value();
  }
  if (item.kind() == K::Loop && prop.is_string()) return item.get(prop.str());
  return Value();
}

bool matches(const Value& item, const Value& prop, const Value& value, bool has_value) {
  Value v = property(item, prop);
  if (has_value && !value.is_nil()) return v == value;
  return v.truthy();
}

int compare_for_sort(const Value& a, const Value& b) {
  if (a.is_nil() && b.is_nil()) return 0;
  if (a.is_nil()) return 1; // nil sorts last
  if (b.is_nil()) return -1;
  if ((a.is_number() && b.is_number()) || (a.is_string() && b.is_string()))
    return less_than(a, b) ? -1 : (less_than(b, a) ? 1 : 0);
  throw RenderError("sort: cannot compare " + a.to_string() + " with " + b.to_string());
}

// Full Unicode case mapping of each character on its own, as Ruby's String#downcase and
// #capitalize do it: unlike Python's str.lower there is no final-sigma rule ("ΣΑΣ" lowers to
// "σασ"). The first character takes `first`, the rest are lowered; bytes that are not UTF-8
// are copied as they are.
std::string map_case(std::string_view s, text::CaseMapping first) {
  std::string out;
  out.reserve(s.size());
  text::CaseMapping mapping = first;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = b;
    if (b < 0x80)
      len = 1;
    else if (text::valid_sequence_length(s, i) != 0)
      cp = text::decode_at(s, i, len);
    if (len == 0) {
      out += s[i++];
    } else if (b < 0x80 && mapping == text::CaseMapping::Lower) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      i += len;
    } else {
      text::append_case_mapped(out, cp, mapping);
      i += len;
    }
    mapping = text::CaseMapping::Lower;
  }
  return out;
}

// The input as text, counted as work.
std::string input_text(const FilterArgs& c, const Value& v) {
  std::string t = str(v);
  c.ctx.count_work(t.size());
  return t;
}

// ---- strings ------------------------------------------------------------------------------------

void f_append(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, input_text(c, v) + str(c.args[0]));
}

void f_prepend(const FilterArgs& c, Value& v) {
  std::string a = str(c.args[0]);
  v = make_string(c.ctx, a + input_text(c, v));
}

void f_capitalize(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, map_case(input_text(c, v), text::CaseMapping::Title));
}

void f_downcase(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, map_case(input_text(c, v), text::CaseMapping::Lower));
}

void f_upcase(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, text::to_upper(input_text(c, v)));
}

void f_escape(const FilterArgs& c, Value& v) {
  if (!v.is_nil()) v = make_string(c.ctx, html_escape(input_text(c, v), false));
}

void f_escape_once(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, html_escape(input_text(c, v), true));
}

void f_lstrip(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, std::string(strip_left(input_text(c, v))));
}

void f_rstrip(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, std::string(strip_right(input_text(c, v))));
}

void f_strip(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, std::string(strip_right(strip_left(input_text(c, v)))));
}

void f_newline_to_br(const FilterArgs& c, Value& v) {
  std::string t = input_text(c, v), out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (t[i] == '\n')
      out += "<br />\n";
    else
      out += t[i];
  }
  v = make_string(c.ctx, std::move(out));
}

void f_strip_newlines(const FilterArgs& c, Value& v) {
  std::string t = input_text(c, v), out;
  for (char ch : t)
    if (ch != '\n' && ch != '\r') out += ch;
  v = make_string(c.ctx, std::move(out));
}

void f_strip_html(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, strip_html(input_text(c, v)));
}

void f_remove(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_all(input_text(c, v), str(c.args[0]), "", c.ctx));
}

void f_remove_first(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_first(input_text(c, v), str(c.args[0]), ""));
}

void f_remove_last(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_last(input_text(c, v), str(c.args[0]), ""));
}

void f_replace(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_all(input_text(c, v), str(c.args[0]), str(arg(c.args, 1)), c.ctx));
}

void f_replace_first(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_first(input_text(c, v), str(c.args[0]), str(arg(c.args, 1))));
}

void f_replace_last(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, replace_last(input_text(c, v), str(c.args[0]), str(c.args[1])));
}

void f_truncate(const FilterArgs& c, Value& v) {
  if (v.is_nil()) return;
  std::int64_t len = c.args.empty() ? 50 : to_int_arg(c.name, c.args[0], "length");
  std::string ell = c.args.size() > 1 ? str(c.args[1]) : "...";
  std::string t = input_text(c, v);
  auto starts = char_starts(t);
  std::int64_t chars = static_cast<std::int64_t>(starts.size()) - 1;
  if (chars <= len) {
    v = make_string(c.ctx, std::move(t));
    return;
  }
  std::int64_t keep = len - static_cast<std::int64_t>(text::count_scalars(ell));
  if (keep < 0) keep = 0;
  v = make_string(c.ctx, t.substr(0, starts[static_cast<std::size_t>(keep)]) + ell);
}

void f_truncatewords(const FilterArgs& c, Value& v) {
  if (v.is_nil()) return;
  std::int64_t words = c.args.empty() ? 15 : to_int_arg(c.name, c.args[0], "word count");
  if (words <= 0) words = 1;
  // The reference splits into words + 1 pieces with a 32-bit count.
  if (words >= std::numeric_limits<std::int32_t>::max() - 1)
    fail(c.name, "integer " + std::to_string(words) + " too big for truncatewords");
  std::string ell = c.args.size() > 1 ? str(c.args[1]) : "...";
  std::string t = input_text(c, v);
  std::vector<std::string_view> ws;
  std::string_view rest = t;
  while (true) {
    rest = strip_left(rest);
    if (rest.empty()) break;
    std::size_t e = 0;
    while (e < rest.size() && !is_space(rest[e]))
      ++e;
    ws.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
    if (static_cast<std::int64_t>(ws.size()) > words) break;
  }
  if (static_cast<std::int64_t>(ws.size()) <= words) {
    v = make_string(c.ctx, std::move(t));
    return;
  }
  std::string out;
  for (std::int64_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += ws[static_cast<std::size_t>(i)];
  }
  v = make_string(c.ctx, out + ell);
}

void f_url_encode(const FilterArgs& c, Value& v) {
  if (!v.is_nil()) v = make_string(c.ctx, url_encode(input_text(c, v)));
}

void f_url_decode(const FilterArgs& c, Value& v) {
  if (!v.is_nil()) v = make_string(c.ctx, url_decode(input_text(c, v)));
}

void f_base64_encode(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, base64_encode(input_text(c, v), false));
}

void f_base64_url_safe_encode(const FilterArgs& c, Value& v) {
  v = make_string(c.ctx, base64_encode(input_text(c, v), true));
}

void base64_decode_into(const FilterArgs& c, Value& v, bool url_safe) {
  std::string out;
  if (const char* error = base64_decode(input_text(c, v), url_safe, out)) fail(c.name, error);
  v = make_string(c.ctx, std::move(out));
}

void f_base64_decode(const FilterArgs& c, Value& v) {
  base64_decode_into(c, v, false);
}

void f_base64_url_safe_decode(const FilterArgs& c, Value& v) {
  base64_decode_into(c, v, true);
}

void f_split(const FilterArgs& c, Value& v) {
  std::string t = input_text(c, v);
  std::string sep = str(c.args[0]);
  Array parts;
  auto push = [&](Value piece) {
    // Each piece is a value and an allocation of its own.
    c.ctx.count_work(sizeof(Value) + 2 * sizeof(void*) + piece.str().size());
    parts.push_back(std::move(piece));
    if ((parts.size() & 1023) == 0) check_items(c.ctx, parts.size());
  };
  if (sep.empty()) {
    auto starts = char_starts(t);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
      push(Value::string(t.substr(starts[i], starts[i + 1] - starts[i])));
  } else if (sep == " ") {
    // A single space splits on runs of whitespace, as the reference does.
    std::string_view rest = t;
    while (true) {
      rest = strip_left(rest);
      if (rest.empty()) break;
      std::size_t e = 0;
      while (e < rest.size() && !is_space(rest[e]))
        ++e;
      push(Value::string(std::string(rest.substr(0, e))));
      rest.remove_prefix(e);
    }
  } else {
    std::size_t p = 0;
    while (true) {
      std::size_t q = t.find(sep, p);
      if (q == std::string::npos) {
        push(Value::string(t.substr(p)));
        break;
      }
      push(Value::string(t.substr(p, q - p)));
      p = q + sep.size();
    }
    // Trailing empty pieces are dropped.
    while (!parts.empty() && parts.back().str().empty())
      parts.pop_back();
  }
  check_items(c.ctx, parts.size());
  v = Value::array(std::move(parts));
}

void f_slice(const FilterArgs& c, Value& v) {
  std::int64_t start = to_int_arg(c.name, c.args[0], "start");
  std::int64_t len = 1;
  if (c.args.size() > 1 && !c.args[1].is_nil()) len = to_int_arg(c.name, c.args[1], "length");
  auto window = [&](std::int64_t size, std::int64_t& b, std::int64_t& e) {
    b = start < 0 ? start + size : start;
    if (b < 0 || b > size || len <= 0) {
      b = e = 0;
      return;
    }
    e = len > size - b ? size : b + len;
  };
  // Arrays slice into arrays; anything else (a range too) as its text.
  if (v.kind() == K::Array) {
    std::int64_t b = 0, e = 0;
    window(static_cast<std::int64_t>(v.list_size()), b, e);
    Array out;
    for (std::int64_t i = b; i < e; ++i)
      out.push_back(v.list_at(static_cast<std::size_t>(i)));
    v = Value::array(std::move(out));
  } else {
    std::string t = input_text(c, v);
    auto starts = char_starts(t);
    std::int64_t b = 0, e = 0;
    window(static_cast<std::int64_t>(starts.size()) - 1, b, e);
    v = make_string(
        c.ctx, t.substr(starts[static_cast<std::size_t>(b)],
                        starts[static_cast<std::size_t>(e)] - starts[static_cast<std::size_t>(b)]));
  }
}

// ---- numbers ------------------------------------------------------------------------------------

void f_plus(const FilterArgs& c, Value& v) {
  v = arith(c.name, v, c.args[0], '+');
}

void f_minus(const FilterArgs& c, Value& v) {
  v = arith(c.name, v, c.args[0], '-');
}

void f_times(const FilterArgs& c, Value& v) {
  v = arith(c.name, v, c.args[0], '*');
}

void f_divided_by(const FilterArgs& c, Value& v) {
  v = arith(c.name, v, c.args[0], '/');
}

void f_modulo(const FilterArgs& c, Value& v) {
  v = arith(c.name, v, c.args[0], '%');
}

void f_abs(const FilterArgs& c, Value& v) {
  Value x = to_number(v);
  if (x.kind() == K::Int) {
    if (x.as_int() == std::numeric_limits<std::int64_t>::min()) beyond_64_bits(c.name);
    v = Value::integer(std::llabs(x.as_int()));
  } else {
    v = Value::number(std::fabs(x.as_float()));
  }
}

// A float as a decimal, for the filters that round it; infinities and NaN cannot be.
Decimal decimal_of(const FilterArgs& c, double f) {
  auto d = to_decimal(f);
  if (!d) {
    std::string text;
    print_float(f, text);
    fail(c.name, text + " cannot be rounded");
  }
  return *d;
}

void whole_number(const FilterArgs& c, Value& v, bool up) {
  Value x = to_number(v);
  if (x.kind() != K::Float) {
    v = x;
    return;
  }
  auto i = to_integer(decimal_of(c, x.as_float()), up);
  if (!i) beyond_64_bits(c.name);
  v = Value::integer(*i);
}

void f_ceil(const FilterArgs& c, Value& v) {
  whole_number(c, v, true);
}

void f_floor(const FilterArgs& c, Value& v) {
  whole_number(c, v, false);
}

// Half away from zero on the decimal value: 1.005 to two places is 1.01, 2.5 is 3 and -2.5 is
// -3. With no places, or zero or fewer, the result is an integer.
void f_round(const FilterArgs& c, Value& v) {
  Value x = to_number(v);
  std::int64_t places = 0;
  if (!c.args.empty()) {
    Value p = to_number(c.args[0]);
    double wanted = p.kind() == K::Int ? static_cast<double>(p.as_int()) : p.as_float();
    // The reference takes the places as a 32-bit integer.
    if (!(std::fabs(wanted) <= std::numeric_limits<std::int32_t>::max()))
      fail(c.name, "the number of places is out of range");
    places = p.kind() == K::Int ? p.as_int() : static_cast<std::int64_t>(wanted);
  }
  Decimal d = x.kind() == K::Int ? to_decimal(x.as_int()) : decimal_of(c, x.as_float());
  auto rounded = round_half_away(d, places);
  if (places <= 0 || x.kind() == K::Int) {
    auto i = rounded ? to_integer(*rounded, false) : std::nullopt;
    if (!i) beyond_64_bits(c.name);
    v = Value::integer(*i);
  } else {
    v = Value::number(to_double(*rounded));
  }
}

void f_at_least(const FilterArgs& c, Value& v) {
  Value x = to_number(v), y = to_number(c.args[0]);
  v = less_than(x, y) ? y : x;
}

void f_at_most(const FilterArgs& c, Value& v) {
  Value x = to_number(v), y = to_number(c.args[0]);
  v = less_than(y, x) ? y : x;
}

// ---- lists --------------------------------------------------------------------------------------

void f_size(const FilterArgs&, Value& v) {
  if (v.is_string())
    v = Value::integer(static_cast<std::int64_t>(text::count_scalars(v.str())));
  else if (v.is_list())
    v = Value::integer(static_cast<std::int64_t>(v.list_size()));
  else if (v.kind() == K::Hash)
    v = Value::integer(static_cast<std::int64_t>(v.hash_size()));
  else if (v.kind() == K::Int)
    v = Value::integer(8); // the reference answers an integer's size in bytes
  else if (v.kind() == K::BigInt)
    v = Value::integer(big_integer_bytes(v.digits()));
  else
    v = Value::integer(0);
}

// Only lists have a first and a last item (a range's are its bounds, even when it is empty);
// a hash's first is its first [key, value] pair. A string is not a list.
void first_or_last(const FilterArgs&, Value& v, bool first) {
  if (v.kind() == K::Range) {
    v = v.get(first ? "first" : "last");
  } else if (v.is_list()) {
    std::size_t sz = v.list_size();
    v = sz == 0 ? Value() : v.list_at(first ? 0 : sz - 1);
  } else if (v.kind() == K::Hash && first) {
    v = v.get("first");
  } else {
    v = Value();
  }
}

void f_first(const FilterArgs& c, Value& v) {
  first_or_last(c, v, true);
}

void f_last(const FilterArgs& c, Value& v) {
  first_or_last(c, v, false);
}

void f_join(const FilterArgs& c, Value& v) {
  std::string sep = c.args.empty() ? " " : str(c.args[0]);
  Array items = flat_items(c.ctx, v);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    items[i].print(out);
    check_size(c.ctx, out.size());
  }
  v = make_string(c.ctx, std::move(out));
}

void f_concat(const FilterArgs& c, Value& v) {
  if (!c.args[0].is_list()) fail(c.name, "expected an array argument");
  Array out = flat_items(c.ctx, v);
  Array more = items_of(c.ctx, c.args[0]);
  check_items(c.ctx, out.size() + more.size());
  out.insert(out.end(), more.begin(), more.end());
  v = Value::array(std::move(out));
}

void f_reverse(const FilterArgs& c, Value& v) {
  Array out = flat_items(c.ctx, v);
  std::reverse(out.begin(), out.end());
  v = Value::array(std::move(out));
}

// Each item's property for the list filters (where, uniq, compact, sort). When an item cannot
// take a property at all, the reference gives nil for the whole filter: then false is returned.
bool property_keys(const FilterArgs& c, const Array& items, const Value& prop, Array& keys) {
  keys.clear();
  keys.reserve(items.size());
  for (const auto& item : items) {
    auto k = subscript(c.name, item, prop);
    if (!k) return false;
    keys.push_back(std::move(*k));
  }
  return true;
}

void f_compact(const FilterArgs& c, Value& v) {
  if (c.args.empty() || c.args[0].is_nil()) {
    Array out;
    for (auto& item : flat_items(c.ctx, v))
      if (!item.is_nil()) out.push_back(item);
    v = Value::array(std::move(out));
    return;
  }
  Array items = flat_items(c.ctx, v), keys;
  if (!property_keys(c, items, c.args[0], keys)) {
    v = Value();
    return;
  }
  Array out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!keys[i].is_nil()) out.push_back(items[i]);
  v = Value::array(std::move(out));
}

void f_map(const FilterArgs& c, Value& v) {
  Array out;
  for (auto& item : flat_items(c.ctx, v)) {
    auto k = subscript(c.name, item, c.args[0]);
    out.push_back(k ? std::move(*k) : Value());
  }
  v = Value::array(std::move(out));
}

// Sorts the items by themselves, or by a property; nil when an item has no properties, as in
// the reference. `before` orders two keys, nil keys last.
// Sorts the items by themselves or by a property, nil keys last; nil when an item has no
// properties, as in the reference. `natural` compares the keys' text case-insensitively in ASCII
// letters only, as the reference's casecmp does.
void sort_items(const FilterArgs& c, Value& v, bool natural) {
  Array items = flat_items(c.ctx, v), keys;
  if (c.args.empty() || c.args[0].is_nil()) {
    keys = items;
  } else {
    // The reference asks each item whether it has properties, but reads them only to compare
    // two items: a single item is never read.
    for (const auto& item : items)
      if (!takes_properties(item)) {
        v = Value();
        return;
      }
    if (items.size() <= 1)
      keys = items;
    else if (!property_keys(c, items, c.args[0], keys)) {
      v = Value();
      return;
    }
  }
  if (natural)
    for (auto& k : keys)
      if (!k.is_nil()) k = make_string(c.ctx, lower_ascii(str(k)));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Value &ka = keys[a], &kb = keys[b];
    if (ka.is_nil() || kb.is_nil()) return !ka.is_nil() && kb.is_nil();
    return natural ? ka.str() < kb.str() : compare_for_sort(ka, kb) < 0;
  });
  Array out;
  out.reserve(order.size());
  for (std::size_t i : order)
    out.push_back(items[i]);
  v = Value::array(std::move(out));
}

void f_sort(const FilterArgs& c, Value& v) {
  sort_items(c, v, false);
}

void f_sort_natural(const FilterArgs& c, Value& v) {
  sort_items(c, v, true);
}

void f_uniq(const FilterArgs& c, Value& v) {
  Array items = flat_items(c.ctx, v), keys;
  // One item is kept without reading its property, as the reference does.
  if (c.args.empty() || c.args[0].is_nil() || items.size() <= 1) {
    keys = items;
  } else if (!property_keys(c, items, c.args[0], keys)) {
    v = Value();
    return;
  }
  // Scalars are deduplicated through a set keyed by kind and printed form (so 1 and 1.0 stay
  // apart, as in the reference); lists and hashes by comparison with the ones kept so far.
  Array out, complex_keys;
  std::unordered_set<std::string> seen_scalars;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    const Value& k = keys[i];
    bool seen = false;
    if (k.kind() == K::Array || k.kind() == K::Range || k.kind() == K::Hash ||
        k.kind() == K::Loop) {
      for (const auto& e : complex_keys) {
        c.ctx.count_work(1);
        if (e == k && e.kind() == k.kind()) {
          seen = true;
          break;
        }
      }
      if (!seen) complex_keys.push_back(k);
    } else {
      std::string key(1, static_cast<char>('A' + static_cast<int>(k.kind())));
      k.print(key);
      seen = !seen_scalars.insert(std::move(key)).second;
    }
    if (!seen) out.push_back(item);
  }
  v = Value::array(std::move(out));
}

void f_sum(const FilterArgs& c, Value& v) {
  bool by_prop = !c.args.empty() && !c.args[0].is_nil();
  bool is_float = false;
  std::int64_t isum = 0;
  double fsum = 0;
  for (auto& item : flat_items(c.ctx, v)) {
    Value x;
    if (by_prop) {
      if (item.kind() != K::Hash) fail(c.name, "cannot sum a property of " + item.to_string());
      x = to_number(property(item, c.args[0]));
    } else {
      x = item.kind() == K::Hash ? Value::integer(0) : to_number(item);
    }
    if (x.kind() == K::Float) is_float = true;
    fsum += as_double(x);
    if (x.kind() == K::Int && __builtin_add_overflow(isum, x.as_int(), &isum))
      fail(c.name, "integer overflow");
  }
  v = is_float ? Value::number(fsum) : Value::integer(isum);
}

// reject, find, find_index and has: the items whose property matches.
enum class Select { Reject, Find, FindIndex, Has };

void select(const FilterArgs& c, Value& v, Select kind) {
  if (v.is_nil()) {
    v = kind == Select::Has ? Value::boolean(false) : Value();
    return;
  }
  Array items = flat_items(c.ctx, v);
  bool has_value = c.args.size() > 1;
  Value value = arg(c.args, 1);
  // Like the reference, a nil or boolean item (which has no properties) or an undefined
  // property makes the whole result nil (an empty list for where/reject).
  bool unusable = kind != Select::Has && c.args[0].is_nil();
  for (const auto& item : items)
    if (item.is_nil() || item.kind() == K::Bool) unusable = true;
  if (unusable) {
    v = kind == Select::Reject ? Value::array({}) : Value();
    return;
  }
  if (kind == Select::Reject) {
    Array out;
    for (auto& item : items)
      if (!matches(item, c.args[0], value, has_value)) out.push_back(item);
    v = Value::array(std::move(out));
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (matches(items[i], c.args[0], value, has_value)) {
      v = kind == Select::Has    ? Value::boolean(true)
          : kind == Select::Find ? items[i]
                                 : Value::integer(static_cast<std::int64_t>(i));
      return;
    }
  v = kind == Select::Has ? Value::boolean(false) : Value();
}

// The items whose property is truthy, or equals the value given; nil when an item has no
// properties, as in the reference.
void f_where(const FilterArgs& c, Value& v) {
  Array items = flat_items(c.ctx, v), keys;
  if (!property_keys(c, items, c.args[0], keys)) {
    v = Value();
    return;
  }
  bool has_value = c.args.size() > 1 && !c.args[1].is_nil();
  Array out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (has_value ? keys[i] == c.args[1] : keys[i].truthy()) out.push_back(items[i]);
  v = Value::array(std::move(out));
}

void f_reject(const FilterArgs& c, Value& v) {
  select(c, v, Select::Reject);
}

void f_find(const FilterArgs& c, Value& v) {
  select(c, v, Select::Find);
}

void f_find_index(const FilterArgs& c, Value& v) {
  select(c, v, Select::FindIndex);
}

void f_has(const FilterArgs& c, Value& v) {
  select(c, v, Select::Has);
}

// ---- other --------------------------------------------------------------------------------------

void f_default(const FilterArgs& c, Value& v) {
  bool allow_false = false;
  for (const auto& [k, val] : c.kwargs)
    if (k == "allow_false") allow_false = val.truthy();
  bool keep = v.truthy() || (allow_false && v.kind() == K::Bool);
  // Strings, arrays and hashes can be empty; a range cannot, even (3..1).
  if (keep &&
      (v.is_string() || v.kind() == K::Array || v.kind() == K::Hash || v.kind() == K::Empty))
    keep = !v.is_empty();
  if (!keep) v = c.args.empty() ? Value::view("") : c.args[0];
}

void f_date(const FilterArgs& c, Value& v) {
  if (v.is_nil() || c.args[0].is_nil()) return;
  std::string fmt = str(c.args[0]);
  std::int64_t epoch = 0;
  if (fmt.empty() || !parse_date(v, epoch)) return;
  v = make_string(c.ctx, strftime_utc(epoch, fmt));
}

// Sorted by name, for the binary search of find_filter.
constexpr std::array FILTERS = {
    FilterDef{"abs", f_abs, 0, 0},
    FilterDef{"append", f_append, 1, 1},
    FilterDef{"at_least", f_at_least, 1, 1},
    FilterDef{"at_most", f_at_most, 1, 1},
    FilterDef{"base64_decode", f_base64_decode, 0, 0},
    FilterDef{"base64_encode", f_base64_encode, 0, 0},
    FilterDef{"base64_url_safe_decode", f_base64_url_safe_decode, 0, 0},
    FilterDef{"base64_url_safe_encode", f_base64_url_safe_encode, 0, 0},
    FilterDef{"capitalize", f_capitalize, 0, 0},
    FilterDef{"ceil", f_ceil, 0, 0},
    FilterDef{"compact", f_compact, 0, 1},
    FilterDef{"concat", f_concat, 1, 1},
    FilterDef{"date", f_date, 1, 1},
    FilterDef{"default", f_default, 0, 1},
    FilterDef{"divided_by", f_divided_by, 1, 1},
    FilterDef{"downcase", f_downcase, 0, 0},
    FilterDef{"escape", f_escape, 0, 0},
    FilterDef{"escape_once", f_escape_once, 0, 0},
    FilterDef{"find", f_find, 1, 2},
    FilterDef{"find_index", f_find_index, 1, 2},
    FilterDef{"first", f_first, 0, 0},
    FilterDef{"floor", f_floor, 0, 0},
    FilterDef{"h", f_escape, 0, 0},
    FilterDef{"has", f_has, 1, 2},
    FilterDef{"join", f_join, 0, 1},
    FilterDef{"last", f_last, 0, 0},
    FilterDef{"lstrip", f_lstrip, 0, 0},
    FilterDef{"map", f_map, 1, 1},
    FilterDef{"minus", f_minus, 1, 1},
    FilterDef{"modulo", f_modulo, 1, 1},
    FilterDef{"newline_to_br", f_newline_to_br, 0, 0},
    FilterDef{"plus", f_plus, 1, 1},
    FilterDef{"prepend", f_prepend, 1, 1},
    FilterDef{"reject", f_reject, 1, 2},
    FilterDef{"remove", f_remove, 1, 1},
    FilterDef{"remove_first", f_remove_first, 1, 1},
    FilterDef{"remove_last", f_remove_last, 1, 1},
    FilterDef{"replace", f_replace, 1, 2},
    FilterDef{"replace_first", f_replace_first, 1, 2},
    FilterDef{"replace_last", f_replace_last, 2, 2},
    FilterDef{"reverse", f_reverse, 0, 0},
    FilterDef{"round", f_round, 0, 1},
    FilterDef{"rstrip", f_rstrip, 0, 0},
    FilterDef{"size", f_size, 0, 0},
    FilterDef{"slice", f_slice, 1, 2},
    FilterDef{"sort", f_sort, 0, 1},
    FilterDef{"sort_natural", f_sort_natural, 0, 1},
    FilterDef{"split", f_split, 1, 1},
    FilterDef{"strip", f_strip, 0, 0},
    FilterDef{"strip_html", f_strip_html, 0, 0},
    FilterDef{"strip_newlines", f_strip_newlines, 0, 0},
    FilterDef{"sum", f_sum, 0, 1},
    FilterDef{"times", f_times, 1, 1},
    FilterDef{"truncate", f_truncate, 0, 2},
    FilterDef{"truncatewords", f_truncatewords, 0, 2},
    FilterDef{"uniq", f_uniq, 0, 1},
    FilterDef{"upcase", f_upcase, 0, 0},
    FilterDef{"url_decode", f_url_decode, 0, 0},
    FilterDef{"url_encode", f_url_encode, 0, 0},
    FilterDef{"where", f_where, 1, 2},
};
static_assert(std::is_sorted(FILTERS.begin(), FILTERS.end(),
                             [](const FilterDef& a, const FilterDef& b) {
                               return a.name < b.name;
                             }),
              "the filter table must be sorted by name");

} // namespace

const FilterDef* find_filter(std::string_view name) {
  auto it = std::lower_bound(FILTERS.begin(), FILTERS.end(), name,
                             [](const FilterDef& d, std::string_view n) { return d.name < n; });
  return it != FILTERS.end() && it->name == name ? &*it : nullptr;
}

void apply_filter(const FilterDef& def, const FilterArgs& call, Value& value) {
  std::size_t n = call.args.size(), min = def.min_args, max = def.max_args;
  if (n < min)
    fail(call.name, "expected " + std::to_string(min) + " argument" + (min == 1 ? "" : "s") +
                        ", got " + std::to_string(n));
  if (n > max)
    fail(call.name, "expected at most " + std::to_string(max) + " argument" +
                        (max == 1 ? "" : "s") + ", got " + std::to_string(n));
  def.fn(call, value);
}

} // namespace quenlo::liquid
