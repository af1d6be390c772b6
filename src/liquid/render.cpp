// The renderer: evaluates expressions and conditions and walks the tree into one output buffer.
// Also the public entry points, which turn internal exceptions into Error values.
#include "liquid/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "liquid/filters.h"
#include "liquid/lexer.h"
#include "liquid/parser.h"

namespace quenlo::liquid {

namespace {
// Errors raised while rendering a node carry that node's place.
struct PlacedError {
  // Points into the template source; make_error turns it into a line and column only when it lies
  // within that source, so a pointer from elsewhere just leaves the error without a place.
  const char* where;
  std::string message;
};
} // namespace

// Scans loop locals from the back, so an inner loop's variable shadows an outer one of the same
// name. After that come assigns, counters and the input's top-level keys, in that order; a name
// found nowhere gives nil.
Value Context::lookup(std::string_view name) const {
  for (auto it = locals.rbegin(); it != locals.rend(); ++it)
    if (it->first == name) return it->second;
  if (auto it = assigns.find(name); it != assigns.end()) return it->second;
  if (auto it = counters.find(name); it != counters.end()) return Value::integer(it->second);
  if (globals.is_object())
    if (auto it = globals.find(name); it != globals.end()) return Value::from_json(*it);
  return Value();
}

Value Expr::eval(Context& ctx) const {
  switch (kind) {
  case Kind::Literal:
    return literal;
  case Kind::Range: {
    // Floats are truncated toward zero, so 2.9 gives 2. Magnitudes above 9e18 are rejected because
    // the cast would overflow 64 bits. Strings skip leading spaces and tabs and then read leading
    // digits, so " 12abc" gives 12; "abc" leaves i at 0 because from_chars does not write on
    // failure.
    auto to_int = [](const Value& v) -> std::int64_t {
      switch (v.kind()) {
      case Value::Kind::Int:
        return v.as_int();
      case Value::Kind::Float: {
        double f = v.as_float();
        if (!std::isfinite(f) || std::fabs(f) > 9e18) throw RenderError("range bound out of range");
        return static_cast<std::int64_t>(f);
      }
      case Value::Kind::String: {
        std::string_view s = v.str();
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
          s.remove_prefix(1);
        std::int64_t i = 0;
        std::from_chars(s.data(), s.data() + s.size(), i);
        return i;
      }
      case Value::Kind::Nil:
        return 0;
      default:
        throw RenderError("range bounds must be numbers");
      }
    };
    // The lower bound is evaluated before the upper one.
    return Value::range(to_int(lo->eval(ctx)), to_int(hi->eval(ctx)));
  }
  case Kind::Path:
    break;
  }
  Value v;
  // A computed root such as a bracketed key looks up whatever string it yields; a key that is not
  // a string gives nil rather than an error.
  if (root_expr) {
    Value key = root_expr->eval(ctx);
    if (!key.is_string()) return Value();
    v = ctx.lookup(key.str());
  } else {
    v = ctx.lookup(root);
  }
  // Stops at the first nil, so for a.b.c with no b the result is nil and get is never called on
  // nil.
  for (const auto& seg : segments) {
    if (v.is_nil()) return v;
    if (seg.index)
      v = v.get(seg.index->eval(ctx));
    else
      v = v.get(seg.name);
  }
  return v;
}

Value FilteredExpr::eval(Context& ctx) const {
  if (empty) return Value();
  Value v = base.eval(ctx);
  // `empty` and `blank` mean something only in comparisons; as values they are empty strings.
  if (v.kind() == Value::Kind::Empty || v.kind() == Value::Kind::Blank) v = Value::view("");
  // Most filters take a few arguments: those live on the stack, the rest in a vector.
  constexpr std::size_t INLINE_ARGS = 4;
  // The stack slots are reused by every filter in the chain; the span covers only this filter's
  // count, so leftovers from an earlier filter stay invisible.
  Value inline_args[INLINE_ARGS];
  std::vector<Value> many_args;
  std::vector<std::pair<std::string_view, Value>> kwargs;
  for (const auto& f : filters) {
    // Whichever buffer this views is overwritten by the next filter, so apply_filter must not keep
    // the span.
    std::span<const Value> args;
    if (f.args.size() <= INLINE_ARGS) {
      for (std::size_t i = 0; i < f.args.size(); ++i)
        inline_args[i] = f.args[i].eval(ctx);
      args = std::span<const Value>(inline_args, f.args.size());
    } else {
      many_args.clear();
      for (const auto& a : f.args)
        many_args.push_back(a.eval(ctx));
      args = many_args;
    }
    kwargs.clear();
    for (const auto& [k, e] : f.kwargs)
      kwargs.emplace_back(k, e.eval(ctx));
    // PlacedError is not a RenderError, so the render_body handlers above let it pass and the
    // filter's own place survives.
    try {
      // An unknown filter leaves the value as it is, as the reference's default mode does.
      if (f.def) apply_filter(*f.def, FilterArgs{ctx, f.name, args, kwargs}, v);
    } catch (const RenderError& e) {
      throw PlacedError{f.where.data(), e.what()};
    }
  }
  return v;
}

bool Condition::eval(Context& ctx) const {
  switch (op) {
  case Op::None:
    return lhs.eval(ctx).truthy();
  case Op::And:
    // Grouped to the right: `a and b or c` is `a and (b or c)`.
    return left->eval(ctx) && right->eval(ctx);
  case Op::Or:
    return left->eval(ctx) || right->eval(ctx);
  default:
    break;
  }
  // Declarators are sequenced, so the left operand is evaluated before the right.
  Value a = lhs.eval(ctx), b = rhs.eval(ctx);
  switch (op) {
  case Op::Eq:
    return a == b;
  case Op::Ne:
    return !(a == b);
  case Op::Lt:
    return less_than(a, b);
  case Op::Gt:
    // Greater-than swaps the operands of less_than; Ge likewise reuses less_or_equal.
    return less_than(b, a);
  case Op::Le:
    return less_or_equal(a, b);
  case Op::Ge:
    return less_or_equal(b, a);
  case Op::Contains:
    return contains(a, b);
  default:
    return false;
  }
}

// Stops after any node that sets an interrupt, so break or continue skip the rest of the body. The
// interrupt then travels up through every enclosing body until a ForNode clears it.
void render_body(const Body& body, Context& ctx, std::string& out) {
  for (const auto& n : body) {
    try {
      n->render(ctx, out);
    } catch (const RenderError& e) {
      // The innermost node that failed gives the error its place.
      throw PlacedError{n->where.data(), e.what()};
    }
    if (ctx.interrupt != Context::Interrupt::None) return;
  }
}

// An empty body counts as blank.
bool body_blank(const Body& body) {
  for (const auto& n : body)
    if (!n->blank()) return false;
  return true;
}

// Removes every TextNode whatever its text and keeps the other nodes in their order.
void remove_blank_text(Body& body) {
  std::erase_if(body, [](const NodePtr& n) { return dynamic_cast<const TextNode*>(n.get()); });
}

bool TextNode::blank() const {
  // Raw text is never blank; otherwise only the six C whitespace characters count.
  if (raw) return false;
  for (char c : text)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

void TextNode::render(Context& ctx, std::string& out) const {
  // Checked before appending, so a text over the limit fails before the buffer grows.
  ctx.check_output(text.size());
  out += text;
}

void OutputNode::render(Context& ctx, std::string& out) const {
  Value v = expr.eval(ctx);
  // Printing comes first, then only the bytes actually written are charged against the output
  // limit.
  std::size_t before = out.size();
  v.print(out);
  ctx.check_output(out.size() - before);
}

void AssignNode::render(Context& ctx, std::string&) const {
  Value v = expr.eval(ctx);
  // Assigns are one flat map for the whole render, so an assign inside a loop outlives it; a loop
  // variable of the same name still wins while the loop runs.
  ctx.assigns.insert_or_assign(name, std::move(v));
}

void CaptureNode::render(Context& ctx, std::string&) const {
  std::string buf;
  // The body renders into its own buffer, yet its output is still charged against the context's
  // limit.
  render_body(body, ctx, buf);
  ctx.assigns.insert_or_assign(name, Value::string(std::move(buf)));
}

void IfNode::render(Context& ctx, std::string& out) const {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    bool hit = branches[i].cond.eval(ctx);
    // Only the first branch is negated for unless; later branches test their conditions as
    // written.
    if (unless && i == 0) hit = !hit;
    if (hit) {
      render_body(branches[i].body, ctx, out);
      return;
    }
  }
  render_body(else_body, ctx, out);
}

void CaseNode::render(Context& ctx, std::string& out) const {
  Value s = subject.eval(ctx);
  // An else runs only while no earlier when has matched; for example, case 1 with when 1, 1
  // renders that body twice and then skips the else.
  bool run_else = true;
  for (const auto& w : whens) {
    if (w.is_else) {
      if (run_else) render_body(w.body, ctx, out);
    } else {
      // Every matching `when` runs, not only the first, and a body runs once for each of its
      // values that matches.
      for (const auto& e : w.values) {
        if (e.eval(ctx) == s) {
          run_else = false;
          render_body(w.body, ctx, out);
          if (ctx.interrupt != Context::Interrupt::None) return;
        }
      }
    }
    if (ctx.interrupt != Context::Interrupt::None) return;
  }
}

namespace {
// Stricter than range bounds: a string must be a whole integer, so "3" gives 3 while "3x" or " 3"
// throws. Nil gives 0 and floats are truncated.
std::int64_t loop_int(const Value& v, const char* what) {
  switch (v.kind()) {
  case Value::Kind::Nil:
    return 0;
  case Value::Kind::Int:
    return v.as_int();
  case Value::Kind::Float:
    if (!std::isfinite(v.as_float()) || std::fabs(v.as_float()) > 9e18) break;
    return static_cast<std::int64_t>(v.as_float());
  case Value::Kind::String: {
    std::string_view s = v.str();
    std::int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return i;
    break;
  }
  default:
    break;
  }
  throw RenderError(std::string("loop argument '") + what + "' must be an integer");
}
} // namespace

void ForNode::render(Context& ctx, std::string& out) const {
  Value coll = collection.eval(ctx);
  // A table over nil or false writes nothing at all, not even an empty row.
  if (tablerow && !coll.truthy()) return;
  // The items, as a view over the collection: [first, first + count).
  Value list;
  // Each key and value pair becomes a two-item array, and building them counts as iterations
  // against the limits.
  std::vector<Value> pairs;
  switch (coll.kind()) {
  case Value::Kind::Array:
  case Value::Kind::Range:
    list = coll;
    break;
  case Value::Kind::Hash: {
    const Json& j = *coll.json_hash();
    for (auto it = j.begin(); it != j.end(); ++it) {
      ctx.count_iteration();
      pairs.push_back(Value::array({Value::view(it.key()), Value::from_json(it.value())}));
    }
    list = Value::array(std::move(pairs));
    break;
  }
  case Value::Kind::String:
    list = coll.str().empty() ? Value::array({}) : Value::array({coll});
    break;
  default:
    list = Value::array({});
  }
  auto size = static_cast<std::int64_t>(list.list_size());
  std::int64_t from = 0;
  // A string is one item, and the reference applies no offset or limit to it.
  bool whole = coll.is_string();
  if (offset_continue && !whole) {
    // Resumes at the end that an earlier loop with the same key recorded; with no earlier loop it
    // starts at 0.
    if (auto it = ctx.offsets.find(key); it != ctx.offsets.end()) from = it->second;
  } else if (offset && !whole) {
    from = loop_int(offset->eval(ctx), "offset");
  }
  // With 5 items and offset 7, from becomes 5 and the loop is empty.
  from = std::clamp<std::int64_t>(from, 0, size);
  std::int64_t to = size;
  if (limit && !whole) {
    Value lv = limit->eval(ctx);
    if (!lv.is_nil()) {
      std::int64_t l = loop_int(lv, "limit");
      // Compares l with size - from rather than adding, to avoid overflow. For example, with size
      // 5 and from 2, a limit of 10 gives to 5, a limit of 2 gives to 4, and 0 or less gives no
      // items.
      to = l <= 0 ? from : (l > size - from ? size : from + l);
    }
  }
  std::int64_t count = to - from;
  // Only for loops record where they stopped; tablerow never feeds offset:continue.
  if (!tablerow) ctx.offsets.insert_or_assign(key, to);

  // Without cols every cell falls in one row.
  std::int64_t cols = count;
  if (tablerow && this->cols) {
    Value cv = this->cols->eval(ctx);
    if (!cv.is_nil()) cols = loop_int(cv, "cols");
  }

  // A tablerow with no items still writes one empty row1 element.
  if (count == 0 && !tablerow) {
    render_body(else_body, ctx, out);
    return;
  }
  LoopState state;
  state.name = key;
  state.length = count;
  // A tablerow neither links to nor replaces ctx.loop, so a for inside it sees the enclosing for
  // as its parent.
  state.parent = tablerow ? nullptr : ctx.loop;
  state.tablerow = tablerow;
  state.cols = cols;
  const LoopState* saved_loop = ctx.loop;
  if (!tablerow) ctx.loop = &state;
  // The two locals sit on a stack, and resize(frame) pops both; the forloop value points at state,
  // which lives only for this call.
  std::size_t frame = ctx.locals.size();
  ctx.locals.emplace_back(var, Value());
  ctx.locals.emplace_back(tablerow ? "tablerowloop" : "forloop", Value::loop(&state));

  auto emit = [&](std::string_view s) {
    ctx.check_output(s.size());
    out += s;
  };
  if (tablerow) emit("<tr class=\"row1\">\n");
  for (std::int64_t i = 0; i < count; ++i) {
    ctx.count_iteration();
    // Reversed walks the same window backwards: from 1 and to 4 give indices 3, 2 and 1.
    std::int64_t idx = reversed ? to - 1 - i : from + i;
    ctx.locals[frame].second = list.list_at(static_cast<std::size_t>(idx));
    state.index0 = i;
    if (tablerow) {
      // With cols 3, i = 3 closes the first row and opens row2 with col1 again; cols of 0 or less
      // never breaks a row.
      std::int64_t col0 = cols > 0 ? i % cols : i;
      if (cols > 0 && col0 == 0 && i > 0)
        emit("</tr>\n<tr class=\"row" + std::to_string(i / cols + 1) + "\">");
      emit("<td class=\"col" + std::to_string(col0 + 1) + "\">");
    }
    render_body(body, ctx, out);
    if (tablerow) emit("</td>");
    // Break ends the loop after clearing the flag; continue is cleared too, so the next item runs.
    if (ctx.interrupt == Context::Interrupt::Break) {
      ctx.interrupt = Context::Interrupt::None;
      break;
    }
    ctx.interrupt = Context::Interrupt::None;
  }
  if (tablerow) emit("</tr>\n");
  ctx.locals.resize(frame);
  ctx.loop = saved_loop;
}

void BreakNode::render(Context& ctx, std::string&) const {
  ctx.interrupt = is_continue ? Context::Interrupt::Continue : Context::Interrupt::Break;
}

void CycleNode::render(Context& ctx, std::string& out) const {
  std::string k;
  if (group) {
    k = "n:";
    group->eval(ctx).print(k);
  } else {
    k = "u:" + key;
  }
  // The first use of a key starts at 0 and the index wraps at the number of values: with three
  // values it prints 0, 1, 2, 0.
  std::int64_t& it = ctx.cycles[k];
  std::size_t before = out.size();
  // With no values nothing is printed and the index falls back to 0.
  if (it >= 0 && static_cast<std::size_t>(it) < values.size())
    values[static_cast<std::size_t>(it)].eval(ctx).print(out);
  ++it;
  if (static_cast<std::size_t>(it) >= values.size()) it = 0;
  ctx.check_output(out.size() - before);
}

void CounterNode::render(Context& ctx, std::string& out) const {
  // The starting value is read only when the counter is first made.
  auto [slot, fresh] = ctx.counters.try_emplace(name, 0);
  std::int64_t& c = slot->second;
  if (fresh && ctx.globals.is_object()) {
    // A counter starts from the input variable of the same name, as in the reference, where
    // counters live in the input's scope (apart from assigned variables).
    if (auto it = ctx.globals.find(name); it != ctx.globals.end()) {
      Value start = Value::from_json(*it);
      // A falsy input such as nil or false starts the counter at 0; any other non-integer, a float
      // included, is an error.
      if (start.kind() == Value::Kind::Int)
        c = start.as_int();
      else if (start.truthy())
        throw RenderError("cannot count on from '" + start.to_string() + "', which is no integer");
    }
  }
  // Checked before changing c, so the counter never wraps.
  if (decrement ? c == std::numeric_limits<std::int64_t>::min()
                : c == std::numeric_limits<std::int64_t>::max())
    throw RenderError("integer overflow: the counter is beyond 64 bits");
  // Decrement changes the counter and then prints, so its first use prints -1; increment prints
  // and then changes it, so its first use prints 0.
  if (decrement) --c;
  std::size_t before = out.size();
  Value::integer(c).print(out);
  if (!decrement) ++c;
  ctx.check_output(out.size() - before);
}

void IfChangedNode::render(Context& ctx, std::string& out) const {
  std::string buf;
  render_body(body, ctx, buf);
  // The body always renders, side effects included, but its text is written only if it differs
  // from the last one written by any ifchanged in this render; the first one is always written.
  if (!ctx.has_ifchanged || buf != ctx.last_ifchanged) {
    out += buf;
    ctx.last_ifchanged = std::move(buf);
    ctx.has_ifchanged = true;
  }
}

// ---- public entry points -----------------------------------------------------------------------

std::string Error::to_string() const {
  std::string s = template_name;
  // A line of 0 means no place, giving "name: message"; with a place it reads "name:3:4: message",
  // and with neither a name nor a place just the message.
  if (line) {
    s += ':' + std::to_string(line) + ':' + std::to_string(column);
  }
  if (!s.empty()) s += ": ";
  return s + message;
}

const std::string& Template::name() const {
  return impl_->name;
}

namespace {
Error make_error(const TemplateImpl& impl, const char* where, std::string message) {
  Error e;
  e.template_name = impl.name;
  e.message = std::move(message);
  const std::string& src = impl.source;
  // The end pointer is allowed, so an error at the very end of the source still gets a place.
  if (where && where >= src.data() && where <= src.data() + src.size())
    locate(src, where, e.line, e.column);
  return e;
}
} // namespace

Result<Template> Template::parse(std::string name, std::string source, const Limits& limits) {
  auto impl = std::make_shared<TemplateImpl>();
  impl->name = std::move(name);
  // The source is moved in before parsing because the tree's views point into it; the TemplateImpl
  // is shared and never copied afterwards.
  impl->source = std::move(source);
  try {
    parse_template(*impl, limits);
  } catch (const SyntaxError& e) {
    return make_error(*impl, e.where.data(), e.message);
  } catch (const std::bad_alloc&) {
    return make_error(*impl, nullptr, "out of memory while parsing");
  } catch (const std::exception& e) {
    return make_error(*impl, nullptr, std::string("internal error: ") + e.what());
  }
  return Template(std::move(impl));
}

Result<std::string> Template::render(const Json& variables, const Limits& limits) const {
  // Null is accepted and simply provides no input variables.
  if (!variables.is_object() && !variables.is_null())
    return make_error(*impl_, nullptr, "template variables must be a JSON object");
  Context ctx(variables, limits);
  std::string out;
  // Tracks the top-level node being rendered, giving a fallback place to errors that carry none.
  const char* where = nullptr;
  try {
    for (const auto& n : impl_->body) {
      where = n->where.data();
      n->render(ctx, out);
      // A break or continue outside any loop stops the whole render and keeps the output so far.
      if (ctx.interrupt != Context::Interrupt::None) break;
    }
  } catch (const PlacedError& e) {
    return make_error(*impl_, e.where, e.message);
  } catch (const RenderError& e) {
    return make_error(*impl_, where, e.what());
  } catch (const SyntaxError& e) {
    return make_error(*impl_, e.where.data(), e.message);
  } catch (const std::bad_alloc&) {
    return make_error(*impl_, where, "out of memory while rendering");
  } catch (const std::exception& e) {
    return make_error(*impl_, where, std::string("internal error: ") + e.what());
  }
  return out;
}

Result<std::string> render(std::string name, std::string source, const Json& variables,
                           const Limits& limits) {
  // Uses the same limits for parsing and rendering; a parse error is returned unchanged.
  auto t = Template::parse(std::move(name), std::move(source), limits);
  if (!t) return t.error();
  return t.value().render(variables, limits);
}

} // namespace quenlo::liquid
