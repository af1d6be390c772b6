// The standard filters. Each takes the input value and its evaluated arguments; argument counts
// are checked, and inputs of the wrong kind are converted as the reference converts them.
#include "liquid/filters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_set>

#include "text/utf8.h"

namespace quenlo::liquid {

// Filters are resolved to these ids once, when the template is parsed.
enum class F : int {
  f_abs,
  f_append,
  f_at_least,
  f_at_most,
  f_base64_decode,
  f_base64_encode,
  f_base64_url_safe_decode,
  f_base64_url_safe_encode,
  f_capitalize,
  f_ceil,
  f_compact,
  f_concat,
  f_date,
  f_default,
  f_divided_by,
  f_downcase,
  f_escape,
  f_escape_once,
  f_find,
  f_find_index,
  f_first,
  f_floor,
  f_h,
  f_has,
  f_join,
  f_last,
  f_lstrip,
  f_map,
  f_minus,
  f_modulo,
  f_newline_to_br,
  f_plus,
  f_prepend,
  f_reject,
  f_remove,
  f_remove_first,
  f_remove_last,
  f_replace,
  f_replace_first,
  f_replace_last,
  f_reverse,
  f_round,
  f_rstrip,
  f_size,
  f_slice,
  f_sort,
  f_sort_natural,
  f_split,
  f_strip,
  f_strip_html,
  f_strip_newlines,
  f_sum,
  f_times,
  f_truncate,
  f_truncatewords,
  f_uniq,
  f_upcase,
  f_url_decode,
  f_url_encode,
  f_where,
};

namespace {

using K = Value::Kind;
using Args = std::span<const Value>;

[[noreturn]] void fail(std::string_view name, const std::string& msg) {
  throw RenderError(std::string(name) + ": " + msg);
}

void arity(std::string_view name, Args args, std::size_t min, std::size_t max) {
  if (args.size() < min)
    fail(name, "expected " + std::to_string(min) + " argument" + (min == 1 ? "" : "s") + ", got " +
                   std::to_string(args.size()));
  if (args.size() > max)
    fail(name, "expected at most " + std::to_string(max) + " argument" + (max == 1 ? "" : "s") +
                   ", got " + std::to_string(args.size()));
}

Value arg(Args args, std::size_t i) {
  return i < args.size() ? args[i] : Value();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip_left(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  return s;
}
std::string_view strip_right(std::string_view s) {
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Numbers from strings: "12" is an integer, "1.5" a float; anything else counts as 0.
Value parse_number(std::string_view s) {
  s = strip_right(strip_left(s));
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits_from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i;
  if (i == digits_from) return Value::integer(0);
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    return Value::number(std::strtod(std::string(s.substr(0, i)).c_str(), nullptr));
  }
  std::int64_t v = 0;
  std::string_view num = s.substr(s[0] == '+' ? 1 : 0, i - (s[0] == '+' ? 1 : 0));
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc()) return Value::number(std::strtod(std::string(num).c_str(), nullptr));
  return Value::integer(v);
}

Value to_number(const Value& v) {
  switch (v.kind()) {
  case K::Int:
  case K::Float:
    return v;
  case K::String:
    return parse_number(v.str());
  default:
    return Value::integer(0);
  }
}

// Strict numbers for arguments that must be numeric: a string that is not a number is an error.
Value to_number_strict(std::string_view name, const Value& v) {
  if (v.is_string()) {
    std::string_view s = strip_right(strip_left(v.str()));
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      fail(name, "'" + std::string(v.str()) + "' is not a number");
  }
  if (v.is_nil()) fail(name, "argument is undefined");
  return to_number(v);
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

Value float_or_int(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw RenderError("number out of range");
  return Value::integer(static_cast<std::int64_t>(d));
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

// The items a list filter works on: lists as they are, a hash or any other value as one item,
// nil as none.
// Lists a filter builds are held to the output limit, counting each item as the memory it takes.
void check_items(Context& ctx, std::size_t n) {
  if (n > ctx.limits.max_output_bytes / sizeof(Value))
    throw RenderError("list too large: " + std::to_string(n) + " items");
}

Array items_of(Context& ctx, const Value& v) {
  if (v.is_list()) {
    check_items(ctx, v.list_size());
    ctx.count_work(v.list_size());
    return v.to_array();
  }
  if (v.is_nil()) return {};
  return {v};
}

Array flat_items(Context& ctx, const Value& v) {
  if (v.is_list()) {
    check_items(ctx, v.list_size());
    ctx.count_work(v.list_size());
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

Value make_string(Context& ctx, std::string s) {
  check_size(ctx, s.size());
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

// Decimal places in the shortest spelling of `d` (so 10.1 has 1): sums, differences, products
// and remainders of decimals are rounded back to what exact decimal arithmetic would give, so
// 10.1 minus 2.2 is 7.9 and not 7.8999999999999995.
int decimals(double d) {
  if (!std::isfinite(d)) return 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  auto dot = sci.find('.');
  int mant = dot == std::string_view::npos ? 0 : static_cast<int>(e - dot - 1);
  return std::max(0, mant - exp10);
}

double round_to(double v, int places) {
  if (places > 15 || !std::isfinite(v)) return v;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return std::strtod(buf, nullptr);
}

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
    if (overflow) fail(name, "integer overflow");
    return Value::integer(r);
  }
  double x = as_double(a), y = as_double(b);
  switch (op) {
  case '+':
    return Value::number(round_to(x + y, std::max(decimals(x), decimals(y))));
  case '-':
    return Value::number(round_to(x - y, std::max(decimals(x), decimals(y))));
  case '*':
    return Value::number(round_to(x * y, decimals(x) + decimals(y)));
  case '/':
    if (y == 0) fail(name, "divided by 0");
    return Value::number(x / y);
  default: {
    if (y == 0) fail(name, "divided by 0");
    double r = std::fmod(x, y);
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return Value::number(round_to(r, std::max(decimals(x), decimals(y))));
  }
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

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Case mapping for the scripts chat text mostly uses (Latin, Greek, Cyrillic); other letters
// are left as they are.
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

char32_t upper_cp(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  if (c >= 0x100 && c <= 0x137) return c & ~char32_t(1);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return c & ~char32_t(1);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// mode: 'l' lower, 'u' upper, 'c' capitalize (first upper, rest lower).
std::string change_case(std::string_view s, char mode) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool up = mode == 'u' || (mode == 'c' && first);
      char c = s[i];
      if (up && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 32);
      else if (!up && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
      out += c;
      ++i;
      first = false;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (text::valid_sequence_length(s, i) != 0) cp = text::decode_at(s, i, len);
    if (len == 0) {
      // Bytes that are not UTF-8 are copied as they are.
      out += s[i++];
      first = false;
      continue;
    }
    bool up = mode == 'u' || (mode == 'c' && first);
    if (up && cp == 0xDF)
      out += "SS";
    else
      text::append_utf8(out, up ? upper_cp(cp) : lower_cp(cp));
    i += len;
    first = false;
  }
  return out;
}

std::string html_escape(std::string_view s, bool once) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
    case '&': {
      if (once) {
        // An existing entity (&name; &#123; &#x1f;) stays as it is.
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '#') {
          ++j;
          if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) ++j;
        }
        std::size_t k = j;
        while (k < s.size() && std::isalnum(static_cast<unsigned char>(s[k])))
          ++k;
        if (k > j && k < s.size() && s[k] == ';') {
          out += '&';
          break;
        }
      }
      out += "&amp;";
      break;
    }
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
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

std::string strip_html(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto ci_starts = [&](std::size_t at, std::string_view w) {
    if (at + w.size() > s.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(s[at + k])) != w[k]) return false;
    return true;
  };
  auto ci_find = [&](std::size_t from, std::string_view w) {
    for (std::size_t p = from; p + w.size() <= s.size(); ++p)
      if (ci_starts(p, w)) return p;
    return std::string_view::npos;
  };
  while (i < s.size()) {
    if (s[i] == '<') {
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i + 4);
        if (e != std::string_view::npos) {
          i = e + 3;
          continue;
        }
      }
      for (std::string_view blk : {"script", "style"}) {
        if (ci_starts(i + 1, blk)) {
          std::string close = "</" + std::string(blk);
          std::size_t e = ci_find(i, close);
          if (e != std::string_view::npos) {
            std::size_t gt = s.find('>', e);
            if (gt != std::string_view::npos) {
              i = gt + 1;
              goto next;
            }
          }
        }
      }
      {
        std::size_t gt = s.find('>', i + 1);
        if (gt != std::string_view::npos) {
          i = gt + 1;
          continue;
        }
      }
    }
    out += s[i++];
  next:;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view s) {
  std::string out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() + 0 && hexval(s[i + 1]) >= 0 &&
             hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else
      out += s[i];
  }
  // Decoded bytes that are not UTF-8 would corrupt the output; replace them.
  return text::decode_lossy(out);
}

const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view s, bool url) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 < s.size() + 2 && i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    std::size_t n = 1;
    if (i + 1 < s.size()) {
      v |= static_cast<unsigned char>(s[i + 1]) << 8;
      ++n;
    }
    if (i + 2 < s.size()) {
      v |= static_cast<unsigned char>(s[i + 2]);
      ++n;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      if (k <= n) {
        char c = B64[(v >> (18 - 6 * k)) & 63];
        if (url && c == '+') c = '-';
        if (url && c == '/') c = '_';
        out += c;
      } else {
        out += '=';
      }
    }
    i += 3;
  }
  return out;
}

std::string base64_decode(std::string_view name, std::string_view s, bool url) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == (url ? '-' : '+'))
      v = 62;
    else if (c == (url ? '_' : '/'))
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else
      fail(name, "invalid base64 input");
    if (pad) fail(name, "invalid base64 input");
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  if ((!url && (s.size() % 4 != 0)) || (s.size() - pad) % 4 == 1)
    fail(name, "invalid base64 input");
  if (!text::is_valid_utf8(out)) fail(name, "decoded text is not UTF-8");
  return out;
}

// ---- date ---------------------------------------------------------------------------------------

const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
const char* DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, wday, yday;
};

Civil civil_from_epoch(std::int64_t t) {
  std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  std::int64_t secs = t - days * 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  Civil c{y,
          m,
          d,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60),
          0,
          0};
  c.wday = static_cast<unsigned>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
  c.yday = static_cast<unsigned>(days - days_from_civil(y, 1, 1));
  return c;
}

bool parse_uint(std::string_view& s, unsigned& out, std::size_t max_digits) {
  std::size_t n = 0;
  unsigned v = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9')
    v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  if (!n) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

int month_from_name(std::string_view w) {
  if (w.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    std::string_view full = MONTHS[i];
    if (lower_ascii(std::string(w)) == lower_ascii(std::string(full.substr(0, w.size()))) &&
        (w.size() == 3 || w.size() == full.size()))
      return i + 1;
  }
  return 0;
}

// Reads the common date spellings: epoch seconds, "now"/"today", ISO 8601 dates and times
// (with an optional offset), and "March 14, 2016" / "14 March 2016" with an optional time.
bool parse_date(const Value& v, std::int64_t& epoch) {
  if (v.kind() == K::Int) {
    epoch = v.as_int();
    return true;
  }
  if (v.kind() == K::Float) {
    if (!std::isfinite(v.as_float()) || std::fabs(v.as_float()) > 1e15) return false;
    epoch = static_cast<std::int64_t>(v.as_float());
    return true;
  }
  if (!v.is_string()) return false;
  std::string_view s = strip_right(strip_left(v.str()));
  if (s == "now" || s == "today") {
    epoch = static_cast<std::int64_t>(std::time(nullptr));
    return true;
  }
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), epoch);
    return r.ec == std::errc();
  }
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  std::string_view rest = s;
  if (parse_uint(rest, y, 4) && !rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    if (!parse_uint(rest, mo, 2) || rest.empty() || rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (!parse_uint(rest, d, 2)) return false;
  } else {
    // Month names, either order.
    rest = s;
    std::string_view w1 = rest.substr(0, rest.find_first_of(" ,"));
    int m = month_from_name(w1);
    if (m) {
      rest.remove_prefix(w1.size());
      rest = strip_left(rest);
      if (!parse_uint(rest, d, 2)) return false;
      if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      rest = strip_left(rest);
      if (!parse_uint(rest, y, 4)) return false;
    } else {
      rest = s;
      if (!parse_uint(rest, d, 2)) return false;
      rest = strip_left(rest);
      std::string_view w = rest.substr(0, rest.find_first_of(" ,"));
      m = month_from_name(w);
      if (!m) return false;
      rest.remove_prefix(w.size());
      if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      rest = strip_left(rest);
      if (!parse_uint(rest, y, 4)) return false;
    }
    mo = static_cast<unsigned>(m);
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  std::int64_t offset = 0;
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
    rest.remove_prefix(1);
    rest = strip_left(rest);
    if (!parse_uint(rest, h, 2) || rest.empty() || rest[0] != ':') return false;
    rest.remove_prefix(1);
    if (!parse_uint(rest, mi, 2)) return false;
    if (!rest.empty() && rest[0] == ':') {
      rest.remove_prefix(1);
      if (!parse_uint(rest, se, 2)) return false;
      if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9')
          rest.remove_prefix(1);
      }
    }
    rest = strip_left(rest);
    if (!rest.empty() && (rest[0] == 'Z' || rest == "UTC" || rest == "GMT")) {
      rest = {};
    } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      int sign = rest[0] == '-' ? -1 : 1;
      rest.remove_prefix(1);
      unsigned oh = 0, om = 0;
      if (!parse_uint(rest, oh, 2)) return false;
      if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
      parse_uint(rest, om, 2);
      offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
  }
  if (!strip_left(rest).empty() || h > 23 || mi > 59 || se > 60) return false;
  epoch = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return true;
}

std::string strftime_utc(std::int64_t epoch, std::string_view fmt) {
  Civil c = civil_from_epoch(epoch);
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char f = fmt[++i];
    bool no_pad = false;
    if ((f == '-' || f == '_') && i + 1 < fmt.size()) {
      no_pad = true;
      f = fmt[++i];
    }
    auto num = [&](std::int64_t v, int width) {
      if (no_pad)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
      else
        std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
      out += buf;
    };
    switch (f) {
    case 'Y':
      num(c.year, 1);
      break;
    case 'y':
      num(((c.year % 100) + 100) % 100, 2);
      break;
    case 'C':
      num(c.year / 100, 2);
      break;
    case 'm':
      num(c.month, 2);
      break;
    case 'd':
      num(c.day, 2);
      break;
    case 'e':
      std::snprintf(buf, sizeof buf, no_pad ? "%u" : "%2u", c.day);
      out += buf;
      break;
    case 'j':
      num(c.yday + 1, 3);
      break;
    case 'H':
      num(c.hour, 2);
      break;
    case 'k':
      std::snprintf(buf, sizeof buf, "%2u", c.hour);
      out += buf;
      break;
    case 'I':
      num(c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
      break;
    case 'l':
      std::snprintf(buf, sizeof buf, "%2u", c.hour % 12 == 0 ? 12 : c.hour % 12);
      out += buf;
      break;
    case 'M':
      num(c.minute, 2);
      break;
    case 'S':
      num(c.second, 2);
      break;
    case 'L':
      out += "000";
      break;
    case 'p':
      out += c.hour < 12 ? "AM" : "PM";
      break;
    case 'P':
      out += c.hour < 12 ? "am" : "pm";
      break;
    case 'A':
      out += DAYS[c.wday];
      break;
    case 'a':
      out.append(DAYS[c.wday], 3);
      break;
    case 'B':
      out += MONTHS[c.month - 1];
      break;
    case 'b':
    case 'h':
      out.append(MONTHS[c.month - 1], 3);
      break;
    case 'u':
      num(c.wday == 0 ? 7 : c.wday, 1);
      break;
    case 'w':
      num(c.wday, 1);
      break;
    case 's':
      num(epoch, 1);
      break;
    case 'Z':
      out += "UTC";
      break;
    case 'z':
      out += "+0000";
      break;
    case 'F':
      out += strftime_utc(epoch, "%Y-%m-%d");
      break;
    case 'D':
    case 'x':
      out += strftime_utc(epoch, "%m/%d/%y");
      break;
    case 'T':
    case 'X':
      out += strftime_utc(epoch, "%H:%M:%S");
      break;
    case 'R':
      out += strftime_utc(epoch, "%H:%M");
      break;
    case 'c':
      out += strftime_utc(epoch, "%a %b %e %H:%M:%S %Y");
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case '%':
      out += '%';
      break;
    default:
      out += '%';
      out += f;
    }
  }
  return out;
}

} // namespace

int filter_id(std::string_view name) {
  static const NameMap<int> ids = [] {
    NameMap<int> m;
    m.emplace("abs", static_cast<int>(F::f_abs));
    m.emplace("append", static_cast<int>(F::f_append));
    m.emplace("at_least", static_cast<int>(F::f_at_least));
    m.emplace("at_most", static_cast<int>(F::f_at_most));
    m.emplace("base64_decode", static_cast<int>(F::f_base64_decode));
    m.emplace("base64_encode", static_cast<int>(F::f_base64_encode));
    m.emplace("base64_url_safe_decode", static_cast<int>(F::f_base64_url_safe_decode));
    m.emplace("base64_url_safe_encode", static_cast<int>(F::f_base64_url_safe_encode));
    m.emplace("capitalize", static_cast<int>(F::f_capitalize));
    m.emplace("ceil", static_cast<int>(F::f_ceil));
    m.emplace("compact", static_cast<int>(F::f_compact));
    m.emplace("concat", static_cast<int>(F::f_concat));
    m.emplace("date", static_cast<int>(F::f_date));
    m.emplace("default", static_cast<int>(F::f_default));
    m.emplace("divided_by", static_cast<int>(F::f_divided_by));
    m.emplace("downcase", static_cast<int>(F::f_downcase));
    m.emplace("escape", static_cast<int>(F::f_escape));
    m.emplace("escape_once", static_cast<int>(F::f_escape_once));
    m.emplace("find", static_cast<int>(F::f_find));
    m.emplace("find_index", static_cast<int>(F::f_find_index));
    m.emplace("first", static_cast<int>(F::f_first));
    m.emplace("floor", static_cast<int>(F::f_floor));
    m.emplace("h", static_cast<int>(F::f_h));
    m.emplace("has", static_cast<int>(F::f_has));
    m.emplace("join", static_cast<int>(F::f_join));
    m.emplace("last", static_cast<int>(F::f_last));
    m.emplace("lstrip", static_cast<int>(F::f_lstrip));
    m.emplace("map", static_cast<int>(F::f_map));
    m.emplace("minus", static_cast<int>(F::f_minus));
    m.emplace("modulo", static_cast<int>(F::f_modulo));
    m.emplace("newline_to_br", static_cast<int>(F::f_newline_to_br));
    m.emplace("plus", static_cast<int>(F::f_plus));
    m.emplace("prepend", static_cast<int>(F::f_prepend));
    m.emplace("reject", static_cast<int>(F::f_reject));
    m.emplace("remove", static_cast<int>(F::f_remove));
    m.emplace("remove_first", static_cast<int>(F::f_remove_first));
    m.emplace("remove_last", static_cast<int>(F::f_remove_last));
    m.emplace("replace", static_cast<int>(F::f_replace));
    m.emplace("replace_first", static_cast<int>(F::f_replace_first));
    m.emplace("replace_last", static_cast<int>(F::f_replace_last));
    m.emplace("reverse", static_cast<int>(F::f_reverse));
    m.emplace("round", static_cast<int>(F::f_round));
    m.emplace("rstrip", static_cast<int>(F::f_rstrip));
    m.emplace("size", static_cast<int>(F::f_size));
    m.emplace("slice", static_cast<int>(F::f_slice));
    m.emplace("sort", static_cast<int>(F::f_sort));
    m.emplace("sort_natural", static_cast<int>(F::f_sort_natural));
    m.emplace("split", static_cast<int>(F::f_split));
    m.emplace("strip", static_cast<int>(F::f_strip));
    m.emplace("strip_html", static_cast<int>(F::f_strip_html));
    m.emplace("strip_newlines", static_cast<int>(F::f_strip_newlines));
    m.emplace("sum", static_cast<int>(F::f_sum));
    m.emplace("times", static_cast<int>(F::f_times));
    m.emplace("truncate", static_cast<int>(F::f_truncate));
    m.emplace("truncatewords", static_cast<int>(F::f_truncatewords));
    m.emplace("uniq", static_cast<int>(F::f_uniq));
    m.emplace("upcase", static_cast<int>(F::f_upcase));
    m.emplace("url_decode", static_cast<int>(F::f_url_decode));
    m.emplace("url_encode", static_cast<int>(F::f_url_encode));
    m.emplace("where", static_cast<int>(F::f_where));
    return m;
  }();
  auto it = ids.find(name);
  return it == ids.end() ? -1 : it->second;
}

bool apply_filter(Context& ctx, int filter, std::string_view name, Value& v, Args args,
                  KwArgs kwargs) {
  const auto id = static_cast<F>(filter);
  auto s = [&] {
    std::string t = str(v);
    ctx.count_work(t.size());
    return t;
  };
  auto no_args = [&] { arity(name, args, 0, 0); };

  // ---- strings ----------------------------------------------------------------------------------
  if (id == F::f_append || id == F::f_prepend) {
    arity(name, args, 1, 1);
    std::string a = str(args[0]);
    v = make_string(ctx, id == F::f_append ? s() + a : a + s());
  } else if (id == F::f_capitalize) {
    no_args();
    v = Value::string(change_case(s(), 'c'));
  } else if (id == F::f_downcase) {
    no_args();
    v = Value::string(change_case(s(), 'l'));
  } else if (id == F::f_upcase) {
    no_args();
    v = Value::string(change_case(s(), 'u'));
  } else if (id == F::f_escape || id == F::f_h) {
    no_args();
    if (!v.is_nil()) v = make_string(ctx, html_escape(s(), false));
  } else if (id == F::f_escape_once) {
    no_args();
    v = make_string(ctx, html_escape(s(), true));
  } else if (id == F::f_lstrip) {
    no_args();
    v = Value::string(std::string(strip_left(s())));
  } else if (id == F::f_rstrip) {
    no_args();
    v = Value::string(std::string(strip_right(s())));
  } else if (id == F::f_strip) {
    no_args();
    v = Value::string(std::string(strip_right(strip_left(s()))));
  } else if (id == F::f_newline_to_br) {
    no_args();
    std::string t = s(), out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
      if (t[i] == '\n')
        out += "<br />\n";
      else
        out += t[i];
    }
    v = make_string(ctx, std::move(out));
  } else if (id == F::f_strip_newlines) {
    no_args();
    std::string t = s(), out;
    for (char c : t)
      if (c != '\n' && c != '\r') out += c;
    v = Value::string(std::move(out));
  } else if (id == F::f_strip_html) {
    no_args();
    v = Value::string(strip_html(s()));
  } else if (id == F::f_remove) {
    arity(name, args, 1, 1);
    v = Value::string(replace_all(s(), str(args[0]), "", ctx));
  } else if (id == F::f_remove_first) {
    arity(name, args, 1, 1);
    v = Value::string(replace_first(s(), str(args[0]), ""));
  } else if (id == F::f_remove_last) {
    arity(name, args, 1, 1);
    v = Value::string(replace_last(s(), str(args[0]), ""));
  } else if (id == F::f_replace) {
    arity(name, args, 1, 2);
    v = make_string(ctx, replace_all(s(), str(args[0]), str(arg(args, 1)), ctx));
  } else if (id == F::f_replace_first) {
    arity(name, args, 1, 2);
    v = make_string(ctx, replace_first(s(), str(args[0]), str(arg(args, 1))));
  } else if (id == F::f_replace_last) {
    arity(name, args, 2, 2);
    v = make_string(ctx, replace_last(s(), str(args[0]), str(args[1])));
  } else if (id == F::f_truncate) {
    arity(name, args, 0, 2);
    std::int64_t len = args.empty() ? 50 : to_int_arg(name, args[0], "length");
    std::string ell = args.size() > 1 ? str(args[1]) : "...";
    std::string t = s();
    auto starts = char_starts(t);
    std::int64_t chars = static_cast<std::int64_t>(starts.size()) - 1;
    if (chars <= len) {
      v = Value::string(std::move(t));
    } else {
      std::int64_t keep = len - static_cast<std::int64_t>(text::count_scalars(ell));
      if (keep < 0) keep = 0;
      v = Value::string(t.substr(0, starts[static_cast<std::size_t>(keep)]) + ell);
    }
  } else if (id == F::f_truncatewords) {
    arity(name, args, 0, 2);
    std::int64_t words = args.empty() ? 15 : to_int_arg(name, args[0], "word count");
    if (words <= 0) words = 1;
    std::string ell = args.size() > 1 ? str(args[1]) : "...";
    std::string t = s();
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
      v = Value::string(std::move(t));
    } else {
      std::string out;
      for (std::int64_t i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += ws[static_cast<std::size_t>(i)];
      }
      v = Value::string(out + ell);
    }
  } else if (id == F::f_url_encode) {
    no_args();
    if (!v.is_nil()) v = Value::string(url_encode(s()));
  } else if (id == F::f_url_decode) {
    no_args();
    if (!v.is_nil()) v = Value::string(url_decode(s()));
  } else if (id == F::f_base64_encode || id == F::f_base64_url_safe_encode) {
    no_args();
    v = Value::string(base64_encode(s(), id != F::f_base64_encode));
  } else if (id == F::f_base64_decode || id == F::f_base64_url_safe_decode) {
    no_args();
    v = Value::string(base64_decode(name, s(), id != F::f_base64_decode));
  } else if (id == F::f_split) {
    arity(name, args, 1, 1);
    std::string t = s();
    std::string sep = str(args[0]);
    Array parts;
    auto push = [&](Value piece) {
      parts.push_back(std::move(piece));
      if ((parts.size() & 1023) == 0) check_items(ctx, parts.size());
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
    check_items(ctx, parts.size());
    v = Value::array(std::move(parts));
  } else if (id == F::f_slice) {
    arity(name, args, 1, 2);
    std::int64_t start = to_int_arg(name, args[0], "start");
    std::int64_t len = 1;
    if (args.size() > 1 && !args[1].is_nil()) len = to_int_arg(name, args[1], "length");
    auto window = [&](std::int64_t size, std::int64_t& b, std::int64_t& e) {
      b = start < 0 ? start + size : start;
      if (b < 0 || b > size || len <= 0) {
        b = e = 0;
        return;
      }
      e = len > size - b ? size : b + len;
    };
    if (v.is_list()) {
      std::int64_t b = 0, e = 0;
      window(static_cast<std::int64_t>(v.list_size()), b, e);
      Array out;
      for (std::int64_t i = b; i < e; ++i)
        out.push_back(v.list_at(static_cast<std::size_t>(i)));
      v = Value::array(std::move(out));
    } else if (v.is_string()) {
      std::string t = s();
      auto starts = char_starts(t);
      std::int64_t b = 0, e = 0;
      window(static_cast<std::int64_t>(starts.size()) - 1, b, e);
      v = Value::string(
          t.substr(starts[static_cast<std::size_t>(b)],
                   starts[static_cast<std::size_t>(e)] - starts[static_cast<std::size_t>(b)]));
    } else {
      v = Value();
    }
  }
  // ---- numbers ----------------------------------------------------------------------------------
  else if (id == F::f_plus || id == F::f_minus || id == F::f_times) {
    arity(name, args, 1, 1);
    v = arith(name, v, args[0], id == F::f_plus ? '+' : id == F::f_minus ? '-' : '*');
  } else if (id == F::f_divided_by || id == F::f_modulo) {
    arity(name, args, 1, 1);
    Value d = to_number_strict(name, args[0]);
    v = arith(name, v, d, id == F::f_modulo ? '%' : '/');
  } else if (id == F::f_abs) {
    no_args();
    Value x = to_number(v);
    if (x.kind() == K::Int)
      v = x.as_int() == std::numeric_limits<std::int64_t>::min()
              ? Value::number(9.2233720368547758e18)
              : Value::integer(std::llabs(x.as_int()));
    else
      v = Value::number(std::fabs(x.as_float()));
  } else if (id == F::f_ceil || id == F::f_floor) {
    no_args();
    Value x = to_number(v);
    if (x.kind() == K::Float)
      v = float_or_int(id == F::f_ceil ? std::ceil(x.as_float()) : std::floor(x.as_float()));
    else
      v = x;
  } else if (id == F::f_round) {
    arity(name, args, 0, 1);
    Value x = to_number(v);
    std::int64_t places = 0;
    bool has_places = false;
    if (!args.empty() && !args[0].is_nil()) {
      Value p = to_number(args[0]);
      places = p.kind() == K::Int ? p.as_int() : static_cast<std::int64_t>(p.as_float());
      has_places = places != 0;
    }
    if (x.kind() == K::Int) {
      if (places < 0) {
        double f = std::pow(10.0, static_cast<double>(-places));
        v = float_or_int(std::round(static_cast<double>(x.as_int()) / f) * f);
      } else {
        v = x;
      }
    } else if (!has_places) {
      v = float_or_int(std::round(x.as_float()));
    } else if (places < 0) {
      double f = std::pow(10.0, static_cast<double>(-places));
      v = float_or_int(std::round(x.as_float() / f) * f);
    } else {
      if (places > 15) {
        v = x;
      } else {
        // Round the decimal spelling, not the binary value, so 2.675 rounds to 2.68.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", x.as_float());
        double f = std::pow(10.0, static_cast<double>(places));
        double r = std::round(x.as_float() * f) / f;
        v = Value::number(r);
      }
    }
  } else if (id == F::f_at_least || id == F::f_at_most) {
    arity(name, args, 1, 1);
    Value x = to_number(v), y = to_number(args[0]);
    bool pick_y = id == F::f_at_least ? less_than(x, y) : less_than(y, x);
    v = pick_y ? y : x;
  }
  // ---- lists ------------------------------------------------------------------------------------
  else if (id == F::f_size) {
    no_args();
    if (v.is_string())
      v = Value::integer(static_cast<std::int64_t>(text::count_scalars(v.str())));
    else if (v.is_list())
      v = Value::integer(static_cast<std::int64_t>(v.list_size()));
    else if (v.kind() == K::Hash)
      v = Value::integer(static_cast<std::int64_t>(v.hash_size()));
    else
      v = Value::integer(0);
  } else if (id == F::f_first || id == F::f_last) {
    no_args();
    if (v.is_list()) {
      std::size_t sz = v.list_size();
      v = sz == 0 ? Value() : v.list_at(id == F::f_first ? 0 : sz - 1);
    } else if (v.is_string()) {
      std::string t = s();
      auto starts = char_starts(t);
      if (starts.size() < 2)
        v = Value();
      else if (id == F::f_first)
        v = Value::string(t.substr(0, starts[1]));
      else
        v = Value::string(t.substr(starts[starts.size() - 2]));
    } else if (v.kind() == K::Hash && id == F::f_first) {
      v = v.get("first");
    } else {
      v = Value();
    }
  } else if (id == F::f_join) {
    arity(name, args, 0, 1);
    if (v.is_list()) {
      std::string sep = args.empty() ? " " : str(args[0]);
      Array items = flat_items(ctx, v);
      std::string out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        items[i].print(out);
        check_size(ctx, out.size());
      }
      v = Value::string(std::move(out));
    }
  } else if (id == F::f_concat) {
    arity(name, args, 1, 1);
    if (!args[0].is_list()) fail(name, "expected an array argument");
    Array out = flat_items(ctx, v);
    Array more = items_of(ctx, args[0]);
    check_items(ctx, out.size() + more.size());
    out.insert(out.end(), more.begin(), more.end());
    v = Value::array(std::move(out));
  } else if (id == F::f_reverse) {
    no_args();
    if (v.is_list()) {
      Array out = items_of(ctx, v);
      std::reverse(out.begin(), out.end());
      v = Value::array(std::move(out));
    }
  } else if (id == F::f_compact) {
    arity(name, args, 0, 1);
    Array out;
    for (auto& item : flat_items(ctx, v))
      if (args.empty() ? !item.is_nil() : !property(item, args[0]).is_nil()) out.push_back(item);
    v = Value::array(std::move(out));
  } else if (id == F::f_map) {
    arity(name, args, 1, 1);
    if (v.is_nil()) return true;
    Array out;
    for (auto& item : flat_items(ctx, v)) {
      if (item.is_nil())
        out.push_back(Value());
      else if (item.kind() == K::Hash || item.kind() == K::Loop || item.is_string() ||
               item.kind() == K::Int)
        out.push_back(property(item, args[0]));
      else
        fail(name, "cannot map a property of " + item.to_string());
    }
    v = Value::array(std::move(out));
  } else if (id == F::f_sort || id == F::f_sort_natural) {
    arity(name, args, 0, 1);
    if (!v.is_list()) return true;
    Array items = flat_items(ctx, v);
    bool by_prop = !args.empty() && !args[0].is_nil();
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& it : items)
      keyed.emplace_back(by_prop ? property(it, args[0]) : it, it);
    if (id == F::f_sort) {
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return compare_for_sort(a.first, b.first) < 0;
      });
    } else {
      std::vector<std::pair<std::string, std::size_t>> keys;
      for (std::size_t i = 0; i < keyed.size(); ++i)
        keys.emplace_back(change_case(keyed[i].first.to_string(), 'l'), i);
      std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool an = keyed[a.second].first.is_nil(), bn = keyed[b.second].first.is_nil();
        if (an != bn) return bn;
        return a.first < b.first;
      });
      std::vector<std::pair<Value, Value>> sorted;
      for (auto& k : keys)
        sorted.push_back(keyed[k.second]);
      keyed.swap(sorted);
    }
    Array out;
    for (auto& p : keyed)
      out.push_back(p.second);
    v = Value::array(std::move(out));
  } else if (id == F::f_uniq) {
    arity(name, args, 0, 1);
    if (!v.is_list()) return true;
    // Scalars are deduplicated through a set keyed by kind and printed form (so 1 and 1.0 stay
    // apart, as in the reference); lists and hashes by comparison with the ones kept so far.
    Array out, complex_keys;
    std::unordered_set<std::string> seen_scalars;
    for (auto& item : flat_items(ctx, v)) {
      Value k = args.empty() ? item : property(item, args[0]);
      bool seen = false;
      if (k.kind() == K::Array || k.kind() == K::Range || k.kind() == K::Hash ||
          k.kind() == K::Loop) {
        for (const auto& e : complex_keys) {
          ctx.count_work(1);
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
  } else if (id == F::f_sum) {
    arity(name, args, 0, 1);
    bool by_prop = !args.empty() && !args[0].is_nil();
    bool is_float = false;
    std::int64_t isum = 0;
    double fsum = 0;
    for (auto& item : flat_items(ctx, v)) {
      Value x;
      if (by_prop) {
        if (item.kind() != K::Hash) fail(name, "cannot sum a property of " + item.to_string());
        x = to_number(property(item, args[0]));
      } else {
        x = item.kind() == K::Hash ? Value::integer(0) : to_number(item);
      }
      if (x.kind() == K::Float) is_float = true;
      fsum += as_double(x);
      if (x.kind() == K::Int && __builtin_add_overflow(isum, x.as_int(), &isum))
        fail(name, "integer overflow");
    }
    v = is_float ? Value::number(fsum) : Value::integer(isum);
  } else if (id == F::f_where || id == F::f_reject || id == F::f_find || id == F::f_find_index ||
             id == F::f_has) {
    arity(name, args, 1, 2);
    if (v.is_nil()) {
      v = id == F::f_has ? Value::boolean(false) : Value();
      return true;
    }
    if (id == F::f_where && !v.is_list() && v.kind() != K::Hash) fail(name, "expected an array");
    Array items = flat_items(ctx, v);
    bool has_value = args.size() > 1;
    Value value = arg(args, 1);
    // Like the reference, a nil or boolean item (which has no properties) or an undefined
    // property makes the whole result nil (an empty list for where/reject).
    bool unusable = id != F::f_where && id != F::f_has && args[0].is_nil();
    for (const auto& item : items)
      if (id != F::f_where && (item.is_nil() || item.kind() == K::Bool)) unusable = true;
    if (unusable) {
      v = id == F::f_reject ? Value::array({}) : Value();
      return true;
    }
    if (id == F::f_where || id == F::f_reject) {
      Array out;
      for (auto& item : items)
        if (matches(item, args[0], value, has_value) == (id == F::f_where)) out.push_back(item);
      v = Value::array(std::move(out));
    } else {
      Value found;
      bool hit = false;
      std::size_t index = 0;
      for (std::size_t i = 0; i < items.size(); ++i)
        if (matches(items[i], args[0], value, has_value)) {
          found = items[i];
          index = i;
          hit = true;
          break;
        }
      if (id == F::f_has)
        v = Value::boolean(hit);
      else if (id == F::f_find)
        v = hit ? found : Value();
      else
        v = hit ? Value::integer(static_cast<std::int64_t>(index)) : Value();
    }
  }
  // ---- other ------------------------------------------------------------------------------------
  else if (id == F::f_default) {
    arity(name, args, 0, 1);
    bool allow_false = false;
    for (const auto& [k, val] : kwargs)
      if (k == "allow_false") allow_false = val.truthy();
    bool keep = v.truthy() || (allow_false && v.kind() == K::Bool);
    if (keep && (v.is_string() || v.is_list() || v.kind() == K::Hash || v.kind() == K::Empty))
      keep = !v.is_empty();
    if (!keep) v = arg(args, 0);
  } else if (id == F::f_date) {
    arity(name, args, 1, 1);
    if (v.is_nil()) return true;
    if (args[0].is_nil()) return true;
    std::string fmt = str(args[0]);
    std::int64_t epoch = 0;
    if (fmt.empty() || !parse_date(v, epoch)) return true;
    v = Value::string(strftime_utc(epoch, fmt));
  } else {
    return false;
  }
  return true;
}

} // namespace quenlo::liquid
