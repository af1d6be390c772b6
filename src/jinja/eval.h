// The evaluator: walks a parsed template, writing into one output buffer. A Context is the state
// of one render (variable scopes, limits, the output); filters, tests and callables receive it to
// call back into the engine.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.h"
#include "jinja/value.h"

namespace quenlo::jinja {

class Environment;

// Bytes of built text that cost one unit of the work budget: copying text is far cheaper than
// evaluating an expression.
inline constexpr std::size_t WORK_BYTES_PER_UNIT = 4;

struct Template {
  std::string name;
  std::string source; // normalised; the tree's views point into it
  AstPool pool;       // owns the tree's nodes
  Body body;
  std::vector<std::string_view> locals; // bound to undefined when a render starts (scopes.h)
};

// One scope. Loop bodies, macro calls and `with` blocks open one; `if` does not.
struct Frame {
  std::vector<std::pair<std::string_view, Value>> vars;
  std::shared_ptr<Frame> parent;

  Value* find_local(std::string_view name) {
    // The parser gives every occurrence of a name one view, so a match is mostly the same
    // pointer.
    for (auto& kv : vars)
      if (text::same_name(kv.first, name)) return &kv.second;
    return nullptr;
  }
  const Value* find_local(std::string_view name) const {
    return const_cast<Frame*>(this)->find_local(name);
  }
  // Binds a new scope's locals that start undefined; the frame holds none of the names yet.
  void bind_undefined(std::span<const std::string_view> names) {
    for (std::string_view n : names)
      vars.emplace_back(n, Value::undefined(n));
  }
  void set(std::string_view name, Value v) {
    if (Value* p = find_local(name))
      *p = std::move(v);
    else
      vars.emplace_back(name, std::move(v));
  }
};

class Context {
public:
  Context(const Environment& env, const Template& tmpl, const Json& vars);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Environment& env() const { return env_; }
  const Template& tmpl() const { return tmpl_; }

  std::string render();

  // Name lookup: scopes from the innermost out, then globals, then the render variables.
  Value lookup(std::string_view name) const;
  // The same for a Name node, remembering what it found outside the scopes (globals and render
  // variables do not change during a render).
  Value lookup(const Expr& name);

  Value call(const Value& callee, CallArgs& args);
  Value filter(std::string_view name, const Value& input, CallArgs& args);
  bool test(std::string_view name, const Value& input, CallArgs& args);
  // `obj.name`: data first, then the methods of strings, lists and dicts (as bound callables).
  Value get_attr(const Value& obj, std::string_view name);
  // `obj[key]`: data first, then attributes for string keys.
  Value subscript(const Value& obj, const Value& key);
  Value call_method(const Value& obj, std::string_view name, CallArgs& args);

  // Fails with a limit error when a computed text or list would exceed the output limit.
  void check_size(std::size_t bytes) const {
    if (bytes > max_output_) size_exceeded();
  }
  // Counts loop iterations against the limit.
  void count_iteration();
  // Charges the work budget for `units` of work, or for building `v` (a string or a list).
  void charge(std::uint64_t units) {
    work_ += units;
    if (work_ > work_limit_) work_exhausted();
  }
  void charge_result(const Value& v) {
    if (v.kind == Kind::String)
      charge(v.s.size() / WORK_BYTES_PER_UNIT);
    else if (v.kind == Kind::List)
      charge(v.list_heap().items.size());
  }

  // A uniformly drawn integer in [0, n) from this render's generator (`random`, `lipsum`); n > 0.
  std::uint64_t random_below(std::uint64_t n);

  // Entering macro calls, recursive loops and other nested renders.
  struct DepthGuard {
    Context& ctx;
    explicit DepthGuard(Context& c);
    ~DepthGuard() { --ctx.depth_; }
  };

  // Switches to another frame, and output buffer when given one, until the guard ends, however
  // the block it covers ends.
  struct FrameGuard {
    Context& ctx;
    std::shared_ptr<Frame> saved_frame;
    std::string* saved_out;
    FrameGuard(Context& c, std::shared_ptr<Frame> f, std::string* o = nullptr)
        : ctx(c), saved_frame(std::move(c.frame)), saved_out(c.out) {
      ctx.frame = std::move(f);
      if (o) ctx.out = o;
    }
    ~FrameGuard() {
      ctx.frame = std::move(saved_frame);
      ctx.out = saved_out;
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;
  };

  // Empties a scope's variables when the block that owns it ends, however it ends: this breaks
  // the cycle a macro defined inside would form with the scope it closes over.
  struct ScopeClear {
    Frame& scope;
    ~ScopeClear() { scope.vars.clear(); }
  };

  // Used by the evaluator's statements and by macros.
  enum class Flow { Normal, Break, Continue };

  // Renders a body into a fresh buffer and returns the text; `flow` receives a break or continue
  // that left the body (set and filter blocks inside a loop pass it on to the loop).
  std::string capture(const Body& body, std::shared_ptr<Frame> frame, Flow* flow = nullptr);
  Flow exec(const Body& body);
  Value eval(const Expr& e);

  std::shared_ptr<Frame> frame;
  std::string* out;

private:
  const Environment& env_;
  const Template& tmpl_;
  const Json& vars_;
  std::size_t depth_ = 0;
  std::size_t nest_ = 0; // C++ recursion of expression and statement evaluation
  std::size_t iterations_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t work_limit_;
  // splitmix64, seeded on first use so that renders drawing nothing pay nothing for it
  std::optional<std::uint64_t> random_state_;
  std::size_t nest_limit_;
  std::size_t max_output_;
  [[noreturn]] void size_exceeded() const;
  // Found outside the scopes, by Name node; direct-mapped on the node's address. An entry points
  // at what it found (a global, or a render variable) instead of holding a value, so that each
  // render starts with nothing to construct here but the tags, and ends with nothing to release.
  struct OuterName {
    const Expr* node = nullptr;
    const Value* global; // when not a render variable
    const Json* var;     // neither means undefined
  };
  std::array<OuterName, 64> outer_names_;
  Value lookup_outer(std::string_view name) const;
  void find_outer(std::string_view name, OuterName& slot) const;

  [[noreturn]] void work_exhausted() const;
  [[noreturn]] void nesting_exceeded();

  // Macro calls multiply the nesting a template can write; this budget on the evaluator's own
  // recursion keeps the stack bounded whatever the mix. Every statement and expression evaluated
  // passes here, so it is inline, with the failure out of line.
  struct NestGuard {
    Context& ctx;
    explicit NestGuard(Context& c) : ctx(c) {
      ctx.charge(1);
      if (++ctx.nest_ > ctx.nest_limit_) ctx.nesting_exceeded();
    }
    ~NestGuard() { --ctx.nest_; }
  };

  Flow exec_stmt(const Stmt& s);
  Value eval_inner(const Expr& e);
  // Writes the value of `e` to the output as `{{ e }}` does.
  void print(const Expr& e);
  bool append_sum(const Expr& e, std::size_t base, Value& v);
  // Normal, or the break / continue of an `else` body, which belongs to the enclosing loop.
  Flow exec_for(const Stmt& s, const Value& iterable, std::size_t depth);
  void assign(const Target& t, const Value& v);
  Value eval_binary(const Expr& e);
  Value eval_compare(const Expr& e);
  Value eval_call(const Expr& e);
  Value eval_slice(const Expr& e);
  void fill_args(const Expr& e, CallArgs& args);
  Value apply_filter_expr(const Expr& e, const Value& input);

  friend struct LoopObject;
};

// The error of using an undefined value where a defined one is needed.
[[noreturn]] void undefined_error(const Value& v);

// Python's arithmetic on values; throw TemplateError on type errors and integer overflow.
Value binary_op(Context& ctx, BinOp op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);

} // namespace quenlo::jinja
