// Render-time values: conversion from JSON, printing, equality, ordering and membership.
#include "liquid/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "liquid/ascii.h"
#include "text/float_digits.h"
#include "text/utf8.h"
#include "json/to_value.h"

namespace quenlo::liquid {

Value Value::from_json(const Json& j) {
  struct Maker {
    Value null() { return Value(); }
    Value boolean(bool b) { return Value::boolean(b); }
    Value integer(std::int64_t i) { return Value::integer(i); }
    // Wider than the engine's integers: kept exact for printing, refused in arithmetic.
    Value wide_unsigned(std::uint64_t u) { return big_integer(std::to_string(u)); }
    Value number(double f) { return Value::number(f); }
    Value string(const std::string& s) { return view(s); }
    Value array(const Json& c) { return container(c, Kind::Array); }
    Value object(const Json& c) { return container(c, Kind::Hash); }
    Value container(const Json& c, Kind kind) {
      Value v;
      v.kind_ = kind;
      v.json_ = &c;
      return v;
    }
  };
  return json::to_value(j, Maker{});
}

std::size_t Value::list_size() const {
  if (kind_ == Kind::Range) {
    if (hi_ < i_) return 0;
    // Computed unsigned: the span of a range can exceed what a signed integer holds.
    std::uint64_t span = static_cast<std::uint64_t>(hi_) - static_cast<std::uint64_t>(i_);
    // Capped so that every size fits a signed integer; no loop gets anywhere near it.
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::size_t>(span >= cap ? cap : span + 1);
  }
  if (kind_ != Kind::Array) return 0;
  return arr_ ? arr_->size() : json_->size();
}

Value Value::list_at(std::size_t i) const {
  if (kind_ == Kind::Range)
    return integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(i_) + i));
  return arr_ ? (*arr_)[i] : from_json((*json_)[i]);
}

Array Value::to_array() const {
  Array out;
  std::size_t n = list_size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(list_at(i));
  return out;
}

Value Value::hash_get(std::string_view key) const {
  auto it = json_->find(key);
  if (it == json_->end()) return Value();
  return from_json(*it);
}

bool Value::hash_has(std::string_view key) const {
  return json_->find(key) != json_->end();
}

Value Value::get(std::string_view key) const {
  switch (kind_) {
  case Kind::Hash:
    if (auto it = json_->find(key); it != json_->end()) return from_json(*it);
    if (key == "size") return integer(static_cast<std::int64_t>(json_->size()));
    if (key == "first" && !json_->empty()) {
      auto it = json_->begin();
      return array({view(it.key()), from_json(it.value())});
    }
    return Value();
  case Kind::Array:
  case Kind::Range: {
    std::size_t n = list_size();
    if (key == "size") return integer(static_cast<std::int64_t>(n));
    // A range's first and last are its bounds, even when it is empty (3..1).
    if (key == "first") return kind_ == Kind::Range ? integer(i_) : n ? list_at(0) : Value();
    if (key == "last") return kind_ == Kind::Range ? integer(hi_) : n ? list_at(n - 1) : Value();
    return Value();
  }
  case Kind::String:
    if (key == "size") return integer(static_cast<std::int64_t>(text::count_scalars(s_)));
    return Value();
  case Kind::Loop:
    return loop_->get(key);
  case Kind::Int:
  case Kind::BigInt:
    // The reference answers an integer's size in bytes.
    return key == "size" ? integer(8) : Value();
  default:
    return Value();
  }
}

Value Value::get(const Value& key) const {
  if (key.kind_ == Kind::String) return get(key.s_);
  if (key.kind_ == Kind::Int && is_list()) {
    auto n = static_cast<std::int64_t>(list_size());
    std::int64_t i = key.i_ < 0 ? key.i_ + n : key.i_;
    if (i < 0 || i >= n) return Value();
    return list_at(static_cast<std::size_t>(i));
  }
  return Value();
}

void print_float(double f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits, then laid out as fixed or exponent notation.
  text::ShortestDigits sd = text::shortest_digits(f);
  std::string_view digits = sd.digits();
  int decpt = sd.decpt;
  bool neg = sd.negative;
  if (neg) out += '-';
  if (f == 0) {
    out += "0.0";
    return;
  }
  // Fixed notation below 1e16, except that a whole number of 16 digits already takes the
  // exponent form ("1.0e+15", "1.234567890123456e+15") while one with a fraction does not.
  bool fixed = decpt > 0 && (decpt < 16 || (decpt == 16 && static_cast<int>(digits.size()) > 16));
  if (fixed) {
    if (static_cast<int>(digits.size()) <= decpt) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decpt));
    }
  } else if (decpt <= 0 && decpt > -4) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else {
    out += digits[0];
    out += '.';
    out += digits.size() > 1 ? std::string_view(digits).substr(1) : std::string_view("0");
    char e[16];
    std::snprintf(e, sizeof e, "e%+03d", decpt - 1);
    out += e;
  }
}

namespace {
// Input data may nest arbitrarily deep; printing and comparing recurse, so they stop with an
// error instead of running out of stack.
constexpr int MAX_DATA_NESTING = 1000;

void check_depth(int depth) {
  if (depth > MAX_DATA_NESTING) throw RenderError("data nested too deeply");
}

void print_json(const Json& j, std::string& out, int depth);

void print_hash_json(const Json& j, std::string& out, int depth) {
  check_depth(depth);
  // Hashes print as the reference's inspect form: {"key"=>value, ...}.
  out += '{';
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += "=>";
    print_json(it.value(), out, depth + 1);
  }
  out += '}';
}

void print_json(const Json& j, std::string& out, int depth) {
  check_depth(depth);
  switch (j.type()) {
  case Json::value_t::null:
    out += "nil";
    break;
  case Json::value_t::string:
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    break;
  case Json::value_t::object:
    print_hash_json(j, out, depth + 1);
    break;
  case Json::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto& e : j) {
      if (!first) out += ", ";
      first = false;
      print_json(e, out, depth + 1);
    }
    out += ']';
    break;
  }
  case Json::value_t::number_float:
    print_float(j.get<double>(), out);
    break;
  default:
    out += j.dump();
  }
}
} // namespace

void Value::print(std::string& out, int depth) const {
  check_depth(depth);
  switch (kind_) {
  case Kind::Nil:
  case Kind::Empty:
  case Kind::Blank:
    break;
  case Kind::Bool:
    out += i_ ? "true" : "false";
    break;
  case Kind::Int: {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i_);
    out.append(buf, r.ptr);
    break;
  }
  case Kind::Float:
    print_float(f_, out);
    break;
  case Kind::String:
    out += s_;
    break;
  case Kind::Array:
  case Kind::Range:
    if (kind_ == Kind::Range) {
      out += std::to_string(i_);
      out += "..";
      out += std::to_string(hi_);
      break;
    }
    // Nested lists print flattened, nil as nothing.
    for (std::size_t i = 0, n = list_size(); i < n; ++i)
      list_at(i).print(out, depth + 1);
    break;
  case Kind::Hash:
    print_hash_json(*json_, out, depth + 1);
    break;
  case Kind::Loop:
    // Loop objects print as the reference's class names.
    out += loop_->tablerow ? "Liquid::TablerowloopDrop" : "Liquid::ForloopDrop";
    break;
  case Kind::BigInt:
    out += s_;
    break;
  }
}

void Value::inspect(std::string& out, int depth) const {
  check_depth(depth);
  switch (kind_) {
  case Kind::Nil:
    out += "nil";
    break;
  case Kind::String:
    out += Json(s_).dump(-1, ' ', false, Json::error_handler_t::replace);
    break;
  case Kind::Array: {
    out += '[';
    for (std::size_t i = 0, n = list_size(); i < n; ++i) {
      if (i) out += ", ";
      list_at(i).inspect(out, depth + 1);
    }
    out += ']';
    break;
  }
  default:
    print(out, depth);
  }
}

bool Value::is_empty() const {
  switch (kind_) {
  case Kind::String:
    return s_.empty();
  case Kind::Array:
    return list_size() == 0;
  case Kind::Hash:
    return json_->empty();
  case Kind::Empty:
    return true;
  default: // a range has no emptiness test in the reference, even (3..1)
    return false;
  }
}

bool Value::is_blank() const {
  switch (kind_) {
  case Kind::Nil:
  case Kind::Blank:
  case Kind::Empty:
    return true;
  case Kind::Bool:
    return i_ == 0;
  case Kind::String:
    for (char c : s_)
      if (!is_space(c)) return false;
    return true;
  default:
    return is_empty();
  }
}

namespace {
bool json_equal(const Json& a, const Json& b, int depth) {
  check_depth(depth);
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i], depth + 1)) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other, depth + 1)) return false;
    }
    return true;
  }
  return a == b;
}
} // namespace

// Liquid `==`.
bool Value::equals(const Value& other, int depth) const {
  check_depth(depth);
  const Value& a = *this;
  const Value& b = other;
  using K = Value::Kind;
  // `empty` and `blank` are tests of the other side; two of them equal nothing, as in the
  // reference.
  bool a_test = a.kind_ == K::Empty || a.kind_ == K::Blank;
  bool b_test = b.kind_ == K::Empty || b.kind_ == K::Blank;
  if (a_test && b_test) return false;
  if (a.kind_ == K::Empty) return b.is_empty();
  if (b.kind_ == K::Empty) return a.is_empty();
  if (a.kind_ == K::Blank) return b.is_blank();
  if (b.kind_ == K::Blank) return a.is_blank();
  if (a.is_number() && b.is_number()) {
    if (a.kind_ == K::Int && b.kind_ == K::Int) return a.i_ == b.i_;
    double x = a.kind_ == K::Int ? static_cast<double>(a.i_) : a.f_;
    double y = b.kind_ == K::Int ? static_cast<double>(b.i_) : b.f_;
    return x == y;
  }
  if (a.kind_ == K::BigInt || b.kind_ == K::BigInt) {
    if (a.kind_ == K::BigInt && b.kind_ == K::BigInt) return a.s_ == b.s_;
    // Beyond 64 bits, an integer equals only a float of the same value.
    const Value& big = a.kind_ == K::BigInt ? a : b;
    const Value& other = a.kind_ == K::BigInt ? b : a;
    return other.kind_ == K::Float && std::strtod(std::string(big.s_).c_str(), nullptr) == other.f_;
  }
  // A range equals only a range with the same bounds, never an array.
  if (a.kind_ == K::Range || b.kind_ == K::Range)
    return a.kind_ == b.kind_ &&
           (a.list_size() == 0 ? b.list_size() == 0 : a.i_ == b.i_ && a.hi_ == b.hi_);
  if (a.is_list() && b.is_list()) {
    std::size_t n = a.list_size();
    if (n != b.list_size()) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!a.list_at(i).equals(b.list_at(i), depth + 1)) return false;
    return true;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
  case K::Nil:
    return true;
  case K::Bool:
    return a.i_ == b.i_;
  case K::String:
    return a.s_ == b.s_;
  case K::Hash:
    return json_equal(*a.json_, *b.json_, depth + 1);
  case K::Loop:
    return a.loop_ == b.loop_;
  default:
    return false;
  }
}

namespace {
std::string kind_name(const Value& v) {
  switch (v.kind()) {
  case Value::Kind::Bool:
    return v.as_bool() ? "true" : "false";
  case Value::Kind::Int:
  case Value::Kind::Float:
  case Value::Kind::BigInt:
    return "a number";
  case Value::Kind::String:
    return "a string";
  case Value::Kind::Array:
  case Value::Kind::Range:
    return "an array";
  case Value::Kind::Hash:
    return "a hash";
  default:
    return "an object";
  }
}
} // namespace

namespace {
// Liquid's ordering: numbers with numbers, strings with strings (bytewise). A string against a
// number is an error, as in the reference; every other pair of kinds (nil, booleans, lists,
// hashes, `empty`) has no order there, and the comparison is false. Returns false when
// unordered, else sets `cmp` to -1, 0 or 1.
bool order(const Value& a, const Value& b, int& cmp) {
  using K = Value::Kind;
  auto number = [](const Value& v) {
    return v.kind() == K::Int      ? static_cast<double>(v.as_int())
           : v.kind() == K::BigInt ? std::strtod(std::string(v.digits()).c_str(), nullptr)
                                   : v.as_float();
  };
  bool a_num = a.is_number() || a.kind() == K::BigInt;
  bool b_num = b.is_number() || b.kind() == K::BigInt;
  if (a_num && b_num) {
    if (a.kind() == K::Int && b.kind() == K::Int) {
      cmp = a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
      return true;
    }
    double x = number(a), y = number(b);
    if (std::isnan(x) || std::isnan(y)) return false;
    cmp = x < y ? -1 : x > y ? 1 : 0;
    return true;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.str().compare(b.str());
    cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    return true;
  }
  if ((a.is_string() && b_num) || (a_num && b.is_string()))
    throw RenderError("cannot compare " + kind_name(a) + " with " + kind_name(b));
  return false;
}
} // namespace

bool less_than(const Value& a, const Value& b) {
  int cmp = 0;
  return order(a, b, cmp) && cmp < 0;
}

bool less_or_equal(const Value& a, const Value& b) {
  int cmp = 0;
  return order(a, b, cmp) && cmp <= 0;
}

bool contains(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_nil() || b.is_nil() || (b.kind() == K::Bool && !b.as_bool())) return false;
  if (a.is_string()) {
    // The needle as text: an array in its inspect form, as the reference converts it.
    std::string needle;
    if (b.kind() == K::Array)
      b.inspect(needle);
    else
      b.print(needle);
    return a.str().find(needle) != std::string_view::npos;
  }
  if (a.kind() == K::Range) {
    // Membership by bounds, so a float between them is included.
    if (!b.is_number()) return false;
    double x = b.kind() == K::Int ? static_cast<double>(b.as_int()) : b.as_float();
    return a.list_size() > 0 && static_cast<double>(a.get("first").as_int()) <= x &&
           x <= static_cast<double>(a.get("last").as_int());
  }
  if (a.is_list()) {
    for (std::size_t i = 0, n = a.list_size(); i < n; ++i)
      if (a.list_at(i) == b) return true;
    return false;
  }
  if (a.kind() == K::Hash && b.is_string()) return a.hash_has(b.str());
  return false;
}

Value LoopState::get(std::string_view key) const {
  if (key == "length") return Value::integer(length);
  if (key == "index") return Value::integer(index0 + 1);
  if (key == "index0") return Value::integer(index0);
  if (key == "rindex") return Value::integer(length - index0);
  if (key == "rindex0") return Value::integer(length - index0 - 1);
  if (key == "first") return Value::boolean(index0 == 0);
  if (key == "last") return Value::boolean(index0 == length - 1);
  if (key == "name") return Value::view(name);
  if (key == "parentloop") return parent ? Value::loop(parent) : Value();
  if (tablerow) {
    std::int64_t c = cols > 0 ? cols : length;
    std::int64_t col0 = c ? index0 % c : 0;
    if (key == "col") return Value::integer(col0 + 1);
    if (key == "col0") return Value::integer(col0);
    if (key == "col_first") return Value::boolean(col0 == 0);
    if (key == "col_last") return Value::boolean(col0 == c - 1 || index0 == length - 1);
    if (key == "row") return Value::integer(c ? index0 / c + 1 : 1);
  }
  return Value();
}

} // namespace quenlo::liquid
