// The evaluator: statements, expressions, Python arithmetic, attribute and method access, macros
// and loop objects.
#include "jinja/eval.h"

#include <algorithm>
#include <cmath>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/format.h"
#include "jinja/methods.h"
#include "jinja/pystr.h"
#include "text/utf8.h"

namespace quenlo::jinja {

void undefined_error(const Value& v) {
  // What a sandbox hid carries the sandbox's words.
  if (v.heap) fail(ErrorKind::Security, static_cast<const StrHeap&>(*v.heap).text);
  if (v.s.empty()) fail(ErrorKind::Undefined, "value is undefined");
  fail(ErrorKind::Undefined, "'" + std::string(v.s) + "' is undefined");
}

namespace {

bool is_intlike(const Value& v) {
  return v.kind == Kind::Int || v.kind == Kind::Bool;
}
std::int64_t int_of(const Value& v) {
  return v.kind == Kind::Bool ? (v.b ? 1 : 0) : v.i;
}
double float_of(const Value& v) {
  return v.kind == Kind::Float ? v.f : static_cast<double>(int_of(v));
}

[[noreturn]] void overflow() {
  fail(ErrorKind::Limit, "integer overflow");
}

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  fail(ErrorKind::Type, "unsupported operand type(s) for " + std::string(op) + ": '" +
                            std::string(type_name(a)) + "' and '" + std::string(type_name(b)) +
                            "'");
}

// A callable bound to its receiver: `'a b'.split` evaluated without a call.
struct BoundMethod final : Object {
  Value self;
  std::string_view name;
  BoundMethod(Value s, std::string_view n) : self(std::move(s)), name(n) {}
  std::string_view type_name() const override { return "builtin_function_or_method"; }
  bool is_callable() const override { return true; }
  Value call(Context& ctx, CallArgs& args) override { return ctx.call_method(self, name, args); }
  void repr(std::string& out) const override {
    out += "<built-in method ";
    out += name;
    out += " of ";
    out += jinja::type_name(self);
    out += " object>";
  }
};

// A macro, or the body of a call block passed as `caller`.
struct Macro final : Object {
  const Stmt* def;
  std::shared_ptr<Frame> closure;
  Value caller; // for macros invoked from a call block, set per call
  explicit Macro(const Stmt* d, std::shared_ptr<Frame> c) : def(d), closure(std::move(c)) {}
  std::string_view type_name() const override { return "Macro"; }
  bool is_callable() const override { return true; }
  Value get_attr(std::string_view n) override {
    if (n == "name") return Value::borrowed(def->name.empty() ? "caller" : def->name);
    return Value::undefined(n);
  }
  void repr(std::string& out) const override {
    if (def->name.empty()) {
      out += "<Macro anonymous>"; // a call block's caller
      return;
    }
    out += "<Macro '";
    out += def->name;
    out += "'>";
  }
  Value call(Context& ctx, CallArgs& args) override {
    Context::DepthGuard guard(ctx);
    auto frame = std::make_shared<Frame>();
    frame->parent = closure;
    const auto& params = def->params;
    std::string_view mname = def->name.empty() ? std::string_view("caller") : def->name;
    if (args.args.size() > params.size() && !def->uses_varargs)
      fail(ErrorKind::Type, "macro '" + std::string(mname) + "' takes not more than " +
                                std::to_string(params.size()) + " argument(s)");
    frame->vars.reserve(params.size() + 3 + def->locals.size());
    // Which parameters are bound. Macros rarely take more than a few, and a call then allocates
    // nothing for this.
    std::array<bool, 16> given_few{};
    std::unique_ptr<bool[]> given_many;
    if (params.size() > given_few.size()) given_many = std::make_unique<bool[]>(params.size());
    bool* given = given_many ? given_many.get() : given_few.data();
    for (std::size_t k = 0; k < params.size() && k < args.args.size(); ++k) {
      frame->vars.emplace_back(params[k].name, args.args[k]);
      given[k] = true;
    }
    Value extra_kwargs;
    if (def->uses_kwargs) extra_kwargs = Value::dict();
    Value caller_value = Value::undefined("caller");
    for (auto& [key, value] : args.kwargs) {
      bool matched = false;
      for (std::size_t k = 0; k < params.size(); ++k)
        if (params[k].name == key) {
          if (given[k])
            fail(ErrorKind::Type, "macro '" + std::string(mname) +
                                      "' got multiple values for argument '" + std::string(key) +
                                      "'");
          frame->vars.emplace_back(params[k].name, value);
          given[k] = true;
          matched = true;
          break;
        }
      if (matched) continue;
      if (key == "caller" && def->uses_caller) {
        caller_value = value;
        continue;
      }
      if (!def->uses_kwargs)
        fail(ErrorKind::Type, "macro '" + std::string(mname) + "' takes no keyword argument '" +
                                  std::string(key) + "'");
      extra_kwargs.dict_heap().set(Value::borrowed(key), value);
    }
    auto saved = ctx.frame;
    ctx.frame = frame;
    for (std::size_t k = 0; k < params.size(); ++k)
      if (!given[k]) {
        Value v = params[k].default_value ? ctx.eval(*params[k].default_value)
                                          : Value::undefined(params[k].name);
        frame->vars.emplace_back(params[k].name, std::move(v));
      }
    ctx.frame = saved;
    if (def->uses_varargs) {
      std::vector<Value> rest;
      for (std::size_t k = params.size(); k < args.args.size(); ++k)
        rest.push_back(args.args[k]);
      frame->vars.emplace_back("varargs", Value::list(std::move(rest), true));
    }
    if (def->uses_kwargs) frame->vars.emplace_back("kwargs", extra_kwargs);
    if (def->uses_caller) frame->vars.emplace_back("caller", caller_value);
    frame->bind_undefined(def->locals);
    Context::ScopeClear clear{*frame};
    return Value::string(ctx.capture(def->body, frame));
  }
};

} // namespace

// What a loop walks: a list of values, the items of a JSON array from the render variables, or
// the characters of a string; the last two are made one at a time, so that a loop over the
// input's messages copies nothing up front and iterating a long string costs no value per
// character.
struct LoopItems {
  const std::vector<Value>* list = nullptr;
  const Json* array = nullptr; // borrowed input, which does not change during the render
  Value text;                  // when walking a string
  std::size_t count = 0;       // items in all
  std::size_t at = 0;          // text: byte offset of the current character
  std::size_t prev = 0;        // text: byte offset of the previous one

  static std::size_t char_length(std::string_view s, std::size_t pos) {
    std::size_t len = text::valid_sequence_length(s, pos);
    return len ? len : 1; // an undecodable byte is an item of its own
  }
  static LoopItems of_text(const Value& v) {
    LoopItems it;
    it.text = v;
    for (std::size_t i = 0; i < v.s.size(); i += char_length(v.s, i))
      ++it.count;
    return it;
  }
  Value char_value(std::size_t pos, std::size_t len) const {
    return character_of(text, text.s.substr(pos, len));
  }
  Value current(std::size_t k) const {
    if (list) return (*list)[k];
    if (array) return Value::from_json((*array)[k]);
    return char_value(at, char_length(text.s, at));
  }
  Value previous(std::size_t k) const {
    if (list) return (*list)[k - 1];
    if (array) return Value::from_json((*array)[k - 1]);
    return char_value(prev, at - prev);
  }
  Value next(std::size_t k) const {
    if (list) return (*list)[k + 1];
    if (array) return Value::from_json((*array)[k + 1]);
    std::size_t pos = at + char_length(text.s, at);
    return char_value(pos, char_length(text.s, pos));
  }
  void advance() {
    if (list || array) return;
    prev = at;
    at += char_length(text.s, at);
  }
};

// The `loop` variable. It owns what the loop walks, because a template can keep it past the end of
// its loop (`{% set ns.l = loop %}`) and still read `length`, `previtem` or `nextitem` from it.
struct LoopObject final : Object {
  std::vector<Value> list; // the items, when the loop walks a list of values
  LoopItems walk;
  std::size_t index0 = 0;
  std::size_t depth0 = 0;
  const Stmt* stmt = nullptr; // for recursive loops
  std::shared_ptr<Frame> outer;
  bool has_changed = false;
  Value last_changed;

  // Kept past its loop, it holds the loop's items: a namespace or list that holds it and is
  // itself among them is refused, as any container that would hold itself.
  void each_child(const std::function<void(const Value&)>& f) const override {
    for (const auto& v : list)
      f(v);
    f(last_changed);
  }
  std::string_view type_name() const override { return "LoopContext"; }
  void repr(std::string& out) const override {
    out += "<LoopContext ";
    out += std::to_string(index0 + 1);
    out += '/';
    out += std::to_string(walk.count);
    out += '>';
  }
  bool is_callable() const override { return stmt && stmt->recursive; }
  Value get_attr(std::string_view n) override {
    const std::size_t len = walk.count;
    auto i = [](std::size_t x) { return Value::integer(static_cast<std::int64_t>(x)); };
    if (n == "index") return i(index0 + 1);
    if (n == "index0") return i(index0);
    if (n == "revindex") return i(len - index0);
    if (n == "revindex0") return i(len - index0 - 1);
    if (n == "first") return Value::boolean(index0 == 0);
    if (n == "last") return Value::boolean(index0 + 1 == len);
    if (n == "length") return i(len);
    if (n == "depth") return i(depth0 + 1);
    if (n == "depth0") return i(depth0);
    if (n == "previtem") return index0 > 0 ? walk.previous(index0) : Value::undefined("previtem");
    if (n == "nextitem") return index0 + 1 < len ? walk.next(index0) : Value::undefined("nextitem");
    return Value::undefined(n);
  }
  bool has_method(std::string_view n) const override { return n == "cycle" || n == "changed"; }
  Value call_method(Context&, std::string_view n, CallArgs& args) override {
    return n == "cycle" ? cycle(args) : changed(args);
  }
  Value call(Context& ctx, CallArgs& args) override {
    if (!stmt || !stmt->recursive)
      fail(ErrorKind::Type, "the loop must have the 'recursive' marker to be called");
    if (args.args.size() != 1) fail(ErrorKind::Type, "loop() takes exactly one argument");
    Context::DepthGuard guard(ctx);
    std::string buf;
    {
      Context::FrameGuard swap(ctx, outer, &buf);
      ctx.exec_for(*stmt, args.args[0], depth0 + 1);
    }
    return Value::string(std::move(buf));
  }
  Value cycle(CallArgs& args) {
    if (args.args.empty()) fail(ErrorKind::Type, "no items for cycling given");
    return args.args[index0 % args.args.size()];
  }
  Value changed(CallArgs& args) {
    Value v = Value::list(args.args, true);
    if (has_changed && equals(v, last_changed)) return Value::boolean(false);
    has_changed = true;
    last_changed = v;
    return Value::boolean(true);
  }
};

// ---- context -----------------------------------------------------------------------------------

Context::Context(const Environment& env, const Template& tmpl, const Json& vars)
    : frame(std::make_shared<Frame>()), out(nullptr), env_(env), tmpl_(tmpl), vars_(vars),
      work_limit_(env.options().max_work), nest_limit_(env.options().max_depth * 16),
      max_output_(env.options().max_output) {}

Context::~Context() {
  // Macros hold the scope they were defined in and the scope holds them; clearing the root scope
  // (which every other scope reaches) releases them.
  Frame* f = frame.get();
  while (f && f->parent)
    f = f->parent.get();
  if (f) f->vars.clear();
}

Context::DepthGuard::DepthGuard(Context& c) : ctx(c) {
  if (++ctx.depth_ > ctx.env_.options().max_depth) {
    --ctx.depth_;
    fail(ErrorKind::Limit, "maximum recursion depth exceeded");
  }
}

void Context::nesting_exceeded() {
  --nest_;
  fail(ErrorKind::Limit, "maximum recursion depth exceeded");
}

std::string Context::render() {
  std::string buf;
  // Large templates are mostly instructions for cases a render does not take, so their size says
  // little about the output's; a bounded first guess, doubled as needed, avoids allocating (and
  // returning to the allocator) tens of kilobytes per render for a prompt of a few.
  buf.reserve(std::min<std::size_t>(tmpl_.source.size() * 2, 4096));
  out = &buf;
  frame->vars.reserve(tmpl_.locals.size() + 4);
  frame->bind_undefined(tmpl_.locals);
  exec(tmpl_.body);
  return buf;
}

void Context::size_exceeded() const {
  fail(ErrorKind::Limit,
       "output size limit of " + std::to_string(env_.options().max_output) + " bytes exceeded");
}

void Context::work_exhausted() const {
  fail(ErrorKind::Limit, "work budget of " + std::to_string(work_limit_) +
                             " exceeded: the template evaluates too much or builds too much text");
}

void Context::count_iteration() {
  if (++iterations_ > env_.options().max_iterations)
    fail(ErrorKind::Limit,
         "loop iteration limit of " + std::to_string(env_.options().max_iterations) + " exceeded");
}

Value Context::lookup(std::string_view name) const {
  for (const Frame* f = frame.get(); f; f = f->parent.get())
    if (const Value* v = f->find_local(name)) return *v;
  return lookup_outer(name);
}

Value Context::lookup(const Expr& e) {
  for (const Frame* f = frame.get(); f; f = f->parent.get())
    if (const Value* v = f->find_local(e.name)) return *v;
  OuterName& slot =
      outer_names_[(reinterpret_cast<std::uintptr_t>(&e) / alignof(Expr)) % outer_names_.size()];
  if (slot.node != &e) {
    find_outer(e.name, slot);
    slot.node = &e;
  }
  if (slot.var) return Value::from_json(*slot.var);
  if (slot.global) return *slot.global;
  return Value::undefined(e.name);
}

void Context::find_outer(std::string_view name, OuterName& slot) const {
  // Render variables shadow globals of the same name, as in Jinja2.
  slot.var = nullptr;
  slot.global = nullptr;
  slot.var = json::find_member(vars_, name);
  if (!slot.var) slot.global = env_.find_global(name);
}

Value Context::lookup_outer(std::string_view name) const {
  OuterName found;
  find_outer(name, found);
  if (found.var) return Value::from_json(*found.var);
  if (found.global) return *found.global;
  return Value::undefined(name);
}

std::string Context::capture(const Body& body, std::shared_ptr<Frame> f, Flow* flow) {
  std::string buf;
  {
    FrameGuard swap(*this, std::move(f), &buf);
    Flow fl = exec(body);
    if (flow) *flow = fl;
  }
  return buf;
}

Context::Flow Context::exec(const Body& body) {
  for (const auto& s : body) {
    Flow f = exec_stmt(*s);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

Context::Flow Context::exec_stmt(const Stmt& s) {
  NestGuard guard(*this);
  try {
    switch (s.kind) {
    case StmtKind::Text:
      out->append(s.text);
      check_size(out->size());
      return Flow::Normal;
    case StmtKind::Print:
      print(*s.expr);
      check_size(out->size());
      return Flow::Normal;
    case StmtKind::If:
      for (std::size_t k = 0; k < s.conds.size(); ++k)
        if (truthy(eval(*s.conds[k]))) return exec(s.bodies[k]);
      if (s.bodies.size() > s.conds.size()) return exec(s.bodies.back());
      return Flow::Normal;
    case StmtKind::For: {
      Value iterable = eval(*s.expr);
      return exec_for(s, iterable, 0);
    }
    case StmtKind::Set:
      assign(s.target, eval(*s.expr));
      return Flow::Normal;
    case StmtKind::SetBlock: {
      // Like a filter block, the body is a scope of its own.
      auto scope = std::make_shared<Frame>();
      scope->parent = frame;
      scope->bind_undefined(s.locals);
      ScopeClear clear{*scope};
      Flow flow = Flow::Normal;
      Value v = Value::string(capture(s.body, scope, &flow));
      if (flow != Flow::Normal) return flow; // left the enclosing loop: nothing is assigned
      if (s.expr) v = apply_filter_expr(*s.expr, v);
      assign(s.target, v);
      return Flow::Normal;
    }
    case StmtKind::Macro:
      frame->set(s.name, Value::object(std::make_shared<Macro>(&s, frame)));
      return Flow::Normal;
    case StmtKind::CallBlock: {
      auto caller = Value::object(std::make_shared<Macro>(&s, frame));
      const Expr& call = *s.expr;
      CallArgs args;
      fill_args(call, args);
      args.kwargs.emplace_back("caller", caller);
      Value callee;
      if (call.a->kind == ExprKind::Attr)
        callee = get_attr(eval(*call.a->a), call.a->name);
      else
        callee = eval(*call.a);
      Value r = this->call(callee, args);
      append_str(*out, r);
      check_size(out->size());
      return Flow::Normal;
    }
    case StmtKind::FilterBlock: {
      // The block is a scope of its own: names it sets stay inside.
      auto scope = std::make_shared<Frame>();
      scope->parent = frame;
      scope->bind_undefined(s.locals);
      ScopeClear clear{*scope};
      Flow flow = Flow::Normal;
      Value v = Value::string(capture(s.body, scope, &flow));
      if (flow != Flow::Normal) return flow; // the unfinished block's text is dropped
      Value r = apply_filter_expr(*s.expr, v);
      // The block's result is output text: a filter giving anything else, an undefined value
      // included, is an error, as in Jinja, where the output pieces are joined as strings.
      if (!r.is_string())
        fail(ErrorKind::Type, "the filter block's result is not text: expected str instance, " +
                                  std::string(type_name(r)) + " found");
      append_str(*out, r);
      check_size(out->size());
      return Flow::Normal;
    }
    case StmtKind::With: {
      auto f = std::make_shared<Frame>();
      f->parent = frame;
      std::vector<Value> values;
      for (const auto& c : s.conds)
        values.push_back(eval(*c));
      FrameGuard swap(*this, f);
      ScopeClear clear{*f};
      f->bind_undefined(s.locals);
      for (std::size_t k = 0; k < values.size(); ++k)
        assign(s.targets[k], values[k]);
      return exec(s.body);
    }
    case StmtKind::Break:
      return Flow::Break;
    case StmtKind::Continue:
      return Flow::Continue;
    case StmtKind::Passthrough: {
      // A scope of its own, as Jinja2 renders such a tag's body.
      auto scope = std::make_shared<Frame>();
      scope->parent = frame;
      scope->bind_undefined(s.locals);
      FrameGuard swap(*this, scope);
      ScopeClear clear{*scope};
      return exec(s.body);
    }
    }
  } catch (TemplateError& e) {
    if (e.offset == std::string::npos) e.offset = s.offset;
    throw;
  }
  return Flow::Normal;
}

// Chat templates print long `+` and `~` chains (`'<|im_start|>' + message['role'] + '\n' + ...`).
// Evaluated as values, each step of a chain allocates a string and copies the text built so far;
// here the pieces of plain text go straight into the output instead. Each node still passes the
// guards and charges eval() gives it, in the same order, so limits, work and errors (with their
// offsets) are what evaluating the value would give. Nothing reads the output while an expression
// is evaluated (macro calls and recursive loops render into buffers of their own), and an error
// ends the render, so text written ahead of a later failure is never seen.
void Context::print(const Expr& e) {
  switch (e.kind) {
  case ExprKind::Binary:
    if (e.op == BinOp::Add) {
      Value v;
      if (!append_sum(e, out->size(), v)) append_str(*out, v);
      return;
    }
    break;
  case ExprKind::Concat: {
    NestGuard guard(*this);
    try {
      const std::size_t base = out->size();
      for (const auto& x : e.items) {
        append_str(*out, eval(*x));
        check_size(out->size() - base);
      }
      charge((out->size() - base) / WORK_BYTES_PER_UNIT);
    } catch (TemplateError& err) {
      if (err.offset == std::string::npos) err.offset = e.offset;
      throw;
    }
    return;
  }
  case ExprKind::CondExpr: {
    // `{{ text if cond }}`: the chosen branch is printed the same way.
    NestGuard guard(*this);
    try {
      if (truthy(eval(*e.a)))
        print(*e.b);
      else if (e.c)
        print(*e.c);
    } catch (TemplateError& err) {
      if (err.offset == std::string::npos) err.offset = e.offset;
      throw;
    }
    return;
  }
  default:
    break;
  }
  append_str(*out, eval(e));
}

// The `+` node `e`, evaluated as eval_binary() does: when its value is plain text, the text is
// appended to the output (which held `base` bytes before the chain) and the result is true;
// otherwise the output is back at `base` and the value is in `v`.
bool Context::append_sum(const Expr& e, std::size_t base, Value& v) {
  NestGuard guard(*this);
  try {
    const Expr& left = *e.a;
    Value a;
    bool left_written = false; // the left operand's text is out[base..]
    if (left.kind == ExprKind::Binary && left.op == BinOp::Add)
      left_written = append_sum(left, base, a);
    else
      a = eval(left);
    Value b = eval(*e.b);
    const bool plain_b = b.kind == Kind::String && !b.safe;
    if (plain_b && left_written) {
      check_size(out->size() - base + b.s.size());
      out->append(b.s);
      charge((out->size() - base) / WORK_BYTES_PER_UNIT);
      return true;
    }
    if (plain_b && a.kind == Kind::String && !a.safe) {
      check_size(a.s.size() + b.s.size());
      out->append(a.s);
      out->append(b.s);
      charge((out->size() - base) / WORK_BYTES_PER_UNIT);
      return true;
    }
    if (left_written) {
      a = Value::string(out->substr(base));
      out->resize(base);
    }
    v = binary_op(*this, BinOp::Add, a, b);
    charge_result(v);
    return false;
  } catch (TemplateError& err) {
    if (err.offset == std::string::npos) err.offset = e.offset;
    throw;
  }
}

void Context::assign(const Target& t, const Value& v) {
  if (!t.attrs.empty()) {
    // Every `ns.attr` must name a namespace before anything is assigned.
    for (std::size_t k = 0; k < t.names.size(); ++k) {
      if (t.attrs[k].empty()) continue;
      Value ns = lookup(t.names[k]);
      if (ns.kind != Kind::Object || ns.obj().type_name() != "Namespace")
        fail(ErrorKind::Type, "cannot assign attribute on non-namespace object", t.offset);
    }
  }
  auto store = [&](std::size_t k, const Value& x) {
    if (t.attrs.empty() || t.attrs[k].empty())
      frame->set(t.names[k], x);
    else if (!lookup(t.names[k]).obj().set_attr(t.attrs[k], x))
      fail(ErrorKind::Type, "cannot assign attribute on non-namespace object", t.offset);
  };
  if (!t.tuple) {
    store(0, v);
    return;
  }
  if (v.is_undefined()) undefined_error(v);
  std::vector<Value> items = iterate(v);
  if (items.size() != t.names.size())
    fail(ErrorKind::Type,
         items.size() > t.names.size()
             ? "too many values to unpack (expected " + std::to_string(t.names.size()) + ")"
             : "not enough values to unpack (expected " + std::to_string(t.names.size()) +
                   ", got " + std::to_string(items.size()) + ")",
         t.offset);
  for (std::size_t k = 0; k < items.size(); ++k)
    store(k, items[k]);
}

Context::Flow Context::exec_for(const Stmt& s, const Value& iterable, std::size_t depth) {
  if (iterable.kind != Kind::Undefined && !is_iterable(iterable))
    fail(ErrorKind::Type, "'" + std::string(type_name(iterable)) + "' object is not iterable");
  // A string is walked character by character unless a filter condition needs the kept items.
  std::vector<Value> items;
  LoopItems walk;
  if (iterable.kind == Kind::String && !s.cond) {
    walk = LoopItems::of_text(iterable);
  } else if (iterable.kind == Kind::Json && iterable.j->is_array() && !s.cond) {
    walk.array = iterable.j;
    walk.count = iterable.j->size();
  } else {
    items = iterate(iterable);
  }
  const std::size_t fresh = 1 + s.locals.size(); // `loop` and the body's locals
  auto outer = frame;
  auto lf = std::make_shared<Frame>();
  lf->vars.reserve(fresh + s.target.names.size());
  lf->parent = outer;
  frame = lf;
  struct Restore {
    Context& c;
    std::shared_ptr<Frame> f;
    Frame& scope;
    ~Restore() {
      c.frame = f;
      scope.vars.clear();
    }
  } restore{*this, outer, *lf};
  if (s.cond) {
    std::vector<Value> kept;
    for (auto& item : items) {
      count_iteration();
      lf->vars.clear();
      assign(s.target, item);
      if (truthy(eval(*s.cond))) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (!walk.text.is_string() && !walk.array) {
    walk.list = &items;
    walk.count = items.size();
  }
  // The else body runs, as Jinja2 runs it, unless some iteration reached the end of the body:
  // when there was none, and also when every iteration ended in break or continue.
  auto else_body = [&] {
    // A scope of its own too; the loop's scope is reused for it.
    lf->vars.clear();
    lf->bind_undefined(s.else_locals);
    return exec(s.else_body);
  };
  if (walk.count == 0) return else_body();
  auto loop = std::make_shared<LoopObject>();
  loop->list = std::move(items);
  loop->walk = std::move(walk);
  if (loop->walk.list) loop->walk.list = &loop->list;
  LoopItems& items_walk = loop->walk;
  loop->depth0 = depth;
  loop->stmt = &s;
  loop->outer = outer;
  Value loop_value = Value::object(loop);
  bool completed = false;
  // Each iteration starts its scope afresh: `loop`, then the body's locals unbound. Entries keep
  // their places (names are only ever added at the end of a scope), so after the first
  // iteration the scope is reset in place instead of being torn down and rebuilt, and names the
  // body added beyond those are dropped.
  for (std::size_t k = 0; k < items_walk.count; ++k) {
    // Advanced at the start of each later iteration, so that after the loop it still stands on
    // the last item reached.
    if (k > 0) items_walk.advance();
    count_iteration();
    loop->index0 = k;
    if (k == 0 || lf->vars.size() < fresh) {
      lf->vars.clear();
      lf->vars.emplace_back("loop", loop_value);
      lf->bind_undefined(s.locals);
    } else {
      auto& vars = lf->vars;
      vars.erase(vars.begin() + static_cast<std::ptrdiff_t>(fresh), vars.end());
      Value& l = vars[0].second;
      if (l.kind != Kind::Object || l.heap != loop_value.heap) l = loop_value;
      for (std::size_t n = 1; n < fresh; ++n)
        vars[n].second = Value::undefined(vars[n].first);
    }
    if (items_walk.list)
      assign(s.target, (*items_walk.list)[k]);
    else
      assign(s.target, items_walk.current(k));
    Flow f = exec(s.body);
    if (f == Flow::Break) break;
    if (f == Flow::Normal) completed = true;
  }
  return completed || s.else_body.empty() ? Flow::Normal : else_body();
}

Value Context::eval(const Expr& e) {
  NestGuard guard(*this);
  // The commonest nodes, which cannot fail, skip the dispatch.
  if (e.kind == ExprKind::Literal) return *e.value;
  if (e.kind == ExprKind::Name) return lookup(e);
  try {
    return eval_inner(e);
  } catch (TemplateError& err) {
    if (err.offset == std::string::npos) err.offset = e.offset;
    throw;
  }
}

void Context::fill_args(const Expr& e, CallArgs& args) {
  args.args.reserve(e.items.size());
  for (const auto& a : e.items)
    args.args.push_back(eval(*a));
  for (const auto& [k, v] : e.kwargs)
    args.kwargs.emplace_back(k, eval(*v));
  if (e.c) {
    Value extra = eval(*e.c);
    if (!is_iterable(extra) || extra.is_undefined())
      fail(ErrorKind::Type,
           "argument after * must be an iterable, not " + std::string(type_name(extra)));
    for (auto& x : iterate(extra))
      args.args.push_back(std::move(x));
  }
  if (e.d) {
    Value extra = eval(*e.d);
    if (!extra.is_dict())
      fail(ErrorKind::Type,
           "argument after ** must be a mapping, not " + std::string(type_name(extra)));
    for (auto& [k, v] : dict_items(extra)) {
      if (k.kind != Kind::String) fail(ErrorKind::Type, "keywords must be strings");
      if (args.get(SIZE_MAX, k.s))
        fail(ErrorKind::Type,
             "got multiple values for keyword argument '" + std::string(k.s) + "'");
      args.keep.push_back(k);
      args.kwargs.emplace_back(k.s, v);
    }
  }
}

Value Context::apply_filter_expr(const Expr& e, const Value& input) {
  Value in = e.a ? apply_filter_expr(*e.a, input) : input;
  CallArgs args;
  fill_args(e, args);
  if (!e.filter)
    fail(ErrorKind::Runtime, "no filter named '" + std::string(e.name) + "' found", e.offset);
  Value r = (*e.filter)(*this, in, args);
  charge_result(r);
  return r;
}

Value Context::eval_inner(const Expr& e) {
  switch (e.kind) {
  case ExprKind::Literal:
    return *e.value;
  case ExprKind::Name:
    return lookup(e);
  case ExprKind::List:
  case ExprKind::Tuple: {
    std::vector<Value> items;
    items.reserve(e.items.size());
    for (const auto& x : e.items)
      items.push_back(eval(*x));
    return Value::list(std::move(items), e.kind == ExprKind::Tuple);
  }
  case ExprKind::Dict: {
    Value d = Value::dict();
    auto& h = d.dict_heap();
    for (std::size_t k = 0; k + 1 < e.items.size(); k += 2) {
      Value key = eval(*e.items[k]);
      require_hashable(key);
      h.set(key, eval(*e.items[k + 1]));
    }
    return d;
  }
  case ExprKind::Attr:
    return get_attr(eval(*e.a), e.name);
  case ExprKind::Item: {
    // The container first, then the key, as Jinja2 evaluates them: two arguments of one call
    // would be evaluated in whatever order the compiler picks.
    Value obj = eval(*e.a);
    const Expr& k = *e.b;
    if (k.kind == ExprKind::Literal && k.value->kind == Kind::String && obj.kind == Kind::Json &&
        obj.j->is_object()) {
      // `message['role']`: the commonest subscript, a literal key into an input object, found
      // without copying the key or passing through the general lookup; it counts as evaluating
      // the key, as eval() would.
      NestGuard guard(*this);
      if (const Json* member = json::find_member(*obj.j, k.value->s))
        return Value::from_json(*member);
      return subscript(obj, *k.value);
    }
    Value key = eval(k);
    return subscript(obj, key);
  }
  case ExprKind::Slice:
    return eval_slice(e);
  case ExprKind::Call:
    return eval_call(e);
  case ExprKind::Filter: {
    Value in = eval(*e.a);
    CallArgs args;
    fill_args(e, args);
    if (!e.filter) fail(ErrorKind::Runtime, "no filter named '" + std::string(e.name) + "' found");
    Value r = (*e.filter)(*this, in, args);
    charge_result(r);
    return r;
  }
  case ExprKind::Test: {
    Value in = eval(*e.a);
    CallArgs args;
    fill_args(e, args);
    if (!e.test) fail(ErrorKind::Runtime, "no test named '" + std::string(e.name) + "' found");
    bool r = (*e.test)(*this, in, args);
    return Value::boolean(e.negated ? !r : r);
  }
  case ExprKind::Neg:
  case ExprKind::Pos: {
    Value v = eval(*e.a);
    if (v.is_undefined()) undefined_error(v);
    if (is_intlike(v)) {
      std::int64_t x = int_of(v);
      if (e.kind == ExprKind::Pos) return Value::integer(x);
      if (x == INT64_MIN) overflow();
      return Value::integer(-x);
    }
    if (v.kind == Kind::Float) return Value::number(e.kind == ExprKind::Neg ? -v.f : v.f);
    fail(ErrorKind::Type, "bad operand type for unary " +
                              std::string(e.kind == ExprKind::Neg ? "-" : "+") + ": '" +
                              std::string(type_name(v)) + "'");
  }
  case ExprKind::Not:
    return Value::boolean(!truthy(eval(*e.a)));
  case ExprKind::Binary:
    return eval_binary(e);
  case ExprKind::Concat: {
    std::string s;
    for (const auto& x : e.items) {
      append_str(s, eval(*x));
      check_size(s.size());
    }
    charge(s.size() / WORK_BYTES_PER_UNIT);
    return Value::string(std::move(s));
  }
  case ExprKind::And: {
    Value a = eval(*e.a);
    return truthy(a) ? eval(*e.b) : a;
  }
  case ExprKind::Or: {
    Value a = eval(*e.a);
    return truthy(a) ? a : eval(*e.b);
  }
  case ExprKind::Compare:
    return eval_compare(e);
  case ExprKind::CondExpr:
    if (truthy(eval(*e.a))) return eval(*e.b);
    return e.c ? eval(*e.c) : Value::undefined();
  }
  return Value::undefined();
}

Value Context::eval_binary(const Expr& e) {
  Value a = eval(*e.a);
  Value b = eval(*e.b);
  Value r = binary_op(*this, e.op, a, b);
  charge_result(r);
  return r;
}

bool contains(const Value& c, const Value& item) {
  switch (c.kind) {
  case Kind::Undefined:
    return false;
  case Kind::String:
    if (item.kind != Kind::String)
      fail(ErrorKind::Type,
           "'in <string>' requires string as left operand, not " + std::string(type_name(item)));
    return c.s.find(item.s) != std::string_view::npos;
  case Kind::List:
    for (const auto& x : c.list_heap().items)
      if (equals(x, item)) return true;
    return false;
  case Kind::Dict:
    require_hashable(item);
    return c.dict_heap().find(item) != nullptr;
  case Kind::Json:
    if (c.j->is_object()) {
      require_hashable(item);
      return item.kind == Kind::String && c.j->contains(item.s);
    }
    for (const auto& x : *c.j)
      if (equals(Value::from_json(x), item)) return true;
    return false;
  default:
    fail(ErrorKind::Type, "argument of type '" + std::string(type_name(c)) + "' is not iterable");
  }
}

Value Context::eval_compare(const Expr& e) {
  Value left = eval(*e.a);
  for (std::size_t k = 0; k < e.ops.size(); ++k) {
    Value right = eval(*e.items[k]);
    bool r;
    switch (e.ops[k]) {
    case CmpOp::Eq:
      r = equals(left, right);
      break;
    case CmpOp::Ne:
      r = !equals(left, right);
      break;
    case CmpOp::In:
      r = contains(right, left);
      break;
    case CmpOp::NotIn:
      r = !contains(right, left);
      break;
    default: {
      if (left.is_undefined()) undefined_error(left);
      if (right.is_undefined()) undefined_error(right);
      if ((left.kind == Kind::Float && std::isnan(left.f)) ||
          (right.kind == Kind::Float && std::isnan(right.f))) {
        r = false;
        break;
      }
      const CmpOp op = e.ops[k];
      const int c = compare(left, right,
                            op == CmpOp::Lt   ? "<"
                            : op == CmpOp::Le ? "<="
                            : op == CmpOp::Gt ? ">"
                                              : ">=");
      r = op == CmpOp::Lt ? c < 0 : op == CmpOp::Le ? c <= 0 : op == CmpOp::Gt ? c > 0 : c >= 0;
    }
    }
    if (!r) return Value::boolean(false);
    left = std::move(right);
  }
  return Value::boolean(true);
}

Value binary_op(Context& ctx, BinOp op, const Value& a, const Value& b) {
  if (a.is_undefined()) undefined_error(a);
  // Text % an undefined value formats it (as empty text for %s): Python's str.__mod__ runs first.
  if (b.is_undefined() && !(op == BinOp::Mod && a.kind == Kind::String)) undefined_error(b);
  static constexpr std::string_view NAMES[] = {"+", "-", "*", "/", "//", "%", "**"};
  std::string_view opname = NAMES[static_cast<int>(op)];
  if (a.is_number() && b.is_number()) {
    if (is_intlike(a) && is_intlike(b)) {
      std::int64_t x = int_of(a), y = int_of(b), r = 0;
      switch (op) {
      case BinOp::Add:
        if (__builtin_add_overflow(x, y, &r)) overflow();
        return Value::integer(r);
      case BinOp::Sub:
        if (__builtin_sub_overflow(x, y, &r)) overflow();
        return Value::integer(r);
      case BinOp::Mul:
        if (__builtin_mul_overflow(x, y, &r)) overflow();
        return Value::integer(r);
      case BinOp::Div:
        if (y == 0) fail(ErrorKind::Runtime, "division by zero");
        return Value::number(static_cast<double>(x) / static_cast<double>(y));
      case BinOp::FloorDiv: {
        if (y == 0) fail(ErrorKind::Runtime, "integer division or modulo by zero");
        if (x == INT64_MIN && y == -1) overflow();
        std::int64_t q = x / y;
        if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
        return Value::integer(q);
      }
      case BinOp::Mod: {
        if (y == 0) fail(ErrorKind::Runtime, "integer division or modulo by zero");
        if (y == -1) return Value::integer(0);
        std::int64_t m = x % y;
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value::integer(m);
      }
      case BinOp::Pow: {
        if (y < 0) {
          if (x == 0) fail(ErrorKind::Runtime, "0.0 cannot be raised to a negative power");
          return Value::number(std::pow(static_cast<double>(x), static_cast<double>(y)));
        }
        std::int64_t result = 1, base = x;
        std::int64_t e = y;
        while (e > 0) {
          if (e & 1)
            if (__builtin_mul_overflow(result, base, &result)) overflow();
          e >>= 1;
          if (e > 0 && __builtin_mul_overflow(base, base, &base)) overflow();
        }
        return Value::integer(result);
      }
      }
    }
    double x = float_of(a), y = float_of(b);
    switch (op) {
    case BinOp::Add:
      return Value::number(x + y);
    case BinOp::Sub:
      return Value::number(x - y);
    case BinOp::Mul:
      return Value::number(x * y);
    case BinOp::Div:
      if (y == 0) fail(ErrorKind::Runtime, "float division by zero");
      return Value::number(x / y);
    case BinOp::FloorDiv: {
      if (y == 0) fail(ErrorKind::Runtime, "float floor division by zero");
      double m = std::fmod(x, y);
      double d = (x - m) / y;
      if (m != 0 && ((y < 0) != (m < 0))) d -= 1.0;
      if (d == 0) return Value::number(std::copysign(0.0, x / y)); // Python keeps the sign
      double f = std::floor(d);
      if (d - f > 0.5) f += 1.0;
      return Value::number(f);
    }
    case BinOp::Mod: {
      if (y == 0) fail(ErrorKind::Runtime, "float modulo");
      double m = std::fmod(x, y);
      if (m != 0) {
        if ((y < 0) != (m < 0)) m += y;
      } else {
        m = std::copysign(0.0, y);
      }
      return Value::number(m);
    }
    case BinOp::Pow:
      if (x == 0 && y < 0) fail(ErrorKind::Runtime, "0.0 cannot be raised to a negative power");
      // Python gives a complex number here, which templates have no use for: refuse it.
      if (x < 0 && std::isfinite(y) && y != std::trunc(y))
        fail(ErrorKind::Runtime, "a negative number cannot be raised to a fractional power");
      {
        double r = std::pow(x, y);
        if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
          fail(ErrorKind::Runtime, "(34, 'Numerical result out of range')");
        return Value::number(r);
      }
    }
  }
  // A range is a sequence that neither concatenates nor repeats.
  const auto is_range = [](const Value& v) { return v.kind == Kind::List && v.list_heap().range; };
  if ((op == BinOp::Add || op == BinOp::Mul) && (is_range(a) || is_range(b)))
    unsupported(opname, a, b);
  if (op == BinOp::Add) {
    if (a.kind == Kind::String && b.kind == Kind::String) {
      if (a.safe != b.safe) {
        // Adding plain text to safe text escapes the plain side and keeps the result safe.
        std::string s =
            a.safe ? std::string(a.s) + html_escape(b.s) : html_escape(a.s) + std::string(b.s);
        ctx.check_size(s.size());
        Value r = Value::string(std::move(s));
        r.safe = true;
        return r;
      }
      ctx.check_size(a.s.size() + b.s.size());
      std::string s;
      s.reserve(a.s.size() + b.s.size());
      s.append(a.s);
      s.append(b.s);
      Value r = Value::string(std::move(s));
      r.safe = a.safe;
      return r;
    }
    if (a.is_list() && b.is_list() && a.tuple == b.tuple) {
      std::vector<Value> items = iterate(a);
      std::vector<Value> more = iterate(b);
      ctx.check_size((items.size() + more.size()) * sizeof(Value));
      items.insert(items.end(), more.begin(), more.end());
      return Value::list(std::move(items), a.tuple);
    }
    if (a.kind == Kind::String || b.kind == Kind::String)
      fail(ErrorKind::Type, a.kind == Kind::String ? "can only concatenate str (not \"" +
                                                         std::string(type_name(b)) + "\") to str"
                                                   : "unsupported operand type(s) for +: '" +
                                                         std::string(type_name(a)) + "' and 'str'");
    if (a.is_list() && !a.tuple)
      fail(ErrorKind::Type,
           "can only concatenate list (not \"" + std::string(type_name(b)) + "\") to list");
  }
  if (op == BinOp::Mul) {
    const Value* seq = nullptr;
    const Value* n = nullptr;
    if ((a.kind == Kind::String || a.is_list()) && is_intlike(b))
      seq = &a, n = &b;
    else if ((b.kind == Kind::String || b.is_list()) && is_intlike(a))
      seq = &b, n = &a;
    if (seq) {
      std::int64_t times = std::max<std::int64_t>(0, int_of(*n));
      if (seq->kind == Kind::String) {
        std::size_t unit = seq->s.size();
        if (unit && static_cast<std::uint64_t>(times) > ctx.env().options().max_output / unit)
          ctx.check_size(SIZE_MAX);
        ctx.check_size(unit * static_cast<std::size_t>(times));
        std::string s;
        s.reserve(unit * static_cast<std::size_t>(times));
        for (std::int64_t k = 0; k < times; ++k)
          s.append(seq->s);
        Value r = Value::string(std::move(s));
        r.safe = seq->safe;
        return r;
      }
      std::vector<Value> unit = iterate(*seq);
      if (!unit.empty() &&
          static_cast<std::uint64_t>(times) > ctx.env().options().max_output / unit.size())
        ctx.check_size(SIZE_MAX);
      ctx.check_size(unit.size() * static_cast<std::size_t>(times) * sizeof(Value));
      std::vector<Value> items;
      for (std::int64_t k = 0; k < times; ++k)
        items.insert(items.end(), unit.begin(), unit.end());
      return Value::list(std::move(items), seq->tuple);
    }
  }
  if (op == BinOp::Mod && a.kind == Kind::String) {
    // Safe text formats as Markup's `%`: what it takes in is escaped and the result is safe.
    Value r = Value::string(percent_format(a.s, b, a.safe));
    r.safe = a.safe;
    return r;
  }
  unsupported(opname, a, b);
}

namespace {

// Python's slice.indices(): clamps start and stop for the given length and step.
void slice_indices(std::int64_t len, const Value* start, const Value* stop, std::int64_t step,
                   std::int64_t& lo, std::int64_t& hi) {
  auto clamp = [&](const Value* v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t x = int_of(*v);
    if (x < 0) {
      x += len;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= len) {
      x = step < 0 ? len - 1 : len;
    }
    return x;
  };
  lo = clamp(start, step < 0 ? len - 1 : 0);
  hi = clamp(stop, step < 0 ? -1 : len);
}

} // namespace

Value Context::eval_slice(const Expr& e) {
  // A slice inside a tuple subscript (`x[1:2, 3]`) has no object of its own; no value here
  // accepts such a key, so the lookup misses.
  if (!e.a) return Value::undefined();
  Value obj = eval(*e.a);
  Value start, stop, step;
  if (e.b) start = eval(*e.b);
  if (e.c) stop = eval(*e.c);
  if (e.d) step = eval(*e.d);
  auto as_index = [](const Value& v) -> const Value* {
    if (v.kind == Kind::Undefined || v.kind == Kind::None) return nullptr;
    if (!is_intlike(v))
      fail(ErrorKind::Type, "slice indices must be integers or None or have an __index__ method");
    return &v;
  };
  const Value* pstart = as_index(start);
  const Value* pstop = as_index(stop);
  const Value* pstep = as_index(step);
  std::int64_t st = pstep ? int_of(*pstep) : 1;
  if (st == 0) fail(ErrorKind::Runtime, "slice step cannot be zero");
  if (obj.is_undefined()) undefined_error(obj);
  std::vector<std::pair<std::size_t, std::size_t>> chars;
  std::int64_t len;
  if (obj.kind == Kind::String) {
    std::size_t i = 0;
    while (i < obj.s.size()) {
      std::size_t l = text::valid_sequence_length(obj.s, i);
      if (!l) l = 1;
      chars.emplace_back(i, l);
      i += l;
    }
    len = static_cast<std::int64_t>(chars.size());
  } else if (obj.is_list()) {
    // Items are taken straight from the list or the input array: nothing is evaluated while
    // slicing, so neither can change, and copying them all first would be wasted.
    len = static_cast<std::int64_t>(obj.kind == Kind::List ? obj.list_heap().items.size()
                                                           : obj.j->size());
  } else {
    fail(ErrorKind::Type, "'" + std::string(type_name(obj)) + "' object is not subscriptable");
  }
  std::int64_t lo, hi;
  slice_indices(len, pstart, pstop, st, lo, hi);
  if (obj.kind == Kind::String) {
    if (st == 1) {
      if (hi <= lo) {
        Value r = Value::borrowed("");
        r.safe = obj.safe;
        return r;
      }
      std::size_t from = chars[static_cast<std::size_t>(lo)].first;
      std::size_t to = hi >= len ? obj.s.size() : chars[static_cast<std::size_t>(hi)].first;
      Value r = Value::borrowed(obj.s.substr(from, to - from));
      r.heap = obj.heap;
      r.safe = obj.safe; // a slice of Markup is Markup
      return r;
    }
    std::string s;
    for (std::int64_t k = lo; st > 0 ? k < hi : k > hi; k += st) {
      auto [off, l] = chars[static_cast<std::size_t>(k)];
      s.append(obj.s.substr(off, l));
    }
    Value r = Value::string(std::move(s));
    r.safe = obj.safe;
    return r;
  }
  std::vector<Value> r;
  if (st > 0 ? hi > lo : hi < lo)
    r.reserve(static_cast<std::size_t>((st > 0 ? hi - lo + st - 1 : lo - hi - st - 1) /
                                       (st > 0 ? st : -st)));
  for (std::int64_t k = lo; st > 0 ? k < hi : k > hi; k += st) {
    const auto at = static_cast<std::size_t>(k);
    r.push_back(obj.kind == Kind::List ? obj.list_heap().items[at]
                                       : Value::from_json((*obj.j)[at]));
  }
  Value out = Value::list(std::move(r), obj.tuple);
  // A slice of a range is a range, as in Python: range(1, 7, 2)[::-1] is range(5, -1, -2).
  if (obj.kind == Kind::List) {
    if (const RangeArgs* range = obj.list_heap().range.get()) {
      out.list_heap().range = std::make_unique<RangeArgs>(RangeArgs{
          range->start + lo * range->step, range->start + hi * range->step, range->step * st});
    }
  }
  return out;
}

// ---- attributes, items, calls ------------------------------------------------------------------

namespace {

bool has_method(const Value& v, std::string_view n) {
  return find_method(v, n) != nullptr;
}

} // namespace

Value Context::get_attr(const Value& obj, std::string_view name) {
  if (env_.options().sandboxed)
    if (auto refused = sandbox_refusal(obj, name)) return *refused;
  switch (obj.kind) {
  case Kind::Undefined:
    undefined_error(obj);
  case Kind::Object:
    if (obj.obj().has_method(name)) return Value::object(std::make_shared<BoundMethod>(obj, name));
    return obj.obj().get_attr(name);
  case Kind::Dict:
  case Kind::Json:
    if (obj.is_dict()) {
      if (has_method(obj, name)) return Value::object(std::make_shared<BoundMethod>(obj, name));
      return dict_get(obj, name);
    }
    [[fallthrough]];
  default:
    if (has_method(obj, name)) return Value::object(std::make_shared<BoundMethod>(obj, name));
    if (obj.kind == Kind::List) {
      const ListHeap& h = obj.list_heap();
      for (std::size_t k = 0; k < h.field_count && k < h.items.size(); ++k)
        if (h.field_names[k] == name) return h.items[k];
    }
    return Value::undefined(name);
  }
}

Value Context::subscript(const Value& obj, const Value& key) {
  if (obj.is_undefined()) undefined_error(obj);
  if (obj.kind == Kind::Object) {
    if (key.kind == Kind::String) return get_attr(obj, key.s);
    return Value::undefined();
  }
  Value v = get_item(obj, key);
  if (v.is_undefined() && key.kind == Kind::String) return get_attr(obj, key.s);
  if (obj.kind == Kind::String && obj.safe && v.kind == Kind::String) v.safe = true; // Markup
  return v;
}

Value Context::call(const Value& callee, CallArgs& args) {
  if (callee.is_undefined()) undefined_error(callee);
  if (callee.kind != Kind::Object || !callee.obj().is_callable())
    fail(ErrorKind::Type, "'" + std::string(type_name(callee)) + "' object is not callable");
  return callee.obj().call(*this, args);
}

Value Context::eval_call(const Expr& e) {
  CallArgs args;
  if (e.a->kind == ExprKind::Attr) {
    Value obj = eval(*e.a->a);
    fill_args(e, args);
    if (obj.kind == Kind::Object && obj.obj().has_method(e.a->name))
      return obj.obj().call_method(*this, e.a->name, args);
    if (obj.kind == Kind::String || obj.kind == Kind::List || (obj.kind == Kind::Json) ||
        (obj.kind == Kind::Dict && has_method(obj, e.a->name))) {
      if (has_method(obj, e.a->name)) return call_method(obj, e.a->name, args);
    }
    return call(get_attr(obj, e.a->name), args);
  }
  Value callee = eval(*e.a);
  fill_args(e, args);
  return call(callee, args);
}

} // namespace quenlo::jinja
