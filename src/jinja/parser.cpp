// The parser. Statements are parsed by `body()` until one of the end tags the caller waits for;
// binary operators by precedence climbing (one call per operand, whatever the level), the rest of
// an expression by recursive descent. Nodes and their lists go into the template's arena, and
// keywords arrive coded by the lexer (a byte to test, not text to compare). Unknown filters and
// tests are errors here, except inside `if` tests and bodies and inline-if expressions, where they
// fail only when reached (a template may guard a filter that some environments lack).
#include "jinja/parser.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "jinja/error.h"

namespace quenlo::jinja {

namespace {

// One parser serves one parse() call. It walks the token list once, front to back. It builds
// statements and expressions in the pool's arena and reports reads, assignments and scopes to the
// scope log as it meets them.
class Parser {
public:
  // cur_ starts on the first token. parse() has already checked that the list is non-empty and
  // ends with Eof.
  Parser(const Tokens& tokens, const ParseOptions& opt, AstPool& pool, ScopeLog& log)
      : tokens_(tokens), cur_(tokens.list.data()), opt_(opt), pool_(pool), log_(log) {}

  Body run() {
    Body b = body({});
    if (cur().type != Tok::Eof) unexpected_tag();
    return b;
  }

private:
  // The current token. The list always ends with Eof (the lexer's last token), which the parser
  // never moves past.
  const Tokens& tokens_;
  const Token* cur_;
  const ParseOptions& opt_;
  AstPool& pool_;
  ScopeLog& log_; // told of each name read and assigned and of each scope, in source order
  // Counts the nested body(), expression() and unary() calls that are running, so deeply nested
  // input fails with a limit error rather than exhausting the stack.
  std::size_t depth_ = 0;
  int soft_ = 0;      // > 0 inside if statements and inline ifs
  // Reset to 0 inside macro and call bodies, so a `break` there cannot refer to a loop outside the
  // macro.
  int loops_ = 0;     // enclosing for loops (for break / continue)
  int for_depth_ = 0; // enclosing for statements, macros included (`loop` cannot be assigned)
  // Blocks waiting for their end, and the end tags the innermost body stops at, for messages.
  struct OpenBlock {
    std::string_view name;
    // Byte offset of the opening tag in the source, turned into a line number only when a message
    // needs it.
    std::size_t offset;
  };
  // Pushed when a block's body starts and popped after its end tag, so back() is always the
  // innermost block still open.
  std::vector<OpenBlock> end_stack_;
  // The end names of the innermost running body(), used only in error messages. RestoreEnds brings
  // back the outer body's list when that body() leaves.
  std::initializer_list<std::string_view> ends_;
  // Every enclosing macro or call block, not only the innermost. A use of `caller`, `varargs` or
  // `kwargs` marks all of them.
  std::vector<Stmt*> macros_; // macros and call blocks being parsed
  // Variable names, one view per distinct name, so that scope lookups at render time mostly match
  // on the pointer. Open addressing; when full, further names keep their own views.
  std::array<std::string_view, 256> interned_{};

  // Hashes the name to a start slot and probes forward, wrapping around. For example, a name whose
  // slot is 255, taken by another name, goes on to slot 0. An empty slot has a null data pointer,
  // since views of source text never do. If all 256 slots hold other names, the caller's view is
  // returned as is.
  std::string_view intern(std::string_view n) {
    const std::size_t h = name_slot(n);
    for (std::size_t k = 0; k < interned_.size(); ++k) {
      std::string_view& slot = interned_[(h + k) % interned_.size()];
      if (slot.data() == nullptr) return slot = n;
      if (same_name(slot, n)) return slot;
    }
    return n;
  }

  // RAII depth counter: each guarded call adds one level for as long as it runs, and fails with
  // ErrorKind::Limit once the count exceeds opt_.max_depth.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.opt_.max_depth)
        fail(ErrorKind::Limit, "template nesting is too deep", p.cur().offset);
    }
    ~DepthGuard() { --p.depth_; }
  };

  const Token& cur() const { return *cur_; }
  // At Eof this returns Eof itself, so a one-token lookahead never reads past the list.
  const Token& peek() const { return cur_->type == Tok::Eof ? *cur_ : cur_[1]; }
  // Stays on Eof, which lets error paths call next() without bounds checks.
  void next() {
    if (cur_->type != Tok::Eof) ++cur_;
  }

  // Compares operator codes, not text, so "/" never matches "//".
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().op == op_code(op); }
  // Keyword codes are set on names only, so the code alone decides.
  bool is_kw(Kw k) const { return cur().kw == k; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_kw(Kw k) {
    if (!is_kw(k)) return false;
    next();
    return true;
  }

  // Token kinds are named in words for messages. Names and operators fall to the default and are
  // quoted with their text.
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

  // At Eof this hands over to eof_error, so the message reports the unexpected end and, inside a
  // block, which block is still open.
  [[noreturn]] void expected(std::string_view what) const {
    if (cur().type == Tok::Eof) eof_error(what);
    fail(ErrorKind::Syntax, "expected " + std::string(what) + ", got " + describe(cur()),
         cur().offset);
  }

  // When a block is open, its end tags and opening line replace `what` in the message.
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
    // Only reached with end_stack_ non-empty; both callers check that first.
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
  // Returns the token's own text view; callers that need a shared view call intern() on it.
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
    // One depth level per nested body, so deeply nested blocks hit the limit too.
    DepthGuard guard(*this);
    // The destructor puts the outer body's end names back on every exit: a normal return, a return
    // at an end tag, or a failure unwinding through here.
    struct RestoreEnds {
      Parser& p;
      std::initializer_list<std::string_view> saved;
      ~RestoreEnds() { p.ends_ = saved; }
    } restore{*this, ends_};
    ends_ = ends;
    Body out;
    while (true) {
      const Token& t = cur();
      // Inside a block, reaching the end of the template is an error that names the open block. At
      // top level, with no end names, it is the normal finish.
      if (t.type == Tok::Eof) {
        if (ends.size()) eof_error("");
        return out;
      }
      if (t.type == Tok::Data) {
        auto s = new_stmt();
        s->kind = StmtKind::Text;
        s->offset = t.offset;
        s->text = t.text;
        out.push_back(arena(), s);
        next();
        continue;
      }
      // A tuple is accepted, so `{{ a, b }}` prints one tuple value. Inline ifs are allowed here.
      if (t.type == Tok::VarBegin) {
        next();
        auto s = new_stmt();
        s->kind = StmtKind::Print;
        s->offset = t.offset;
        s->expr = tuple_expr(true);
        if (cur().type != Tok::VarEnd) expected("end of print statement");
        next();
        out.push_back(arena(), s);
        continue;
      }
      // The end name stays as the current token and `{%` is already consumed. The caller that
      // waits for it consumes the name and the `%}`.
      if (t.type == Tok::BlockBegin) {
        next();
        if (cur().type != Tok::Name) expected("a statement name");
        for (auto e : ends)
          if (same_name(cur().text, e)) return out;
        out.push_back(arena(), statement());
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
    // Dispatches on the keyword code the lexer set, not on the name's text.
    switch (t.kw) {
    case Kw::If:
      return if_stmt(s);
    case Kw::For:
      return for_stmt(s);
    case Kw::Set:
      return set_stmt(s);
    case Kw::Macro:
      return macro_stmt(s);
    case Kw::Call:
      return call_stmt(s);
    case Kw::Filter:
      return filter_stmt(s);
    case Kw::With:
      return with_stmt(s);
    case Kw::Break:
    case Kw::Continue:
      // loops_ counts only the loops of the current macro body, so `break` in a macro defined
      // inside a loop is still refused.
      if (loops_ == 0)
        fail(ErrorKind::Syntax, "'" + std::string(n) + "' outside of a loop", t.offset);
      s->kind = t.kw == Kw::Break ? StmtKind::Break : StmtKind::Continue;
      next();
      expect_block_end();
      return s;
    default:
      break;
    }
    // A tag the options accept as passthrough gets a body, parsed as template in a scope of its
    // own, that ends at "end" plus the tag name: `{% foo %}` ends at `{% endfoo %}`.
    if (opt_.is_passthrough_tag && opt_.is_passthrough_tag(n)) {
      next();
      expect_block_end();
      s->kind = StmtKind::Passthrough;
      std::string end = "end" + std::string(n);
      end_stack_.push_back({n, s->offset});
      s->body = scope_until(end, *s);
      end_stack_.pop_back();
      return s;
    }
    unexpected_tag();
  }

  // body_until() for a body that is a scope of its own, whose locals go to the statement's.
  Body scope_until(std::string_view end, Stmt& s, const Stmt* params_of = nullptr,
                   const NodeList<Target>* assigned_first = nullptr) {
    // Opens a scope that collects the locals of `s`. params_of is passed for macros and call
    // blocks, and assigned_first for with blocks, whose targets belong to the new scope.
    log_.open(&s.locals, params_of, assigned_first);
    Body b = body_until(end);
    log_.close();
    return b;
  }

  // Parses a body that ends with `{% end %}` and consumes that tag.
  Body body_until(std::string_view end) {
    // body() returns with the end name as the current token; next() steps over it before the
    // closing `%}`.
    Body b = body({end});
    next(); // the end name
    expect_block_end();
    return b;
  }

  // soft_ stays raised for the conditions and every branch, so unknown filters and tests anywhere
  // in the if fail only when evaluated. With an else, bodies holds one more entry than conds.
  StmtPtr if_stmt(StmtPtr s) {
    s->kind = StmtKind::If;
    next();
    ++soft_;
    end_stack_.push_back({"if", s->offset});
    while (true) {
      s->conds.push_back(arena(), tuple_expr(false));
      expect_block_end();
      s->bodies.push_back(arena(), branch_body({"elif", "else", "endif"}));
      // The tag is read before next() consumes it. After `endif`, the trailing expect_block_end
      // takes its `%}`. After `else`, the else body is parsed first and its `endif` skipped.
      Kw tag = cur().kw;
      next();
      if (tag == Kw::Elif) continue;
      if (tag == Kw::Else) {
        expect_block_end();
        s->bodies.push_back(arena(), branch_body({"endif"}));
        next();
      }
      expect_block_end();
      break;
    }
    end_stack_.pop_back();
    --soft_;
    return s;
  }

  // The body of an if branch, whose assignments are conditional.
  Body branch_body(std::initializer_list<std::string_view> ends) {
    // Branch is held for the whole body, so the log treats every assignment in this branch as
    // conditional.
    ScopeLog::Branch branch(log_);
    return body(ends);
  }

  // with_namespace allows `ns.attr` targets (set only). end_names can never be targets and end a
  // comma list: `for a, in x` stops at `in` with one name and tuple true. attrs is created only
  // when some target has an attribute and is then padded to one entry per name, empty for plain
  // names: `set a, ns.b` gives ["", "b"].
  Target assign_target(bool with_namespace, std::initializer_list<std::string_view> end_names) {
    Target t;
    t.offset = cur().offset;
    bool paren = skip_op("(");
    while (true) {
      if (cur().type != Tok::Name) expected("a name to assign to");
      for (auto e : end_names)
        if (cur().text == e) expected("a name to assign to");
      std::string_view name = cur().text;
      // The keyword codes of true, false and none cannot be assigned.
      if (is_kw(Kw::True) || is_kw(Kw::False) || is_kw(Kw::Null))
        fail(ErrorKind::Syntax, "cannot assign to '" + std::string(name) + "'", cur().offset);
      t.names.push_back(arena(), intern(name));
      next();
      if (with_namespace && !paren && is_op(".")) { // Jinja2 takes none inside parentheses
        next();
        t.attrs.resize(arena(), t.names.size());
        t.attrs.back() = expect_name();
      }
      if (!skip_op(",")) break;
      t.tuple = true;
      // A trailing comma is allowed before the closing parenthesis, as in `(a, b,)`.
      if (paren && is_op(")")) break;
      // Without parentheses, a comma followed by something other than a name ends the list, as in
      // `set a, = x`, which still makes a one-item tuple.
      if (!paren && cur().type != Tok::Name) break;
      bool at_end = false;
      for (auto e : end_names)
        if (cur().type == Tok::Name && cur().text == e) at_end = true;
      if (at_end) break;
    }
    if (paren) expect_op(")");
    if (!t.attrs.empty()) t.attrs.resize(arena(), t.names.size());
    return t;
  }

  // Inside a for statement, even in a macro defined there, `loop` names the loop and only that.
  void check_loop_store(const Target& t) const {
    // A `ns.loop` attribute target passes the check below, since its attrs entry is non-empty.
    if (for_depth_ == 0) return;
    for (std::size_t k = 0; k < t.names.size(); ++k)
      if (t.names[k] == "loop" && (t.attrs.empty() || t.attrs[k].empty()))
        fail(ErrorKind::Syntax, "can't assign to special loop variable in for-loop target",
             t.offset);
  }

  StmtPtr for_stmt(StmtPtr s) {
    s->kind = StmtKind::For;
    next();
    // soft_ is zeroed for the whole for statement, so unknown filters in a for nested in an if
    // fail at parse time again. It is restored at the end.
    int saved_soft = soft_;
    soft_ = 0;
    // Raised before the target is parsed, so that `for loop in x` is refused by check_loop_store.
    ++for_depth_;
    s->target = assign_target(false, {"in"});
    check_loop_store(s->target);
    if (!skip_kw(Kw::In)) expected("'in'");
    // With no inline if, an `if` after the iterable starts the loop filter instead. `recursive`
    // also ends a comma list, so `for x in a, b recursive` works.
    s->expr = tuple_expr(false, Kw::Recursive, false);
    if (skip_kw(Kw::If)) {
      ScopeLog::Mute mute(log_); // the filter's names do not count towards the loop's scope
      s->cond = expression(true);
    }
    if (skip_kw(Kw::Recursive)) s->recursive = true;
    expect_block_end();
    end_stack_.push_back({"for", s->offset});
    ++loops_;
    // The scope is given the for statement as params_of.
    log_.open(&s->locals, s);
    s->body = body({"endfor", "else"});
    log_.close();
    --loops_;
    // loops_ has already dropped, so `break` in the else body is refused. The else body has its
    // own locals.
    if (is_kw(Kw::Else)) {
      next();
      expect_block_end();
      log_.open(&s->else_locals);
      s->else_body = body({"endfor"});
      log_.close();
    }
    // Skips the `endfor` name left by whichever body ended last.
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
      log_.assign_targets(s->target); // after the value, which reads the names' old values
      expect_block_end();
      return s;
    }
    s->kind = StmtKind::SetBlock;
    // The block form assigns before its body and has no value expression. An optional filter chain
    // follows the target; its names are muted.
    log_.assign_targets(s->target);
    if (is_op("|")) {
      ScopeLog::Mute mute(log_);
      s->expr = filter_chain(nullptr);
    }
    expect_block_end();
    end_stack_.push_back({"set", s->offset});
    int saved_soft = soft_;
    // Unknown filters inside a set block fail at parse time, even within an if.
    soft_ = 0;
    s->body = scope_until("endset", *s);
    soft_ = saved_soft;
    end_stack_.pop_back();
    return s;
  }

  // Parses `(a, b=1)` for macros and call blocks. Names read by defaults are muted so they do not
  // count as reads of the body's scope. A trailing comma is allowed, and a parameter without a
  // default may not follow one with a default.
  void macro_params(Stmt& s) {
    expect_op("(");
    bool seen_default = false;
    while (!is_op(")")) {
      if (!s.params.empty()) expect_op(",");
      if (is_op(")")) break;
      MacroParam p;
      p.name = intern(expect_name());
      if (skip_op("=")) {
        ScopeLog::Mute mute(log_);
        p.default_value = expression(true);
        seen_default = true;
      } else if (seen_default) {
        fail(ErrorKind::Syntax, "non-default argument follows default argument", cur().offset);
      }
      s.params.push_back(arena(), p);
    }
    // Consumes the closing `)`.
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
    // The macro's name is assigned in the enclosing scope, before the macro's own scope opens.
    log_.assign(s->name);
    s->body = scope_until("endmacro", *s, s);
    soft_ = saved_soft;
    loops_ = saved_loops;
    macros_.pop_back();
    end_stack_.pop_back();
    return s;
  }

  // An optional parameter list, as in `{% call(x) m(1) %}`, defines the caller's parameters. The
  // expression must itself be a call node, so `{% call m %}` fails.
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
    s->body = scope_until("endcall", *s, s);
    soft_ = saved_soft;
    loops_ = saved_loops;
    macros_.pop_back();
    end_stack_.pop_back();
    return s;
  }

  // The innermost filter gets a null input, standing for the block's content. Later filters wrap
  // it: `upper | trim` becomes trim(upper(null)).
  StmtPtr filter_stmt(StmtPtr s) {
    s->kind = StmtKind::FilterBlock;
    next();
    s->expr = filter_one(nullptr);
    while (skip_op("|"))
      s->expr = filter_one(s->expr);
    expect_block_end();
    end_stack_.push_back({"filter", s->offset});
    s->body = scope_until("endfilter", *s);
    end_stack_.pop_back();
    return s;
  }

  // Targets and values are paired by index in targets and conds. Values are plain expressions, not
  // tuples, since commas separate the pairs.
  StmtPtr with_stmt(StmtPtr s) {
    s->kind = StmtKind::With;
    next();
    while (cur().type != Tok::BlockEnd) {
      if (!s->targets.empty()) expect_op(",");
      s->targets.push_back(arena(), assign_target(false, {}));
      expect_op("=");
      s->conds.push_back(arena(), expression(true));
    }
    expect_block_end();
    end_stack_.push_back({"with", s->offset});
    // The with targets are handed to the new scope as its first assignments.
    s->body = scope_until("endwith", *s, nullptr, &s->targets);
    end_stack_.pop_back();
    return s;
  }

  // ---- expressions -----------------------------------------------------------------------------

  Arena& arena() { return pool_.arena; }
  StmtPtr new_stmt() { return pool_.arena.make<Stmt>(); }

  ExprPtr node(ExprKind k, std::size_t offset) {
    ExprPtr e = pool_.arena.make<Expr>();
    e->kind = k;
    e->offset = offset;
    return e;
  }

  // A comma list ends at the end of a tag, at `)`, at Eof, or at the extra keyword when one is
  // given.
  bool tuple_end(Kw extra) const {
    const Token& t = cur();
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
    if (is_op(")")) return true;
    return extra != Kw::None && t.kw == extra;
  }

  // Comma-separated expressions: one without a comma is itself, more make a tuple. `extra` is a
  // keyword that also ends the list (`recursive` after a for loop's iterable).
  ExprPtr tuple_expr(bool with_condexpr, Kw extra = Kw::None, bool explicit_parens = false) {
    std::size_t offset = cur().offset;
    // An empty list is only valid as `()`, where explicit_parens is set.
    if (tuple_end(extra)) {
      if (!explicit_parens) expected("an expression");
      return node(ExprKind::Tuple, offset); // `()`
    }
    // Mostly a single expression: a list is made only when a comma follows it.
    ExprPtr first = expression(with_condexpr);
    if (!is_op(",")) return first;
    auto t = node(ExprKind::Tuple, offset);
    t->items.push_back(arena(), first);
    while (skip_op(",")) {
      // A trailing comma is allowed: `a, b,` is a two-item tuple.
      if (tuple_end(extra)) break;
      t->items.push_back(arena(), expression(with_condexpr));
    }
    return t;
  }

  ExprPtr expression(bool with_condexpr) {
    DepthGuard guard(*this);
    // Without with_condexpr, an `if` is left for the caller, as the for loop filter needs.
    if (!with_condexpr) return binary_expr(OR);
    ExprPtr e = binary_expr(OR);
    while (is_kw(Kw::If)) {
      std::size_t offset = cur().offset;
      next();
      ++soft_;
      auto c = node(ExprKind::CondExpr, offset);
      // The condition is parsed without inline ifs. Only the else part recurses, and it may be
      // null when there is no else. Without else, a further `if` wraps again: `x if a if b` is (x
      // if a) if b.
      c->a = binary_expr(OR);
      c->b = e;
      if (skip_kw(Kw::Else)) c->c = expression(true);
      --soft_;
      e = c;
    }
    return e;
  }

  // Binary operators by precedence, lowest first: or, and, (not, a prefix), comparisons, + and -,
  // ~, * / // and %, **. All are left-associative; comparisons chain into one node.
  enum Level : int { OR = 1, AND, NOT, COMPARE, ADD, CONCAT, MUL, POW };

  // The level of the operator at the current token, 0 when it is none.
  int level_here() const {
    const Token& t = cur();
    if (t.type == Tok::Op) {
      switch (t.op) {
      case op_code("+"):
      case op_code("-"):
        return ADD;
      case op_code("~"):
        return CONCAT;
      case op_code("*"):
      case op_code("/"):
      case op_code("//"):
      case op_code("%"):
        return MUL;
      case op_code("**"):
        return POW;
      case op_code("=="):
      case op_code("!="):
      case op_code("<"):
      case op_code("<="):
      case op_code(">"):
      case op_code(">="):
        return COMPARE;
      default:
        return 0;
      }
    }
    switch (t.kw) {
    case Kw::Or:
      return OR;
    case Kw::And:
      return AND;
    case Kw::In:
      return COMPARE;
    case Kw::Not:
      return peek().kw == Kw::In ? COMPARE : 0;
    default:
      return 0;
    }
  }

  // Reached only for the ADD, MUL and POW levels, since comparisons, `~`, `and` and `or` have
  // their own branches. That leaves `**` as the default.
  static BinOp arith_op(std::uint16_t op) {
    switch (op) {
    case op_code("+"):
      return BinOp::Add;
    case op_code("-"):
      return BinOp::Sub;
    case op_code("*"):
      return BinOp::Mul;
    case op_code("/"):
      return BinOp::Div;
    case op_code("//"):
      return BinOp::FloorDiv;
    case op_code("%"):
      return BinOp::Mod;
    default:
      return BinOp::Pow;
    }
  }

  // Takes the comparison operator at the current token (level_here() said COMPARE).
  CmpOp take_cmp_op() {
    const Token& t = cur();
    // Stays In for the `in` keyword.
    CmpOp op = CmpOp::In;
    if (t.type == Tok::Op) {
      switch (t.op) {
      case op_code("=="):
        op = CmpOp::Eq;
        break;
      case op_code("!="):
        op = CmpOp::Ne;
        break;
      case op_code("<"):
        op = CmpOp::Lt;
        break;
      case op_code("<="):
        op = CmpOp::Le;
        break;
      case op_code(">"):
        op = CmpOp::Gt;
        break;
      default:
        // Only `>=` is left once level_here() has said COMPARE.
        op = CmpOp::Ge;
        break;
      }
    } else if (t.kw == Kw::Not) {
      next(); // `not in`
      op = CmpOp::NotIn;
    }
    next();
    return op;
  }

  // The operators of `min_level` and above, by precedence climbing: one call per operand rather
  // than one per precedence level.
  ExprPtr binary_expr(int min_level) {
    const std::size_t start = cur().offset;
    ExprPtr left = nullptr;
    // The operand of `not` is parsed at the NOT level, so it takes in comparisons: `not a == b` is
    // not (a == b).
    if (min_level <= NOT && is_kw(Kw::Not)) {
      DepthGuard guard(*this);
      left = node(ExprKind::Not, cur().offset);
      next();
      left->a = binary_expr(NOT);
    } else {
      left = unary(true);
    }
    while (true) {
      const int level = level_here();
      if (level < min_level) return left; // also ends at non-operators (level 0)
      switch (level) {
      case COMPARE: {
        // A chain such as `a < b < c` makes one node: a, then ops [Lt, Lt] and items [b, c].
        // Operands are parsed at ADD, so each holds arithmetic but no further comparison.
        auto n = node(ExprKind::Compare, start);
        n->a = left;
        while (level_here() == COMPARE) {
          n->ops.push_back(arena(), take_cmp_op());
          n->items.push_back(arena(), binary_expr(ADD));
        }
        left = n;
        break;
      }
      case CONCAT: {
        // A whole run of `~` is one node, as in Jinja2.
        auto n = node(ExprKind::Concat, left->offset);
        n->items.push_back(arena(), left);
        while (skip_op("~"))
          n->items.push_back(arena(), binary_expr(MUL));
        left = n;
        break;
      }
      case OR:
      case AND: {
        // `a or b and c` gives a or (b and c), since the right operand is parsed at AND.
        auto n = node(level == OR ? ExprKind::Or : ExprKind::And, cur().offset);
        next();
        n->a = left;
        n->b = binary_expr(level + 1);
        left = n;
        break;
      }
      default: {
        auto n = node(ExprKind::Binary, cur().offset);
        n->op = arith_op(cur().op);
        next();
        n->a = left;
        n->b = binary_expr(level + 1);
        left = n;
        break;
      }
      }
    }
  }

  // The operand of a sign is parsed without filters, but postfixes bind to it: `-x.y` is -(x.y).
  // Filters then apply to the signed value, so `-x|f` is f(-x).
  ExprPtr unary(bool with_filter) {
    DepthGuard guard(*this);
    ExprPtr n = nullptr;
    if (is_op("-") || is_op("+")) {
      n = node(is_op("-") ? ExprKind::Neg : ExprKind::Pos, cur().offset);
      next();
      n->a = unary(false);
    } else {
      n = primary();
    }
    n = postfix(n);
    if (with_filter) n = filter_expr(n);
    return n;
  }

  ExprPtr primary() {
    const Token& t = cur();
    std::size_t offset = t.offset;
    switch (t.type) {
    case Tok::Name: {
      std::string_view n = t.text;
      Kw kw = t.kw;
      next();
      switch (kw) {
      case Kw::True:
        return literal(Value::boolean(true), offset);
      case Kw::False:
        return literal(Value::boolean(false), offset);
      case Kw::Null:
        return literal(Value::none(), offset);
      // These names still become ordinary Name nodes. They also flag every enclosing macro or call
      // block as using them.
      case Kw::Caller:
      case Kw::Varargs:
      case Kw::Kwargs:
        for (Stmt* m : macros_) {
          if (kw == Kw::Caller) m->uses_caller = true;
          if (kw == Kw::Varargs) m->uses_varargs = true;
          if (kw == Kw::Kwargs) m->uses_kwargs = true;
        }
        break;
      default:
        break;
      }
      auto e = node(ExprKind::Name, offset);
      e->name = intern(n);
      log_.read(e->name);
      return e;
    }
    case Tok::String: {
      // The literal borrows its text from the source or the arena, which outlive every render.
      std::string_view text = tokens_.text(t);
      // Strings the lexer had to decode live in its scratch buffer, so they are copied into the
      // arena.
      bool decoded = t.decoded;
      next();
      // `"a" "b"` becomes one literal "ab", copied into the arena.
      if (cur().type == Tok::String) {
        // Adjacent literals concatenate.
        std::string joined(text);
        while (cur().type == Tok::String) {
          joined += tokens_.text(cur());
          next();
        }
        text = arena().copy(joined);
      } else if (decoded) {
        text = arena().copy(text); // the lexer's decoded strings are scratch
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
      // `()` is the empty tuple, `(a)` is just a, and `(a,)` is a one-item tuple.
      if (t.op == op_code("(")) {
        next();
        ExprPtr e = tuple_expr(true, Kw::None, true);
        expect_op(")");
        return e;
      }
      if (t.op == op_code("[")) {
        next();
        auto e = node(ExprKind::List, offset);
        while (!is_op("]")) {
          if (!e->items.empty()) expect_op(",");
          if (is_op("]")) break;
          e->items.push_back(arena(), expression(true));
        }
        next();
        return e;
      }
      // Keys and values alternate in items: items[2k] is a key and items[2k+1] its value. A
      // trailing comma is allowed.
      if (t.op == op_code("{")) {
        next();
        auto e = node(ExprKind::Dict, offset);
        while (!is_op("}")) {
          if (!e->items.empty()) expect_op(",");
          if (is_op("}")) break;
          e->items.push_back(arena(), expression(true));
          expect_op(":");
          e->items.push_back(arena(), expression(true));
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

  ExprPtr literal(const Value& v, std::size_t offset) {
    assert(!v.heap && "nodes are never destroyed: a literal must not own memory");
    auto e = node(ExprKind::Literal, offset);
    // The value is placed in arena memory and never destroyed, which the assert above makes safe
    // only for values without heap memory.
    e->value = ::new (arena().allocate(sizeof(Value), alignof(Value))) Value(v);
    return e;
  }

  // Applies postfixes left to right, so `a.b[0](x)` is a call on an item of an attribute. `.0`
  // becomes an item lookup with integer key 0. Attribute names are not interned.
  ExprPtr postfix(ExprPtr n) {
    while (true) {
      const Token& t = cur();
      if (t.type != Tok::Op) return n;
      if (t.op == op_code(".")) {
        std::size_t offset = t.offset;
        next();
        if (cur().type == Tok::Name) {
          auto e = node(ExprKind::Attr, offset);
          e->a = n;
          e->name = cur().text;
          next();
          n = e;
        } else if (cur().type == Tok::Int) {
          auto e = node(ExprKind::Item, offset);
          e->a = n;
          e->b = literal(Value::integer(cur().ival), cur().offset);
          next();
          n = e;
        } else {
          expected("a name or a number after '.'");
        }
      } else if (t.op == op_code("[")) {
        n = subscript(n);
      } else if (t.op == op_code("(")) {
        n = call(n);
      } else {
        return n;
      }
    }
  }

  // `x[1]` makes an Item with key 1, `x[1, 2]` an Item with a tuple key, and `x[]` an Item keyed
  // by the empty tuple. A lone slice becomes the node itself, with the object in `a`. A slice
  // inside a tuple key leaves its `a` unset.
  ExprPtr subscript(ExprPtr n) {
    std::size_t offset = cur().offset;
    next();
    NodeList<ExprPtr> args;
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      if (is_op("]")) break;
      args.push_back(arena(), subscribed());
    }
    next();
    // x[] subscripts by the empty tuple, as in Jinja2.
    ExprPtr key = nullptr;
    if (args.size() == 1) {
      key = args[0];
    } else {
      key = node(ExprKind::Tuple, offset);
      key->items = args;
    }
    if (key->kind == ExprKind::Slice) {
      key->a = n;
      return key;
    }
    auto e = node(ExprKind::Item, offset);
    e->a = n;
    e->b = key;
    return e;
  }

  // In a slice, b is the start, c the stop and d the step, each null when omitted. For example,
  // `x[::2]` leaves b and c null and sets d to 2, while `x[1:]` sets only b.
  ExprPtr subscribed() {
    std::size_t offset = cur().offset;
    ExprPtr start = nullptr;
    if (!is_op(":")) {
      start = expression(true);
      if (!is_op(":")) return start;
    }
    next(); // ':'
    auto s = node(ExprKind::Slice, offset);
    s->b = start;
    if (!is_op(":") && !is_op("]") && !is_op(",")) s->c = expression(true);
    if (skip_op(":"))
      if (!is_op("]") && !is_op(",")) s->d = expression(true);
    return s;
  }

  // Positional arguments go to items, keyword arguments to kwargs, `*expr` to c and `**expr` to d.
  // The same parser serves calls, filters and tests. A keyword is recognised by a name followed by
  // `=`. Repeated keywords, repeated unpacking and positional arguments after keywords are errors,
  // and a trailing comma is allowed.
  void call_args(Expr& e) {
    expect_op("(");
    while (!is_op(")")) {
      if (!e.items.empty() || !e.kwargs.empty() || e.c || e.d) expect_op(",");
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) {
        bool dict = is_op("**");
        next();
        ExprPtr& slot = dict ? e.d : e.c;
        if (slot) fail(ErrorKind::Syntax, "repeated argument unpacking", cur().offset);
        slot = expression(true);
        continue;
      }
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().op == op_code("=")) {
        std::string_view key = cur().text;
        for (const auto& kw : e.kwargs)
          if (kw.first == key)
            fail(ErrorKind::Syntax, "keyword argument repeated: " + std::string(key), cur().offset);
        next();
        next();
        e.kwargs.push_back(arena(), {key, expression(true)});
      } else {
        if (!e.kwargs.empty())
          fail(ErrorKind::Syntax, "positional argument follows keyword argument", cur().offset);
        e.items.push_back(arena(), expression(true));
      }
    }
    next();
  }

  ExprPtr call(ExprPtr n) {
    auto e = node(ExprKind::Call, cur().offset);
    e->a = n;
    call_args(*e);
    return e;
  }

  // The result is one view of the source running from the first name's start to the last part's
  // end: `|a.b` looks up "a.b".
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

  // The input `n` is null for block filters. Inside an if, an unknown filter is kept with a null
  // function and fails only when evaluated. Arguments are optional.
  ExprPtr filter_one(ExprPtr n) {
    std::size_t offset = cur().offset;
    auto e = node(ExprKind::Filter, offset);
    e->a = n;
    e->name = dotted_name();
    e->filter = opt_.find_filter ? opt_.find_filter(e->name) : nullptr;
    if (!e->filter && soft_ == 0)
      fail(ErrorKind::Syntax, "no filter named '" + std::string(e->name) + "'", offset);
    if (is_op("(")) call_args(*e);
    return e;
  }

  // Requires the leading `|`, so the set block form never builds an empty chain.
  ExprPtr filter_chain(ExprPtr n) {
    expect_op("|");
    n = filter_one(n);
    while (skip_op("|"))
      n = filter_one(n);
    return n;
  }

  // Filters, tests and calls may follow each other in any order after an operand. Each wraps the
  // result so far.
  ExprPtr filter_expr(ExprPtr n) {
    while (true) {
      if (is_op("|")) {
        next();
        n = filter_one(n);
      } else if (is_kw(Kw::Is)) {
        n = test(n);
      } else if (is_op("(")) {
        n = call(n);
      } else {
        return n;
      }
    }
  }

  // Accepts `x is t`, `x is not t`, `x is t(args)` and `x is t arg`. The bare form takes a single
  // primary with postfixes, so no operators or filters. `else`, `or` and `and` are not taken as
  // that argument, so `x is t and y` still combines.
  ExprPtr test(ExprPtr n) {
    std::size_t offset = cur().offset;
    next(); // is
    auto e = node(ExprKind::Test, offset);
    e->a = n;
    if (skip_kw(Kw::Not)) e->negated = true;
    e->name = dotted_name();
    e->test = opt_.find_test ? opt_.find_test(e->name) : nullptr;
    if (!e->test && soft_ == 0)
      fail(ErrorKind::Syntax, "no test named '" + std::string(e->name) + "'", offset);
    const Token& t = cur();
    if (is_op("(")) {
      call_args(*e);
    } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int ||
                t.type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_kw(Kw::Else) && !is_kw(Kw::Or) && !is_kw(Kw::And)) {
      // `is` is a name token, so `x is a is b` would otherwise take `is` as the argument. It is
      // refused instead.
      if (is_kw(Kw::Is))
        fail(ErrorKind::Syntax, "you cannot chain multiple tests with is", t.offset);
      e->items.push_back(arena(), postfix(primary()));
    }
    return e;
  }
};

} // namespace

// The Eof at the end of the list is what lets the parser stop without bounds checks. Nodes go to
// `pool` and scope events to `scopes`.
Body parse(const Tokens& tokens, const ParseOptions& options, AstPool& pool, ScopeLog& scopes) {
  if (tokens.list.empty() || tokens.list.back().type != Tok::Eof)
    fail(ErrorKind::Syntax, "token list without its end"); // not from tokenize()
  return Parser(tokens, options, pool, scopes).run();
}

} // namespace quenlo::jinja
