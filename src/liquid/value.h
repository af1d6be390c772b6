// Render-time values. Strings, arrays and hashes from the input borrow the JSON they came from;
// only what a template computes (filter results, captures, split lists) is owned.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace quenlo::liquid {

using json::Json;

// Thrown inside the engine only; the public functions turn it into an Error with a place.
struct RenderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoopState;
class Value;
using Array = std::vector<Value>;

class Value {
public:
  enum class Kind : std::uint8_t {
    Nil,
    Bool,
    Int,
    Float,
    String,
    Array,  // owned list or borrowed JSON array
    Hash,   // borrowed JSON object
    Range,  // inclusive integer range
    Empty,  // the `empty` literal
    Blank,  // the `blank` literal
    Loop,   // forloop / tablerowloop
    BigInt, // integer literal beyond 64 bits: printed and compared, refused in arithmetic
  };

  Value() = default;
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.i_ = b;
    return v;
  }
  static Value integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
  }
  static Value number(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
  }
  // Borrows: the text must outlive the value (template source or the JSON input).
  static Value view(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = s;
    return v;
  }
  static Value string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    auto owned = std::make_shared<const std::string>(std::move(s));
    v.s_ = *owned;
    v.hold_ = std::move(owned);
    return v;
  }
  static Value array(Array items) {
    Value v;
    v.kind_ = Kind::Array;
    auto owned = std::make_shared<const Array>(std::move(items));
    v.arr_ = owned.get();
    v.hold_ = std::move(owned);
    return v;
  }
  // `digits`: an optional '-' and decimal digits without leading zeros.
  static Value big_integer(std::string digits) {
    Value v = string(std::move(digits));
    v.kind_ = Kind::BigInt;
    return v;
  }
  static Value range(std::int64_t lo, std::int64_t hi) {
    Value v;
    v.kind_ = Kind::Range;
    v.i_ = lo;
    v.hi_ = hi;
    return v;
  }
  static Value special(Kind k) {
    Value v;
    v.kind_ = k;
    return v;
  }
  static Value loop(const LoopState* state) {
    Value v;
    v.kind_ = Kind::Loop;
    v.loop_ = state;
    return v;
  }
  // Borrows `j`, which must outlive the value.
  static Value from_json(const Json& j);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::Nil; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_list() const { return kind_ == Kind::Array || kind_ == Kind::Range; }
  bool truthy() const { return !(kind_ == Kind::Nil || (kind_ == Kind::Bool && i_ == 0)); }

  bool as_bool() const { return i_ != 0; }
  std::int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  std::string_view str() const { return s_; }
  const Json* json_hash() const { return json_; }

  // The digits of a BigInt.
  std::string_view digits() const { return s_; }
  // Lists (arrays and ranges).
  std::size_t list_size() const;
  Value list_at(std::size_t i) const;
  Array to_array() const; // copies a list into owned values

  // Hashes.
  std::size_t hash_size() const { return json_->size(); }
  Value hash_get(std::string_view key) const; // nil when absent
  bool hash_has(std::string_view key) const;

  // Property or index access: `a.b`, `a[0]`, `a['b']`, including size/first/last.
  Value get(const Value& key) const;
  Value get(std::string_view key) const;

  // Appends the printed form.
  void print(std::string& out, int depth = 0) const;
  std::string to_string() const {
    std::string s;
    print(s);
    return s;
  }

  // Appends the inspect form: strings quoted, nil as "nil", lists in brackets.
  void inspect(std::string& out, int depth = 0) const;

  // `empty` and `blank` tests.
  bool is_empty() const;
  bool is_blank() const;

private:
  Kind kind_ = Kind::Nil;
  std::int64_t i_ = 0;
  union {
    double f_ = 0;
    std::int64_t hi_;
  };
  std::string_view s_;
  const Array* arr_ = nullptr;
  const Json* json_ = nullptr; // borrowed array or object
  const LoopState* loop_ = nullptr;
  std::shared_ptr<const void> hold_;

  bool equals(const Value& other, int depth) const;
  friend bool operator==(const Value& a, const Value& b) { return a.equals(b, 0); }
};

// Liquid `<`: false for nil and for mismatched kinds that the reference treats as not ordered;
// throws RenderError for the pairs that are errors (a string against a number).
bool less_than(const Value& a, const Value& b);
bool less_or_equal(const Value& a, const Value& b);
bool contains(const Value& a, const Value& b);

// Appends a float the way the reference prints it ("3.0", "0.1", "1.0e+16").
void print_float(double f, std::string& out);

// Loop variables: forloop, and tablerowloop when `cols` is set.
struct LoopState {
  std::string_view name;
  std::int64_t length = 0;
  std::int64_t index0 = 0;
  const LoopState* parent = nullptr;
  bool tablerow = false;
  std::int64_t cols = 0;
  Value get(std::string_view key) const;
};

} // namespace quenlo::liquid
