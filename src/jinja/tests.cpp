// The built-in tests (`x is defined`, `x is divisibleby 3`...): one function per test and the
// table that names them.
#include <algorithm>
#include <cmath>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"
#include "jinja/signatures.h"
#include "text/case_map.h"

namespace quenlo::jinja {

namespace {

// Looks at the positional argument `pos` first and then the keyword `name`. When neither is given
// it fails as a TypeError naming the parameter, so each test can return a reference without
// checking for null.
const Value& need(const CallArgs& a, std::size_t pos, std::string_view name) {
  const Value* v = a.get(pos, name);
  if (!v) fail(ErrorKind::Type, "missing required argument '" + std::string(name) + "'");
  return *v;
}

// `want` picks the comparison: 0 is <, 1 is <=, 2 is >, 3 is >=. `want & 3` keeps the index inside
// OPS, and the operator string only feeds compare's error message. An undefined operand fails here
// before compare sees it.
bool ordered(const Value& a, const Value& b, int want) {
  if (a.is_undefined() || b.is_undefined()) fail(ErrorKind::Undefined, "value is undefined");
  static constexpr std::string_view OPS[] = {"<", "<=", ">", ">="};
  int c = compare(a, b, OPS[want & 3]);
  switch (want) {
  case 0:
    return c < 0;
  case 1:
    return c <= 0;
  case 2:
    return c > 0;
  default:
    return c >= 0;
  }
}

bool test_defined(Context&, const Value& v, CallArgs&) {
  return !v.is_undefined();
}

bool test_undefined(Context&, const Value& v, CallArgs&) {
  return v.is_undefined();
}

bool test_none(Context&, const Value& v, CallArgs&) {
  return v.is_none();
}

bool test_boolean(Context&, const Value& v, CallArgs&) {
  return v.kind == Kind::Bool;
}

bool test_true(Context&, const Value& v, CallArgs&) {
  return v.kind == Kind::Bool && v.b;
}

bool test_false(Context&, const Value& v, CallArgs&) {
  return v.kind == Kind::Bool && !v.b;
}

bool test_number(Context&, const Value& v, CallArgs&) {
  return v.is_number();
}

bool test_integer(Context&, const Value& v, CallArgs&) {
  return v.kind == Kind::Int;
}

bool test_float(Context&, const Value& v, CallArgs&) {
  return v.kind == Kind::Float;
}

bool test_string(Context&, const Value& v, CallArgs&) {
  return v.is_string();
}

bool test_mapping(Context&, const Value& v, CallArgs&) {
  return v.is_dict();
}

// An undefined value counts as a sequence here, as do strings, lists and dicts; numbers, objects
// and Json values fall to false.
bool test_sequence(Context&, const Value& v, CallArgs&) {
  // Dict views have a length but no subscripts.
  if (v.kind == Kind::List && !v.list_heap().view.empty()) return false;
  return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
}

bool test_iterable(Context&, const Value& v, CallArgs&) {
  return is_iterable(v);
}

bool test_callable(Context&, const Value& v, CallArgs&) {
  // Jinja2's undefined values define __call__ (it raises), so callable() is true of them.
  return v.is_callable() || v.is_undefined();
}

bool test_eq(Context&, const Value& v, CallArgs& a) {
  return equals(v, need(a, 0, "other"));
}

bool test_ne(Context&, const Value& v, CallArgs& a) {
  return !equals(v, need(a, 0, "other"));
}

bool test_lt(Context&, const Value& v, CallArgs& a) {
  return ordered(v, need(a, 0, "other"), 0);
}

bool test_le(Context&, const Value& v, CallArgs& a) {
  return ordered(v, need(a, 0, "other"), 1);
}

bool test_gt(Context&, const Value& v, CallArgs& a) {
  return ordered(v, need(a, 0, "other"), 2);
}

bool test_ge(Context&, const Value& v, CallArgs& a) {
  return ordered(v, need(a, 0, "other"), 3);
}

bool test_in(Context&, const Value& v, CallArgs& a) {
  return contains(need(a, 0, "seq"), v);
}

// The value is divisible when the remainder is falsy, meaning 0 or 0.0. For example 9 is
// divisibleby 3 gives 9 % 3 = 0, so true. The remainder comes from the same modulo the `%`
// operator uses.
bool test_divisibleby(Context& ctx, const Value& v, CallArgs& a) {
  Value r = binary_op(ctx, BinOp::Mod, v, need(a, 0, "num"));
  return !truthy(r);
}

// `value % 2` with Python's floored modulo, for integers and floats.
double python_mod2(const Value& v, std::string_view test) {
  // A bool counts as 0 or 1. C++ `%` truncates toward zero, so -3 % 2 is -1, and adding 2 gives
  // Python's 1. For floats, fmod(-3.0, 2.0) is -1.0, which becomes 1.0. A non-integral float such
  // as 2.5 gives 0.5, so it is neither even nor odd.
  if (v.kind == Kind::Int || v.kind == Kind::Bool) {
    std::int64_t r = (v.kind == Kind::Int ? v.i : v.b) % 2;
    return static_cast<double>(r < 0 ? r + 2 : r);
  }
  if (v.kind == Kind::Float) {
    double r = std::fmod(v.f, 2.0);
    return r < 0 ? r + 2.0 : r;
  }
  // An undefined value is reported through undefined_error; any other non-number gets the type
  // message naming the test.
  if (v.is_undefined()) undefined_error(v);
  fail(ErrorKind::Type, std::string(test) + " needs a number, not " + std::string(type_name(v)));
}

bool test_even(Context&, const Value& v, CallArgs&) {
  return python_mod2(v, "even") == 0.0;
}

bool test_odd(Context&, const Value& v, CallArgs&) {
  return python_mod2(v, "odd") == 1.0;
}

// Approximates Python's `is`, and values of different kinds are never the same. None and Undefined
// are each one object. Json values match by node pointer. Strings match only when they view the
// same bytes, so equal text held in separate storage is not the same. Anything else matches by
// shared heap pointer, and never when there is no heap.
bool test_sameas(Context&, const Value& v, CallArgs& a) {
  const Value& o = need(a, 0, "other");
  if (v.kind != o.kind) return false;
  switch (v.kind) {
  case Kind::None:
  case Kind::Undefined:
    return true;
  case Kind::Bool:
    return v.b == o.b;
  case Kind::Int:
    return v.i == o.i && v.i >= -5 && v.i <= 256; // small ints are shared objects in Python
  case Kind::Json:
    return v.j == o.j;
  case Kind::String:
    return v.s.data() == o.s.data() && v.s.size() == o.s.size();
  default:
    return v.heap && v.heap == o.heap;
  }
}

// Jinja2 asks str(value), so numbers and containers are judged by their printed text.
bool test_lower(Context&, const Value& v, CallArgs&) {
  if (v.is_string()) return text::is_lower_text(v.s);
  return text::is_lower_text(to_str(v));
}

bool test_upper(Context&, const Value& v, CallArgs&) {
  if (v.is_string()) return text::is_upper_text(v.s);
  return text::is_upper_text(to_str(v));
}

bool test_escaped(Context&, const Value& v, CallArgs&) {
  return v.is_string() && v.safe;
}

// True only for a string that names a filter registered in this context's environment; the `test`
// test below does the same for tests.
bool test_filter(Context& ctx, const Value& v, CallArgs&) {
  return v.is_string() && ctx.env().find_filter(v.s) != nullptr;
}

bool test_test(Context& ctx, const Value& v, CallArgs&) {
  return v.is_string() && ctx.env().find_test(v.s) != nullptr;
}

} // namespace

// Every built-in test by name; an alias is a second entry for the same function.
constexpr NamedFunction<TestFunction> BUILTIN_TESTS[] = {
    {"defined", test_defined},
    {"undefined", test_undefined},
    {"none", test_none},
    {"boolean", test_boolean},
    {"true", test_true},
    {"false", test_false},
    {"number", test_number},
    {"integer", test_integer},
    {"float", test_float},
    {"string", test_string},
    {"mapping", test_mapping},
    {"sequence", test_sequence},
    {"iterable", test_iterable},
    {"callable", test_callable},
    {"eq", test_eq},
    {"equalto", test_eq},
    {"==", test_eq},
    {"ne", test_ne},
    {"!=", test_ne},
    {"lt", test_lt},
    {"lessthan", test_lt},
    {"<", test_lt},
    {"le", test_le},
    {"<=", test_le},
    {"gt", test_gt},
    {"greaterthan", test_gt},
    {">", test_gt},
    {"ge", test_ge},
    {">=", test_ge},
    {"in", test_in},
    {"divisibleby", test_divisibleby},
    {"even", test_even},
    {"odd", test_odd},
    {"sameas", test_sameas},
    {"lower", test_lower},
    {"upper", test_upper},
    {"escaped", test_escaped},
    {"filter", test_filter},
    {"test", test_test},
};

// Registers each table entry under its own name, so an alias gets a second registration of the
// same function.
void register_builtin_tests(Environment& env) {
  for (const auto& t : BUILTIN_TESTS) {
    const Signature* signature = test_signature(t.name);
    if (signature == nullptr) {
      env.add_test(std::string(t.name), t.fn);
      continue;
    }
    // A test with a signature is wrapped so its arguments are checked before the function runs.
    // The captured pointer points into the namespace-scope TESTS table, so it stays valid for as
    // long as the environment does.
    env.add_test(std::string(t.name),
                 [fn = t.fn, signature](Context& ctx, const Value& v, CallArgs& args) {
                   check_arguments("test", *signature, args);
                   return fn(ctx, v, args);
                 });
  }
}

} // namespace quenlo::jinja
