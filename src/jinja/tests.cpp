// The built-in tests (`x is defined`, `x is divisibleby 3`...) and the global functions
// (range, dict, namespace, joiner, cycler).
#include <algorithm>
#include <cmath>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"
#include "jinja/pystr.h"
#include "text/case_map.h"

namespace quenlo::jinja {

namespace {

const Value& need(const CallArgs& a, std::size_t pos, std::string_view name) {
  const Value* v = a.get(pos, name);
  if (!v) fail(ErrorKind::Type, "missing required argument '" + std::string(name) + "'");
  return *v;
}

bool ordered(const Value& a, const Value& b, int want) {
  if (a.is_undefined() || b.is_undefined()) fail(ErrorKind::Undefined, "value is undefined");
  int c = compare(a, b);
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

struct Namespace final : Object {
  DictHeap attrs;
  std::string_view type_name() const override { return "Namespace"; }
  Value get_attr(std::string_view n) override {
    const Value* v = attrs.find(n);
    return v ? *v : Value::undefined(n);
  }
  void each_child(const std::function<void(const Value&)>& f) const override {
    attrs.each_child(f);
  }
  bool set_attr(std::string_view n, const Value& v) override {
    absorb_into_existing(v);
    if (attrs.find(n))
      attrs.set(Value::borrowed(n), v);
    else
      attrs.set(Value::string(std::string(n)), v);
    depth = std::max(depth, attrs.depth);
    return true;
  }
  mutable bool printing = false; // a namespace holding itself prints as {...} there
  void repr(std::string& out) const override {
    if (printing) {
      out += "<Namespace {...}>";
      return;
    }
    printing = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{printing};
    out += "<Namespace {";
    bool first = true;
    for (const auto& [k, v] : attrs.items) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, k);
      out += ": ";
      append_repr(out, v);
    }
    out += "}>";
  }
};

struct Function final : Object {
  FunctionFn fn;
  std::string name;
  Function(std::string n, FunctionFn f) : fn(std::move(f)), name(std::move(n)) {}
  std::string_view type_name() const override { return "function"; }
  bool is_callable() const override { return true; }
  Value call(Context& ctx, CallArgs& args) override { return fn(ctx, args); }
  void repr(std::string& out) const override {
    out += "<function ";
    out += name;
    out += ">";
  }
};

struct Joiner final : Object {
  Value sep;
  bool used = false;
  std::string_view type_name() const override { return "Joiner"; }
  bool is_callable() const override { return true; }
  Value call(Context&, CallArgs&) override {
    if (!used) {
      used = true;
      return Value::borrowed("");
    }
    return sep;
  }
};

struct Cycler final : Object {
  std::vector<Value> items;
  void each_child(const std::function<void(const Value&)>& f) const override {
    for (const auto& v : items)
      f(v);
  }
  std::size_t pos = 0;
  std::string_view type_name() const override { return "Cycler"; }
  Value get_attr(std::string_view n) override {
    if (n == "current") return items[pos];
    return Value::undefined(n);
  }
  bool has_method(std::string_view n) const override { return n == "next" || n == "reset"; }
  Value call_method(Context&, std::string_view n, CallArgs&) override {
    if (n == "reset") {
      pos = 0;
      return Value::none();
    }
    Value v = items[pos];
    pos = (pos + 1) % items.size();
    return v;
  }
};

} // namespace

Value make_namespace(const CallArgs& args) {
  auto ns = std::make_shared<Namespace>();
  if (!args.args.empty()) {
    if (args.args.size() > 1 || !args.args[0].is_dict())
      fail(ErrorKind::Type, "namespace() takes at most one mapping argument");
    for (auto& [k, v] : dict_items(args.args[0])) {
      if (k.kind != Kind::String) fail(ErrorKind::Type, "namespace keys must be strings");
      ns->set_attr(k.s, v);
    }
  }
  for (auto& [k, v] : args.kwargs)
    ns->set_attr(k, v);
  return Value::object(ns);
}

void register_builtin_tests(Environment& env) {
  env.add_test("defined", [](Context&, const Value& v, CallArgs&) { return !v.is_undefined(); });
  env.add_test("undefined", [](Context&, const Value& v, CallArgs&) { return v.is_undefined(); });
  env.add_test("none", [](Context&, const Value& v, CallArgs&) { return v.is_none(); });
  env.add_test("boolean", [](Context&, const Value& v, CallArgs&) { return v.kind == Kind::Bool; });
  env.add_test("true",
               [](Context&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && v.b; });
  env.add_test("false",
               [](Context&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && !v.b; });
  env.add_test("number", [](Context&, const Value& v, CallArgs&) { return v.is_number(); });
  env.add_test("integer", [](Context&, const Value& v, CallArgs&) { return v.kind == Kind::Int; });
  env.add_test("float", [](Context&, const Value& v, CallArgs&) { return v.kind == Kind::Float; });
  env.add_test("string", [](Context&, const Value& v, CallArgs&) { return v.is_string(); });
  env.add_test("mapping", [](Context&, const Value& v, CallArgs&) { return v.is_dict(); });
  env.add_test("sequence", [](Context&, const Value& v, CallArgs&) {
    return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
  });
  env.add_test("iterable", [](Context&, const Value& v, CallArgs&) { return is_iterable(v); });
  env.add_test("callable", [](Context&, const Value& v, CallArgs&) { return v.is_callable(); });
  auto eq = [](Context&, const Value& v, CallArgs& a) { return equals(v, need(a, 0, "other")); };
  env.add_test("eq", eq);
  env.add_test("equalto", eq);
  env.add_test("==", eq);
  auto ne = [](Context&, const Value& v, CallArgs& a) { return !equals(v, need(a, 0, "other")); };
  env.add_test("ne", ne);
  env.add_test("!=", ne);
  auto lt = [](Context&, const Value& v, CallArgs& a) {
    return ordered(v, need(a, 0, "other"), 0);
  };
  auto le = [](Context&, const Value& v, CallArgs& a) {
    return ordered(v, need(a, 0, "other"), 1);
  };
  auto gt = [](Context&, const Value& v, CallArgs& a) {
    return ordered(v, need(a, 0, "other"), 2);
  };
  auto ge = [](Context&, const Value& v, CallArgs& a) {
    return ordered(v, need(a, 0, "other"), 3);
  };
  env.add_test("lt", lt);
  env.add_test("lessthan", lt);
  env.add_test("<", lt);
  env.add_test("le", le);
  env.add_test("<=", le);
  env.add_test("gt", gt);
  env.add_test("greaterthan", gt);
  env.add_test(">", gt);
  env.add_test("ge", ge);
  env.add_test(">=", ge);
  env.add_test(
      "in", [](Context&, const Value& v, CallArgs& a) { return contains(need(a, 0, "seq"), v); });
  env.add_test("divisibleby", [](Context& ctx, const Value& v, CallArgs& a) {
    Value r = binary_op(ctx, BinOp::Mod, v, need(a, 0, "num"));
    return !truthy(r);
  });
  env.add_test("even", [](Context&, const Value& v, CallArgs&) {
    if (v.kind != Kind::Int && v.kind != Kind::Bool) fail(ErrorKind::Type, "even needs an integer");
    return (v.kind == Kind::Int ? v.i : v.b) % 2 == 0;
  });
  env.add_test("odd", [](Context&, const Value& v, CallArgs&) {
    if (v.kind != Kind::Int && v.kind != Kind::Bool) fail(ErrorKind::Type, "odd needs an integer");
    return (v.kind == Kind::Int ? v.i : v.b) % 2 != 0;
  });
  env.add_test("sameas", [](Context&, const Value& v, CallArgs& a) {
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
  });
  env.add_test("lower", [](Context&, const Value& v, CallArgs&) {
    if (!v.is_string()) return false;
    return text::is_lower_text(v.s);
  });
  env.add_test("upper", [](Context&, const Value& v, CallArgs&) {
    if (!v.is_string()) return false;
    return text::is_upper_text(v.s);
  });
  env.add_test("escaped",
               [](Context&, const Value& v, CallArgs&) { return v.is_string() && v.safe; });
  env.add_test("filter", [](Context& ctx, const Value& v, CallArgs&) {
    return v.is_string() && ctx.env().find_filter(v.s) != nullptr;
  });
  env.add_test("test", [](Context& ctx, const Value& v, CallArgs&) {
    return v.is_string() && ctx.env().find_test(v.s) != nullptr;
  });
}

Value make_function(std::string name, FunctionFn fn) {
  return Value::object(std::make_shared<Function>(std::move(name), std::move(fn)));
}

void register_builtin_globals(Environment& env) {
  env.add_function("range", [](Context& ctx, CallArgs& a) {
    if (!a.kwargs.empty()) fail(ErrorKind::Type, "range() takes no keyword arguments");
    if (a.args.empty() || a.args.size() > 3)
      fail(ErrorKind::Type,
           "range expected 1 to 3 arguments, got " + std::to_string(a.args.size()));
    for (auto& x : a.args)
      if (x.kind != Kind::Int && x.kind != Kind::Bool)
        fail(ErrorKind::Type, std::string(1, '\'')
                                  .append(type_name(x))
                                  .append("' object cannot be interpreted as an integer"));
    std::int64_t start = 0, stop, step = 1;
    if (a.args.size() == 1)
      stop = arg_int(a, 0, "stop", 0);
    else {
      start = arg_int(a, 0, "start", 0);
      stop = arg_int(a, 1, "stop", 0);
      if (a.args.size() == 3) step = arg_int(a, 2, "step", 1);
    }
    if (step == 0) fail(ErrorKind::Runtime, "range() arg 3 must not be zero");
    long double span =
        step > 0 ? static_cast<long double>(stop) - start : static_cast<long double>(start) - stop;
    long double count_ld =
        span <= 0 ? 0 : std::ceil(span / std::fabs(static_cast<long double>(step)));
    if (ctx.env().options().sandboxed && count_ld > 100000)
      fail(ErrorKind::Security,
           "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
    if (count_ld * sizeof(Value) > static_cast<long double>(ctx.env().options().max_output))
      ctx.check_size(SIZE_MAX);
    std::size_t count = static_cast<std::size_t>(count_ld);
    std::vector<Value> items;
    items.reserve(count);
    std::int64_t x = start;
    for (std::size_t k = 0; k < count; ++k, x += step)
      items.push_back(Value::integer(x));
    return Value::list(std::move(items));
  });
  env.add_function("dict", [](Context&, CallArgs& a) {
    Value d = Value::dict();
    if (!a.args.empty()) {
      if (a.args.size() > 1) fail(ErrorKind::Type, "dict expected at most 1 argument");
      if (a.args[0].is_dict())
        for (auto& [k, v] : dict_items(a.args[0]))
          d.dict_heap().set(k, v);
      else
        for (auto& pair : iterate(a.args[0])) {
          auto kv = iterate(pair);
          if (kv.size() != 2)
            fail(ErrorKind::Type, "dictionary update sequence element has wrong length");
          d.dict_heap().set(kv[0], kv[1]);
        }
    }
    for (auto& [k, v] : a.kwargs)
      d.dict_heap().set(Value::string(std::string(k)), v);
    return d;
  });
  env.add_function("namespace", [](Context&, CallArgs& a) { return make_namespace(a); });
  env.add_function("joiner", [](Context&, CallArgs& a) {
    auto j = std::make_shared<Joiner>();
    const Value* sep = a.get(0, "sep");
    j->sep = sep ? *sep : Value::borrowed(", ");
    return Value::object(j);
  });
  env.add_function("cycler", [](Context&, CallArgs& a) {
    if (a.args.empty()) fail(ErrorKind::Runtime, "at least one item has to be provided");
    auto c = std::make_shared<Cycler>();
    for (const auto& x : a.args)
      c->absorb(x);
    c->items = a.args;
    return Value::object(c);
  });
}

} // namespace quenlo::jinja
