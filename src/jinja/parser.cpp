// The parser. Statements are parsed by `body()` until one of the end tags the caller waits for;
// expressions by one function per precedence level. Unknown filters and tests are errors here,
// except inside `if` tests and bodies and inline-if expressions, where they fail only when reached
// (a template may guard a filter that some environments lack).
#include "jinja/parser.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "jinja/error.h"

namespace quenlo::jinja {

namespace {

class Parser {
public:
  Parser(const std::vector<Token>& tokens, const ParseOptions& opt, AstPool& pool)
      : toks_(tokens), opt_(opt), pool_(pool) {}

  Body run() {
    Body b = body({});
    if (cur().type != Tok::Eof) unexpected_tag();
    return b;
  }

private:
  const std::vector<Token>& toks_;
  const ParseOptions& opt_;
  AstPool& pool_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  int soft_ = 0;      // > 0 inside if statements and inline ifs
  int loops_ = 0;     // enclosing for loops (for break / continue)
  int for_depth_ = 0; // enclosing for statements, macros included (`loop` cannot be assigned)
  // Blocks waiting for their end, and the end tags the innermost body stops at, for messages.
  struct OpenBlock {
    std::string_view name;
    std::size_t offset;
  };
  std::vector<OpenBlock> end_stack_;
  std::initializer_list<std::string_view> ends_;
  std::vector<Stmt*> macros_; // macros and call blocks being parsed
  // Variable names, one view per distinct name, so that scope lookups at render time mostly match
  // on the pointer. Open addressing; when full, further names keep their own views.
  std::array<std::string_view, 256> interned_{};

  std::string_view intern(std::string_view n) {
    std::uint64_t h = 0xcbf29ce484222325u; // FNV-1a
    for (char c : n)
      h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    for (std::size_t k = 0; k < interned_.size(); ++k) {
      std::string_view& slot = interned_[(h + k) % interned_.size()];
      if (slot.data() == nullptr) return slot = n;
      if (slot == n) return slot;
    }
    return n;
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.opt_.max_depth)
        fail(ErrorKind::Limit, "template nesting is too deep", p.cur().offset);
    }
    ~DepthGuard() { --p.depth_; }
  };

  const Token& cur() const { return toks_[pos_]; }
  const Token& peek(std::size_t k = 1) const {
    return toks_[pos_ + k < toks_.size() ? pos_ + k : toks_.size() - 1];
  }
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }

  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().op == op_code(op); }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
    case Tok::Eof:
      return "end of template";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::VarEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::VarBegin:
      return "begin of print statement";
    case Tok::Data:
      return "template data";
    case Tok::String:
      return "string";
    case Tok::Int:
      return "integer";
    case Tok::Float:
      return "float";
    default:
      return "'" + std::string(t.text) + "'";
    }
  }

  [[noreturn]] void expected(std::string_view what) const {
    if (cur().type == Tok::Eof) eof_error(what);
    fail(ErrorKind::Syntax, "expected " + std::string(what) + ", got " + describe(cur()),
         cur().offset);
  }

  [[noreturn]] void eof_error(std::string_view what) const {
    std::string msg = "unexpected end of template";
    if (!end_stack_.empty())
      msg += awaited_blocks();
    else if (!what.empty())
      msg += ", expected " + std::string(what);
    fail(ErrorKind::Syntax, msg, cur().offset);
  }

  // ", expected 'elif' or 'else' or 'endif'; the innermost block that needs to be closed is 'if',
  // opened on line 3": the tags the parser looks for and where the block they close began.
  std::string awaited_blocks() const {
    std::string msg;
    for (std::string_view e : ends_)
      msg += (msg.empty() ? ", expected '" : " or '") + std::string(e) + "'";
    const OpenBlock& open = end_stack_.back();
    msg += "; the innermost block that needs to be closed is '" + std::string(open.name) + "'";
    if (!opt_.source.empty()) {
      std::string_view before = opt_.source.substr(0, open.offset);
      msg +=
          ", opened on line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n'));
    }
    return msg;
  }

  void expect_op(std::string_view op) {
    if (!skip_op(op)) expected("'" + std::string(op) + "'");
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd) expected("end of statement block");
    next();
  }
  std::string_view expect_name() {
    if (cur().type != Tok::Name) expected("a name");
    std::string_view n = cur().text;
    next();
    return n;
  }

  [[noreturn]] void unexpected_tag() {
    // cur() is the name after `{%`
    std::string msg = "encountered unknown tag '" + std::string(cur().text) + "'";
    if (!end_stack_.empty()) msg += awaited_blocks();
    fail(ErrorKind::Syntax, msg, cur().offset);
  }

  // ---- statements ------------------------------------------------------------------------------

  // Parses statements until a `{% name %}` with a name in `ends` (left as the current token) or
  // the end of the template when `ends` is empty.
  Body body(std::initializer_list<std::string_view> ends) {
    DepthGuard guard(*this);
    struct RestoreEnds {
      Parser& p;
      std::initializer_list<std::string_view> saved;
      ~RestoreEnds() { p.ends_ = saved; }
    } restore{*this, ends_};
    ends_ = ends;
    Body out(&pool_.arena);
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::Eof) {
        if (ends.size()) eof_error("");
        return out;
      }
      if (t.type == Tok::Data) {
        auto s = new_stmt();
        s->kind = StmtKind::Text;
        s->offset = t.offset;
        s->text = t.text;
        out.push_back(std::move(s));
        next();
        continue;
      }
      if (t.type == Tok::VarBegin) {
        next();
        auto s = new_stmt();
        s->kind = StmtKind::Print;
        s->offset = t.offset;
        s->expr = tuple_expr(true);
        if (cur().type != Tok::VarEnd) expected("end of print statement");
        next();
        out.push_back(std::move(s));
        continue;
      }
      if (t.type == Tok::BlockBegin) {
        next();
        if (cur().type != Tok::Name) expected("a statement name");
        for (auto e : ends)
          if (cur().text == e) return out;
        out.push_back(statement());
        continue;
      }
      expected("template data or a tag");
    }
  }

  StmtPtr statement() {
    const Token& t = cur();
    std::string_view n = t.text;
    auto s = new_stmt();
    s->offset = t.offset;
    if (n == "if") return if_stmt(std::move(s));
    if (n == "for") return for_stmt(std::move(s));
    if (n == "set") return set_stmt(std::move(s));
    if (n == "macro") return macro_stmt(std::move(s));
    if (n == "call") return call_stmt(std::move(s));
    if (n == "filter") return filter_stmt(std::move(s));
    if (n == "with") return with_stmt(std::move(s));
    if (n == "break" || n == "continue") {
      if (loops_ == 0)
        fail(ErrorKind::Syntax, "'" + std::string(n) + "' outside of a loop", t.offset);
      next();
      s->kind = n == "break" ? StmtKind::Break : StmtKind::Continue;
      expect_block_end();
      return s;
    }
    for (const auto& tag : opt_.passthrough_tags)
      if (n == tag) {
        next();
        expect_block_end();
        s->kind = StmtKind::Passthrough;
        std::string end = "end" + tag;
        end_stack_.push_back({n, s->offset});
        s->body = body_until(end);
        end_stack_.pop_back();
        return s;
      }
    unexpected_tag();
  }

  // Parses a body that ends with `{% end %}` and consumes that tag.
  Body body_until(std::string_view end) {
    Body b = body({end});
    next(); // the end name
    expect_block_end();
    return b;
  }

  StmtPtr if_stmt(StmtPtr s) {
    s->kind = StmtKind::If;
    next();
    ++soft_;
    end_stack_.push_back({"if", s->offset});
    while (true) {
      s->conds.push_back(tuple_expr(false));
      expect_block_end();
      s->bodies.push_back(body({"elif", "else", "endif"}));
      std::string_view tag = cur().text;
      next();
      if (tag == "elif") continue;
      if (tag == "else") {
        expect_block_end();
        s->bodies.push_back(body({"endif"}));
        next();
      }
      expect_block_end();
      break;
    }
    end_stack_.pop_back();
    --soft_;
    return s;
  }

  Target assign_target(bool with_namespace, std::initializer_list<std::string_view> end_names) {
    Target t(&pool_.arena);
    t.offset = cur().offset;
    bool paren = skip_op("(");
    while (true) {
      if (cur().type != Tok::Name) expected("a name to assign to");
      for (auto e : end_names)
        if (cur().text == e) expected("a name to assign to");
      std::string_view name = cur().text;
      if (name == "true" || name == "false" || name == "none" || name == "True" ||
          name == "False" || name == "None")
        fail(ErrorKind::Syntax, "cannot assign to '" + std::string(name) + "'", cur().offset);
      t.names.push_back(intern(name));
      next();
      if (with_namespace && !paren && is_op(".")) { // Jinja2 takes none inside parentheses
        next();
        t.attrs.resize(t.names.size());
        t.attrs.back() = expect_name();
      }
      if (!skip_op(",")) break;
      t.tuple = true;
      if (paren && is_op(")")) break;
      if (!paren && cur().type != Tok::Name) break;
      bool at_end = false;
      for (auto e : end_names)
        if (is_name(e)) at_end = true;
      if (at_end) break;
    }
    if (paren) expect_op(")");
    if (!t.attrs.empty()) t.attrs.resize(t.names.size());
    return t;
  }

  // Inside a for statement, even in a macro defined there, `loop` names the loop and only that.
  void check_loop_store(const Target& t) const {
    if (for_depth_ == 0) return;
    for (std::size_t k = 0; k < t.names.size(); ++k)
      if (t.names[k] == "loop" && (t.attrs.empty() || t.attrs[k].empty()))
        fail(ErrorKind::Syntax, "can't assign to special loop variable in for-loop target",
             t.offset);
  }

  StmtPtr for_stmt(StmtPtr s) {
    s->kind = StmtKind::For;
    next();
    int saved_soft = soft_;
    soft_ = 0;
    ++for_depth_;
    s->target = assign_target(false, {"in"});
    check_loop_store(s->target);
    if (!skip_name("in")) expected("'in'");
    s->expr = tuple_expr(false, {"recursive"}, false);
    if (skip_name("if")) s->cond = expression(true);
    if (skip_name("recursive")) s->recursive = true;
    expect_block_end();
    end_stack_.push_back({"for", s->offset});
    ++loops_;
    s->body = body({"endfor", "else"});
    --loops_;
    if (cur().text == "else") {
      next();
      expect_block_end();
      s->else_body = body({"endfor"});
    }
    next();
    expect_block_end();
    end_stack_.pop_back();
    --for_depth_;
    soft_ = saved_soft;
    return s;
  }

  StmtPtr set_stmt(StmtPtr s) {
    next();
    s->target = assign_target(true, {});
    check_loop_store(s->target);
    if (skip_op("=")) {
      s->kind = StmtKind::Set;
      s->expr = tuple_expr(true);
      expect_block_end();
      return s;
    }
    s->kind = StmtKind::SetBlock;
    if (is_op("|")) s->expr = filter_chain(nullptr);
    expect_block_end();
    end_stack_.push_back({"set", s->offset});
    int saved_soft = soft_;
    soft_ = 0;
    s->body = body_until("endset");
    soft_ = saved_soft;
    end_stack_.pop_back();
    return s;
  }

  void macro_params(Stmt& s) {
    expect_op("(");
    bool seen_default = false;
    while (!is_op(")")) {
      if (!s.params.empty()) expect_op(",");
      if (is_op(")")) break;
      MacroParam p;
      p.name = intern(expect_name());
      if (skip_op("=")) {
        p.default_value = expression(true);
        seen_default = true;
      } else if (seen_default) {
        fail(ErrorKind::Syntax, "non-default argument follows default argument", cur().offset);
      }
      s.params.push_back(std::move(p));
    }
    next();
  }

  StmtPtr macro_stmt(StmtPtr s) {
    s->kind = StmtKind::Macro;
    next();
    s->name = expect_name();
    macro_params(*s);
    expect_block_end();
    end_stack_.push_back({"macro", s->offset});
    macros_.push_back(s);
    int saved_soft = soft_, saved_loops = loops_;
    soft_ = 0;
    loops_ = 0;
    s->body = body_until("endmacro");
    soft_ = saved_soft;
    loops_ = saved_loops;
    macros_.pop_back();
    end_stack_.pop_back();
    return s;
  }

  StmtPtr call_stmt(StmtPtr s) {
    s->kind = StmtKind::CallBlock;
    next();
    if (is_op("(")) macro_params(*s);
    s->expr = expression(true);
    if (s->expr->kind != ExprKind::Call)
      fail(ErrorKind::Syntax, "expected a call after 'call'", s->offset);
    expect_block_end();
    end_stack_.push_back({"call", s->offset});
    macros_.push_back(s);
    int saved_soft = soft_, saved_loops = loops_;
    soft_ = 0;
    loops_ = 0;
    s->body = body_until("endcall");
    soft_ = saved_soft;
    loops_ = saved_loops;
    macros_.pop_back();
    end_stack_.pop_back();
    return s;
  }

  StmtPtr filter_stmt(StmtPtr s) {
    s->kind = StmtKind::FilterBlock;
    next();
    s->expr = filter_one(nullptr);
    while (skip_op("|"))
      s->expr = filter_one(std::move(s->expr));
    expect_block_end();
    end_stack_.push_back({"filter", s->offset});
    s->body = body_until("endfilter");
    end_stack_.pop_back();
    return s;
  }

  StmtPtr with_stmt(StmtPtr s) {
    s->kind = StmtKind::With;
    next();
    while (cur().type != Tok::BlockEnd) {
      if (!s->targets.empty()) expect_op(",");
      s->targets.push_back(assign_target(false, {}));
      expect_op("=");
      s->conds.push_back(expression(true));
    }
    expect_block_end();
    end_stack_.push_back({"with", s->offset});
    s->body = body_until("endwith");
    end_stack_.pop_back();
    return s;
  }

  // ---- expressions -----------------------------------------------------------------------------

  StmtPtr new_stmt() { return StmtPtr(pool_.stmts.make()); }

  ExprPtr node(ExprKind k, std::size_t offset) {
    ExprPtr e(pool_.exprs.make());
    e->kind = k;
    e->offset = offset;
    return e;
  }

  bool tuple_end(std::initializer_list<std::string_view> extra) const {
    const Token& t = cur();
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
    if (is_op(")")) return true;
    for (auto e : extra)
      if (t.type == Tok::Name && t.text == e) return true;
    return false;
  }

  // Comma-separated expressions: one without a comma is itself, more make a tuple.
  ExprPtr tuple_expr(bool with_condexpr, std::initializer_list<std::string_view> extra = {},
                     bool explicit_parens = false) {
    std::size_t offset = cur().offset;
    NodeList<ExprPtr> items(&pool_.arena);
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra)) break;
      items.push_back(expression(with_condexpr));
      if (is_op(","))
        is_tuple = true;
      else
        break;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) expected("an expression");
    }
    auto t = node(ExprKind::Tuple, offset);
    t->items = std::move(items);
    return t;
  }

  ExprPtr expression(bool with_condexpr) {
    DepthGuard guard(*this);
    if (!with_condexpr) return or_expr();
    ExprPtr e = or_expr();
    while (is_name("if")) {
      std::size_t offset = cur().offset;
      next();
      ++soft_;
      auto c = node(ExprKind::CondExpr, offset);
      c->a = or_expr();
      c->b = std::move(e);
      if (skip_name("else")) c->c = expression(true);
      --soft_;
      e = std::move(c);
    }
    return e;
  }

  ExprPtr or_expr() {
    ExprPtr left = and_expr();
    while (is_name("or")) {
      auto n = node(ExprKind::Or, cur().offset);
      next();
      n->a = std::move(left);
      n->b = and_expr();
      left = std::move(n);
    }
    return left;
  }

  ExprPtr and_expr() {
    ExprPtr left = not_expr();
    while (is_name("and")) {
      auto n = node(ExprKind::And, cur().offset);
      next();
      n->a = std::move(left);
      n->b = not_expr();
      left = std::move(n);
    }
    return left;
  }

  ExprPtr not_expr() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      auto n = node(ExprKind::Not, cur().offset);
      next();
      n->a = not_expr();
      return n;
    }
    return compare_expr();
  }

  ExprPtr compare_expr() {
    std::size_t offset = cur().offset;
    ExprPtr first = math1();
    ExprPtr cmp = nullptr;
    while (true) {
      CmpOp op;
      if (is_op("=="))
        op = CmpOp::Eq;
      else if (is_op("!="))
        op = CmpOp::Ne;
      else if (is_op("<"))
        op = CmpOp::Lt;
      else if (is_op("<="))
        op = CmpOp::Le;
      else if (is_op(">"))
        op = CmpOp::Gt;
      else if (is_op(">="))
        op = CmpOp::Ge;
      else if (is_name("in"))
        op = CmpOp::In;
      else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        next();
        op = CmpOp::NotIn;
      } else
        break;
      next();
      if (!cmp) {
        cmp = node(ExprKind::Compare, offset);
        cmp->a = std::move(first);
      }
      cmp->ops.push_back(op);
      cmp->items.push_back(math1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  ExprPtr binary(ExprPtr left, BinOp op, ExprPtr right, std::size_t offset) {
    auto n = node(ExprKind::Binary, offset);
    n->op = op;
    n->a = std::move(left);
    n->b = std::move(right);
    return n;
  }

  ExprPtr math1() {
    ExprPtr left = concat();
    while (is_op("+") || is_op("-")) {
      BinOp op = cur().text == "+" ? BinOp::Add : BinOp::Sub;
      std::size_t offset = cur().offset;
      next();
      left = binary(std::move(left), op, concat(), offset);
    }
    return left;
  }

  ExprPtr concat() {
    ExprPtr first = math2();
    if (!is_op("~")) return first;
    auto n = node(ExprKind::Concat, first->offset);
    n->items.push_back(std::move(first));
    while (skip_op("~"))
      n->items.push_back(math2());
    return n;
  }

  ExprPtr math2() {
    ExprPtr left = pow_expr();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string_view t = cur().text;
      BinOp op = t == "*"    ? BinOp::Mul
                 : t == "/"  ? BinOp::Div
                 : t == "//" ? BinOp::FloorDiv
                             : BinOp::Mod;
      std::size_t offset = cur().offset;
      next();
      left = binary(std::move(left), op, pow_expr(), offset);
    }
    return left;
  }

  ExprPtr pow_expr() {
    ExprPtr left = unary(true);
    while (is_op("**")) {
      std::size_t offset = cur().offset;
      next();
      left = binary(std::move(left), BinOp::Pow, unary(true), offset);
    }
    return left;
  }

  ExprPtr unary(bool with_filter) {
    DepthGuard guard(*this);
    ExprPtr n = nullptr;
    if (is_op("-") || is_op("+")) {
      n = node(cur().text == "-" ? ExprKind::Neg : ExprKind::Pos, cur().offset);
      next();
      n->a = unary(false);
    } else {
      n = primary();
    }
    n = postfix(std::move(n));
    if (with_filter) n = filter_expr(std::move(n));
    return n;
  }

  ExprPtr primary() {
    const Token& t = cur();
    std::size_t offset = t.offset;
    switch (t.type) {
    case Tok::Name: {
      std::string_view n = t.text;
      next();
      if (n == "true" || n == "True") return literal(Value::boolean(true), offset);
      if (n == "false" || n == "False") return literal(Value::boolean(false), offset);
      if (n == "none" || n == "None") return literal(Value::none(), offset);
      if (n == "caller" || n == "varargs" || n == "kwargs")
        for (Stmt* m : macros_) {
          if (n == "caller") m->uses_caller = true;
          if (n == "varargs") m->uses_varargs = true;
          if (n == "kwargs") m->uses_kwargs = true;
        }
      auto e = node(ExprKind::Name, offset);
      e->name = intern(n);
      return e;
    }
    case Tok::String: {
      // The literal borrows its text from the source or the pool, which outlive every render.
      std::string_view text = t.text;
      next();
      if (cur().type == Tok::String) {
        // Adjacent literals concatenate.
        std::string joined(text);
        while (cur().type == Tok::String) {
          joined += cur().text;
          next();
        }
        text = pool_.strings.emplace_back(std::move(joined));
      }
      return literal(Value::borrowed(text), offset);
    }
    case Tok::Int: {
      auto v = Value::integer(t.ival);
      next();
      return literal(v, offset);
    }
    case Tok::Float: {
      auto v = Value::number(t.fval);
      next();
      return literal(v, offset);
    }
    case Tok::Op:
      if (t.text == "(") {
        next();
        ExprPtr e = tuple_expr(true, {}, true);
        expect_op(")");
        return e;
      }
      if (t.text == "[") {
        next();
        auto e = node(ExprKind::List, offset);
        while (!is_op("]")) {
          if (!e->items.empty()) expect_op(",");
          if (is_op("]")) break;
          e->items.push_back(expression(true));
        }
        next();
        return e;
      }
      if (t.text == "{") {
        next();
        auto e = node(ExprKind::Dict, offset);
        while (!is_op("}")) {
          if (!e->items.empty()) expect_op(",");
          if (is_op("}")) break;
          e->items.push_back(expression(true));
          expect_op(":");
          e->items.push_back(expression(true));
        }
        next();
        return e;
      }
      break;
    default:
      break;
    }
    if (t.type == Tok::Eof) eof_error("an expression");
    fail(ErrorKind::Syntax, "unexpected " + describe(t), t.offset);
  }

  ExprPtr literal(Value v, std::size_t offset) {
    assert(!v.heap && "nodes are never destroyed: a literal must not own memory");
    auto e = node(ExprKind::Literal, offset);
    e->value = std::move(v);
    return e;
  }

  ExprPtr postfix(ExprPtr n) {
    while (true) {
      if (is_op(".")) {
        std::size_t offset = cur().offset;
        next();
        if (cur().type == Tok::Name) {
          auto e = node(ExprKind::Attr, offset);
          e->a = std::move(n);
          e->name = cur().text;
          next();
          n = std::move(e);
        } else if (cur().type == Tok::Int) {
          auto e = node(ExprKind::Item, offset);
          e->a = std::move(n);
          e->b = literal(Value::integer(cur().ival), cur().offset);
          next();
          n = std::move(e);
        } else {
          expected("a name or a number after '.'");
        }
      } else if (is_op("[")) {
        n = subscript(std::move(n));
      } else if (is_op("(")) {
        n = call(std::move(n));
      } else {
        return n;
      }
    }
  }

  ExprPtr subscript(ExprPtr n) {
    std::size_t offset = cur().offset;
    next();
    NodeList<ExprPtr> args(&pool_.arena);
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      if (is_op("]")) break;
      args.push_back(subscribed());
    }
    next();
    // x[] subscripts by the empty tuple, as in Jinja2.
    ExprPtr key = nullptr;
    if (args.size() == 1) {
      key = std::move(args[0]);
    } else {
      key = node(ExprKind::Tuple, offset);
      key->items = std::move(args);
    }
    if (key->kind == ExprKind::Slice) {
      key->a = std::move(n);
      return key;
    }
    auto e = node(ExprKind::Item, offset);
    e->a = std::move(n);
    e->b = std::move(key);
    return e;
  }

  ExprPtr subscribed() {
    std::size_t offset = cur().offset;
    ExprPtr start = nullptr;
    if (!is_op(":")) {
      start = expression(true);
      if (!is_op(":")) return start;
    }
    next(); // ':'
    auto s = node(ExprKind::Slice, offset);
    s->b = std::move(start);
    if (!is_op(":") && !is_op("]") && !is_op(",")) s->c = expression(true);
    if (skip_op(":"))
      if (!is_op("]") && !is_op(",")) s->d = expression(true);
    return s;
  }

  void call_args(Expr& e) {
    expect_op("(");
    while (!is_op(")")) {
      if (!e.items.empty() || !e.kwargs.empty() || e.c || e.d) expect_op(",");
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) {
        bool dict = cur().text == "**";
        next();
        ExprPtr& slot = dict ? e.d : e.c;
        if (slot) fail(ErrorKind::Syntax, "repeated argument unpacking", cur().offset);
        slot = expression(true);
        continue;
      }
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string_view key = cur().text;
        for (const auto& kw : e.kwargs)
          if (kw.first == key)
            fail(ErrorKind::Syntax, "keyword argument repeated: " + std::string(key), cur().offset);
        next();
        next();
        e.kwargs.emplace_back(key, expression(true));
      } else {
        if (!e.kwargs.empty())
          fail(ErrorKind::Syntax, "positional argument follows keyword argument", cur().offset);
        e.items.push_back(expression(true));
      }
    }
    next();
  }

  ExprPtr call(ExprPtr n) {
    auto e = node(ExprKind::Call, cur().offset);
    e->a = std::move(n);
    call_args(*e);
    return e;
  }

  std::string_view dotted_name() {
    std::string_view n = expect_name();
    // Dotted filter names (`|a.b`) are a single name in the registry.
    while (is_op(".") && peek().type == Tok::Name) {
      const char* begin = n.data();
      next();
      std::string_view part = cur().text;
      next();
      n = std::string_view(begin, static_cast<std::size_t>(part.data() + part.size() - begin));
    }
    return n;
  }

  ExprPtr filter_one(ExprPtr n) {
    std::size_t offset = cur().offset;
    auto e = node(ExprKind::Filter, offset);
    e->a = std::move(n);
    e->name = dotted_name();
    e->filter = opt_.find_filter ? opt_.find_filter(e->name) : nullptr;
    if (!e->filter && soft_ == 0)
      fail(ErrorKind::Syntax, "no filter named '" + std::string(e->name) + "'", offset);
    if (is_op("(")) call_args(*e);
    return e;
  }

  ExprPtr filter_chain(ExprPtr n) {
    expect_op("|");
    n = filter_one(std::move(n));
    while (skip_op("|"))
      n = filter_one(std::move(n));
    return n;
  }

  ExprPtr filter_expr(ExprPtr n) {
    while (true) {
      if (is_op("|")) {
        next();
        n = filter_one(std::move(n));
      } else if (is_name("is")) {
        n = test(std::move(n));
      } else if (is_op("(")) {
        n = call(std::move(n));
      } else {
        return n;
      }
    }
  }

  ExprPtr test(ExprPtr n) {
    std::size_t offset = cur().offset;
    next(); // is
    auto e = node(ExprKind::Test, offset);
    e->a = std::move(n);
    if (skip_name("not")) e->negated = true;
    e->name = dotted_name();
    e->test = opt_.find_test ? opt_.find_test(e->name) : nullptr;
    if (!e->test && soft_ == 0)
      fail(ErrorKind::Syntax, "no test named '" + std::string(e->name) + "'", offset);
    const Token& t = cur();
    if (is_op("(")) {
      call_args(*e);
    } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int ||
                t.type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is"))
        fail(ErrorKind::Syntax, "you cannot chain multiple tests with is", t.offset);
      e->items.push_back(postfix(primary()));
    }
    return e;
  }
};

} // namespace

Body parse(const std::vector<Token>& tokens, const ParseOptions& options, AstPool& pool) {
  return Parser(tokens, options, pool).run();
}

} // namespace quenlo::jinja
