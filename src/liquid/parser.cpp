// Recursive-descent parser. Tags are parsed as they are met; a block tag parses its own body up
// to one of its closing tags, so nesting is checked here and not at render time. A block whose
// bodies are blank has its whitespace text dropped at parse time.
#include "liquid/parser.h"

#include <charconv>
#include <cstdlib>

#include "liquid/filters.h"
#include "liquid/lexer.h"
#include "text/utf8.h"

namespace quenlo::liquid {

namespace {

using EK = ExprToken::Kind;

// `nil` and `null` give the same value; for any other word it returns false and leaves `v`
// untouched.
bool is_keyword_literal(std::string_view w, Value& v) {
  if (w == "true")
    v = Value::boolean(true);
  else if (w == "false")
    v = Value::boolean(false);
  else if (w == "nil" || w == "null")
    v = Value();
  else if (w == "empty")
    v = Value::special(Value::Kind::Empty);
  else if (w == "blank")
    v = Value::special(Value::Kind::Blank);
  else
    return false;
  return true;
}

// Parses one markup string's tokens. The lexer always ends them with End, so reading past the end
// keeps returning End. depth_ counts nested values against max_depth_.
class ExprParser {
public:
  ExprParser(std::string_view markup, std::size_t max_depth)
      : toks_(lex_expression(markup)), markup_(markup), max_depth_(max_depth) {}

  const ExprToken& peek(std::size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  bool at(EK k) const { return peek().kind == k; }
  bool at_word(std::string_view w) const { return at(EK::Ident) && peek().text == w; }
  // Returns the token at the old position; at End the position stays put.
  const ExprToken& next() {
    const ExprToken& t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool accept(EK k) {
    if (!at(k)) return false;
    next();
    return true;
  }
  [[noreturn]] void fail(const std::string& msg) const {
    // Errors point at the current token's text, falling back to the whole markup when that view
    // has no data pointer.
    throw SyntaxError{peek().text.data() ? peek().text : markup_, msg};
  }
  const ExprToken& expect(EK k, const char* what) {
    if (!at(k)) fail(std::string("expected ") + what + describe());
    return next();
  }
  std::string describe() const {
    if (at(EK::End)) return ", found the end of the expression";
    return ", found '" + std::string(peek().text) + "'";
  }
  void expect_end() {
    if (!at(EK::End)) fail("unexpected '" + std::string(peek().text) + "'");
  }

  Expr primary() {
    // Range bounds, bracket indexes and bracketed roots all go through here, so nesting any of
    // them deeper than max_depth_ fails the parse.
    if (++depth_ > max_depth_) fail("expression nested too deeply");
    Expr e = primary_inner();
    --depth_;
    return e;
  }

  Expr primary_inner() {
    Expr e;
    const ExprToken& t = peek();
    e.where = t.text;
    switch (t.kind) {
    case EK::String:
      e.literal = Value::view(t.text);
      next();
      return e;
    case EK::Int: {
      std::int64_t v = 0;
      auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      // Int tokens are digits with an optional '-', so a failure here means the value is out of
      // 64-bit range, e.g. `0018446744073709551616` becomes big_integer "18446744073709551616".
      if (r.ec != std::errc()) {
        // Beyond 64 bits: kept exact (without leading zeros) for printing.
        std::string_view digits = t.text;
        bool negative = !digits.empty() && digits[0] == '-';
        if (negative) digits.remove_prefix(1);
        while (digits.size() > 1 && digits[0] == '0')
          digits.remove_prefix(1);
        e.literal = Value::big_integer((negative ? "-" : "") + std::string(digits));
      } else {
        e.literal = Value::integer(v);
      }
      next();
      return e;
    }
    case EK::Float:
      // The token text is copied into a std::string because strtod needs a NUL-terminated string.
      e.literal = Value::number(std::strtod(std::string(t.text).c_str(), nullptr));
      next();
      return e;
    // A parenthesis always starts a range `(lo..hi)`; it never groups other expressions.
    case EK::LParen: {
      next();
      e.kind = Expr::Kind::Range;
      e.lo = std::make_unique<Expr>(primary());
      expect(EK::DotDot, "'..' in a range");
      e.hi = std::make_unique<Expr>(primary());
      expect(EK::RParen, "')' to close a range");
      return e;
    }
    case EK::Ident:
      // A keyword followed by '.' or '[' is read as a path instead, so `true.x` looks up a
      // variable named true.
      if (peek(1).kind != EK::Dot && peek(1).kind != EK::LBracket &&
          is_keyword_literal(t.text, e.literal)) {
        next();
        return e;
      }
      e.kind = Expr::Kind::Path;
      e.root = t.text;
      next();
      break;
    // A leading bracket makes a path whose root name is computed, e.g. `["a b"].c`.
    case EK::LBracket:
      next();
      e.kind = Expr::Kind::Path;
      e.root_expr = std::make_unique<Expr>(primary());
      expect(EK::RBracket, "']'");
      break;
    default:
      fail("expected a value" + describe());
    }
    while (true) {
      if (accept(EK::Dot)) {
        const ExprToken& name = expect(EK::Ident, "a property name after '.'");
        e.segments.push_back({name.text, nullptr});
      } else if (accept(EK::LBracket)) {
        Expr idx = primary();
        expect(EK::RBracket, "']'");
        // A string index is stored like a dotted name, so `a["b"]` and `a.b` give the same
        // segment; any other index is kept as an expression.
        if (idx.kind == Expr::Kind::Literal && idx.literal.is_string())
          e.segments.push_back({idx.literal.str(), nullptr});
        else
          e.segments.push_back({{}, std::make_unique<Expr>(std::move(idx))});
      } else {
        break;
      }
    }
    return e;
  }

  // With allow_empty, empty markup returns a FilteredExpr with its defaults, as in `{{ }}`. Filter
  // names are looked up here, and an unknown name leaves `def` as nullptr without raising an
  // error.
  FilteredExpr filtered(bool allow_empty) {
    FilteredExpr f;
    if (at(EK::End) && allow_empty) return f;
    f.empty = false;
    f.base = primary();
    while (accept(EK::Pipe)) {
      FilterCall call;
      call.where = peek().text;
      call.name = expect(EK::Ident, "a filter name").text;
      call.def = find_filter(call.name);
      if (accept(EK::Colon)) {
        do {
          // A `key: value` argument is told from a positional one by looking two tokens ahead, so
          // `default: x, allow_false: true` gives one arg and one kwarg.
          if (at(EK::Ident) && peek(1).kind == EK::Colon) {
            std::string_view key = next().text;
            next();
            call.kwargs.emplace_back(key, primary());
          } else {
            call.args.push_back(primary());
          }
        } while (accept(EK::Comma));
      }
      f.filters.push_back(std::move(call));
    }
    // Anything after the last filter is an error, e.g. `{{ a b }}` fails at 'b'.
    expect_end();
    return f;
  }

  // `a op b [and|or ...]`, grouped to the right.
  Condition condition() {
    Condition c;
    c.lhs = primary();
    // The operator is optional, and a lone value stands by itself. Only Compare tokens and
    // `contains` reach this branch, so whatever the chain below does not match is Contains.
    if (at(EK::Compare) || at_word("contains")) {
      std::string_view op = next().text;
      if (op == "==")
        c.op = Condition::Op::Eq;
      else if (op == "!=" || op == "<>")
        c.op = Condition::Op::Ne;
      else if (op == "<")
        c.op = Condition::Op::Lt;
      else if (op == ">")
        c.op = Condition::Op::Gt;
      else if (op == "<=")
        c.op = Condition::Op::Le;
      else if (op == ">=")
        c.op = Condition::Op::Ge;
      else
        c.op = Condition::Op::Contains;
      c.rhs = primary();
    }
    // Grouping to the right turns `a and b or c` into a and (b or c).
    if (at_word("and") || at_word("or")) {
      bool is_and = next().text == "and";
      // Each and/or link raises depth_ and never lowers it, so a long chain uses up the same
      // depth_ that primary checks.
      if (++depth_ > max_depth_ * 10) fail("condition too long");
      Condition outer;
      outer.op = is_and ? Condition::Op::And : Condition::Op::Or;
      outer.left = std::make_unique<Condition>(std::move(c));
      outer.right = std::make_unique<Condition>(condition());
      return outer;
    }
    return c;
  }

  std::size_t pos_ = 0;

private:
  std::vector<ExprToken> toks_;
  std::string_view markup_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

// Int tokens are accepted as names too, so a name made only of digits is allowed.
bool is_name_token(const ExprToken& t) {
  return t.kind == EK::Ident || t.kind == EK::Int;
}

// Walks the template tokens once through pos_; each block tag's parser calls parse_body for its
// bodies, and parse_body returns at the first closing tag it was given.
class Parser {
public:
  Parser(std::vector<Token> toks, const Limits& limits, bool liquid_lines)
      : toks_(std::move(toks)), limits_(limits), liquid_lines_(liquid_lines) {}

  Body parse_all() {
    Body body;
    parse_body(body, {}, nullptr);
    return body;
  }

private:
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Held by reference, so the Limits passed in must outlive the Parser.
  const Limits& limits_;
  // True for the sub-parser of a `liquid` tag, where comments arrive as line tokens that the lexer
  // has not removed.
  bool liquid_lines_;
  std::size_t depth_ = 0;

  // Parses nodes until one of `ends` (returned) or the end of input (nullptr; an error when
  // `opener` names an unclosed block).
  const Token* parse_body(Body& body, std::initializer_list<std::string_view> ends,
                          const Token* opener) {
    while (pos_ < toks_.size()) {
      const Token& t = toks_[pos_++];
      switch (t.kind) {
      case Token::Kind::Text:
      case Token::Kind::Raw: {
        auto n = std::make_unique<TextNode>();
        n->where = t.where;
        n->text = t.text;
        n->raw = t.kind == Token::Kind::Raw;
        body.push_back(std::move(n));
        break;
      }
      case Token::Kind::Output: {
        auto n = std::make_unique<OutputNode>();
        n->where = t.where;
        ExprParser p(t.text, limits_.max_depth);
        n->expr = p.filtered(true);
        body.push_back(std::move(n));
        break;
      }
      case Token::Kind::Tag:
        // A closing tag ends only the innermost body that expects it; one that no open body
        // expects, such as a stray `endif`, reaches parse_tag and is an unknown tag.
        for (auto e : ends)
          if (t.name == e) return &t;
        if (NodePtr n = parse_tag(t)) {
          n->where = t.where;
          body.push_back(std::move(n));
        }
        break;
      }
    }
    // Only the top level passes a null opener, so running out of tokens is normal there and an
    // error everywhere else.
    if (opener)
      throw SyntaxError{opener->where, "tag '" + std::string(opener->name) + "' was never closed"};
    return nullptr;
  }

  // Counts nested block tags; the destructor undoes the count even when parsing throws.
  struct DepthGuard {
    Parser& p;
    DepthGuard(Parser& parser, const Token& t) : p(parser) {
      if (++p.depth_ > p.limits_.max_depth) throw SyntaxError{t.where, "blocks nested too deeply"};
    }
    ~DepthGuard() { --p.depth_; }
  };

  NodePtr parse_tag(const Token& t) {
    std::string_view n = t.name;
    if (n == "assign") return parse_assign(t);
    if (n == "capture") return parse_capture(t);
    if (n == "if" || n == "unless") return parse_if(t);
    if (n == "case") return parse_case(t);
    if (n == "for" || n == "tablerow") return parse_for(t);
    if (n == "break" || n == "continue") {
      auto node = std::make_unique<BreakNode>();
      node->is_continue = n == "continue";
      return node;
    }
    if (n == "cycle") return parse_cycle(t);
    if (n == "increment" || n == "decrement") {
      ExprParser p(t.markup, limits_.max_depth);
      if (!is_name_token(p.peek())) p.fail("expected a counter name" + p.describe());
      auto node = std::make_unique<CounterNode>();
      node->name = std::string(p.next().text);
      p.expect_end();
      node->decrement = n == "decrement";
      return node;
    }
    if (n == "echo") {
      auto node = std::make_unique<OutputNode>();
      ExprParser p(t.markup, limits_.max_depth);
      node->expr = p.filtered(true);
      return node;
    }
    if (n == "#") {
      // Every line of an inline comment must start with '#'.
      std::string_view rest = t.markup;
      std::size_t p = 0;
      // Each line after the first must have '#' as its first non-blank character, or be blank: `#
      // a\n  # b` passes, `# a\n b` throws.
      while ((p = rest.find('\n', p)) != std::string_view::npos) {
        ++p;
        std::size_t q = rest.find_first_not_of(" \t\r\v\f", p);
        if (q != std::string_view::npos && rest[q] != '#' && rest[q] != '\n')
          throw SyntaxError{t.where, "every line of an inline comment must start with '#'"};
      }
      return std::make_unique<CommentNode>();
    }
    if (n == "liquid") {
      DepthGuard g(*this, t);
      // The sub-parser starts at the current depth, so blocks inside a `liquid` tag still count
      // toward max_depth; every block opened in its lines must close there, because its parse_all
      // ends with the tag's markup.
      Parser sub(lex_liquid_lines(t.markup), limits_, true);
      sub.depth_ = depth_;
      auto node = std::make_unique<BlockNode>();
      node->body = sub.parse_all();
      return node;
    }
    if (n == "ifchanged") {
      DepthGuard g(*this, t);
      auto node = std::make_unique<IfChangedNode>();
      parse_body(node->body, {"endifchanged"}, &t);
      // ifchanged has one body, so it loses its whitespace text when that body alone is blank.
      if (body_blank(node->body)) remove_blank_text(node->body);
      return node;
    }
    if (n == "comment" && liquid_lines_) {
      // Inside a `liquid` tag a comment runs to its endcomment line; nothing is parsed.
      int level = 1;
      // Only tag names are compared; nested comments must balance before the outer one ends.
      while (pos_ < toks_.size()) {
        const Token& c = toks_[pos_++];
        if (c.name == "comment")
          ++level;
        else if (c.name == "endcomment" && --level == 0)
          return std::make_unique<CommentNode>();
      }
      throw SyntaxError{t.where, "tag 'comment' was never closed"};
    }
    if (n == "include" || n == "render")
      throw SyntaxError{t.where, "tag '" + std::string(n) +
                                     "' is not supported: templates have no file system here"};
    // Markup with no name characters, such as `{% %}` or `{% = x %}`, gives an empty name.
    if (n.empty()) throw SyntaxError{t.where, "tag has no name"};
    throw SyntaxError{t.where, "unknown tag '" + std::string(n) + "'"};
  }

  NodePtr parse_assign(const Token& t) {
    ExprParser p(t.markup, limits_.max_depth);
    // A name ending in '?' is rejected here even though the lexer reads it as a name.
    if (!is_name_token(p.peek()) || p.peek().text.back() == '?')
      p.fail("expected a variable name to assign to" + p.describe());
    auto node = std::make_unique<AssignNode>();
    node->name = std::string(p.next().text);
    p.expect(EK::Assign, "'='");
    node->expr = p.filtered(false);
    return node;
  }

  NodePtr parse_capture(const Token& t) {
    DepthGuard g(*this, t);
    ExprParser p(t.markup, limits_.max_depth);
    // A quoted string is accepted as the name; its token text is then the content without quotes.
    if (!is_name_token(p.peek()) && !p.at(EK::String))
      p.fail("expected a variable name to capture into" + p.describe());
    auto node = std::make_unique<CaptureNode>();
    node->name = std::string(p.next().text);
    p.expect_end();
    // The captured text is kept whole, whitespace included; only the blocks around a capture
    // treat it as writing nothing.
    parse_body(node->body, {"endcapture"}, &t);
    return node;
  }

  Condition parse_condition(std::string_view markup) {
    ExprParser p(markup, limits_.max_depth);
    Condition c = p.condition();
    p.expect_end();
    return c;
  }

  NodePtr parse_if(const Token& t) {
    DepthGuard g(*this, t);
    auto node = std::make_unique<IfNode>();
    node->unless = t.name == "unless";
    std::string end = "end" + std::string(t.name);
    node->branches.push_back({parse_condition(t.markup), {}});
    Body* into = &node->branches.back().body;
    Body discarded;
    while (true) {
      // Never null, since an opener is given: parse_body throws when the end tag is missing.
      const Token* e = parse_body(*into, {"elsif", "else", end}, &t);
      if (e->name == end) break;
      if (node->has_else) {
        // Branches after an `else` are parsed but never rendered.
        discarded.clear();
        into = &discarded;
        continue;
      }
      if (e->name == "else") {
        node->has_else = true;
        into = &node->else_body;
      } else {
        node->branches.push_back({parse_condition(e->markup), {}});
        into = &node->branches.back().body;
      }
    }
    // Whitespace text is removed only when every branch and the else are blank; one branch that is
    // not blank keeps all of it.
    bool blank = body_blank(node->else_body);
    for (auto& b : node->branches)
      blank = blank && body_blank(b.body);
    node->is_blank = blank;
    if (blank) {
      for (auto& b : node->branches)
        remove_blank_text(b.body);
      remove_blank_text(node->else_body);
    }
    return node;
  }

  NodePtr parse_case(const Token& t) {
    DepthGuard g(*this, t);
    auto node = std::make_unique<CaseNode>();
    {
      ExprParser p(t.markup, limits_.max_depth);
      node->subject = p.primary();
      p.expect_end();
    }
    Body before; // text before the first `when` is never written
    const Token* e = parse_body(before, {"when", "else", "endcase"}, &t);
    // An else is stored as a When with is_else, so whens after an else, or several elses, are all
    // kept in order.
    while (e->name != "endcase") {
      CaseNode::When w;
      if (e->name == "else") {
        w.is_else = true;
      } else {
        ExprParser p(e->markup, limits_.max_depth);
        // Values are separated by ',' or 'or'; like the reference, anything after the last
        // value that is not a separator is ignored.
        do {
          w.values.push_back(p.primary());
        } while (p.accept(EK::Comma) || (p.at_word("or") && (p.next(), true)));
      }
      node->whens.push_back(std::move(w));
      e = parse_body(node->whens.back().body, {"when", "else", "endcase"}, &t);
    }
    bool blank = true;
    for (auto& w : node->whens)
      blank = blank && body_blank(w.body);
    node->is_blank = blank;
    if (blank)
      for (auto& w : node->whens)
        remove_blank_text(w.body);
    return node;
  }

  NodePtr parse_for(const Token& t) {
    DepthGuard g(*this, t);
    auto node = std::make_unique<ForNode>();
    node->tablerow = t.name == "tablerow";
    ExprParser p(t.markup, limits_.max_depth);
    if (!is_name_token(p.peek())) p.fail("expected a loop variable" + p.describe());
    node->var = std::string(p.next().text);
    if (!p.at_word("in")) p.fail("expected 'in'" + p.describe());
    p.next();
    node->collection = p.primary();
    {
      // Resuming with `offset: continue` is keyed by the variable and the collection's text.
      const char* cb = node->collection.where.data();
      const char* ce = p.peek().text.data();
      std::string_view coll(cb, ce && ce >= cb ? static_cast<std::size_t>(ce - cb) : 0);
      while (!coll.empty() && (coll.back() == ' ' || coll.back() == '\t' || coll.back() == '\n' ||
                               coll.back() == '\r' || coll.back() == ','))
        coll.remove_suffix(1);
      node->key = node->var + "-" + std::string(coll);
    }
    // `reversed` counts only right after the collection; the reference ignores it anywhere else.
    if (p.at_word("reversed") && !node->tablerow) {
      p.next();
      node->reversed = true;
    }
    while (!p.at(EK::End)) {
      if (p.accept(EK::Comma)) continue;
      if (p.at_word("reversed") && !node->tablerow) {
        p.next();
        continue;
      }
      const ExprToken& name = p.expect(EK::Ident, "a loop argument");
      p.expect(EK::Colon, "':' after a loop argument");
      // `offset: continue` sets a flag instead of storing an expression; any other offset value is
      // an expression.
      if (name.text == "offset" && p.at_word("continue")) {
        p.next();
        node->offset_continue = true;
      } else if (name.text == "limit") {
        node->limit = std::make_unique<Expr>(p.primary());
      } else if (name.text == "offset") {
        node->offset = std::make_unique<Expr>(p.primary());
      } else if (name.text == "cols" && node->tablerow) {
        node->cols = std::make_unique<Expr>(p.primary());
      } else {
        // `cols` on a `for` also ends up here, since it is accepted only by tablerow.
        throw SyntaxError{name.text, "unknown loop argument '" + std::string(name.text) + "'"};
      }
    }
    std::string end = node->tablerow ? "endtablerow" : "endfor";
    const Token* e = parse_body(node->body, {"else", end}, &t);
    if (e->name == "else") {
      if (node->tablerow) throw SyntaxError{e->where, "tag 'tablerow' has no 'else'"};
      parse_body(node->else_body, {end}, &t);
    }
    // A tablerow is never blank, so its whitespace is always kept.
    node->is_blank = !node->tablerow && body_blank(node->body) && body_blank(node->else_body);
    if (node->is_blank) {
      remove_blank_text(node->body);
      remove_blank_text(node->else_body);
    }
    return node;
  }

  NodePtr parse_cycle(const Token& t) {
    ExprParser p(t.markup, limits_.max_depth);
    auto node = std::make_unique<CycleNode>();
    Expr first = p.primary();
    // With a ':' the first value is the group, as in `cycle 'g': 'a', 'b'`; without one, the key
    // is the markup text as written, spacing included.
    if (p.accept(EK::Colon)) {
      node->group = std::make_unique<Expr>(std::move(first));
      node->values.push_back(p.primary());
    } else {
      node->values.push_back(std::move(first));
    }
    while (p.accept(EK::Comma))
      node->values.push_back(p.primary());
    p.expect_end();
    if (!node->group) node->key = std::string(t.markup);
    return node;
  }
};

} // namespace

// Turns a pointer into the source into a 1-based line and column; a null pointer or one outside
// the source gives 1:1. `at` may equal the end of the source. The line counts '\n' bytes before
// `at`, and the column is one more than count_scalars of that line's text before `at`.
void locate(std::string_view source, const char* at, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 1;
  if (!at || at < source.data() || at > source.data() + source.size()) return;
  std::size_t off = static_cast<std::size_t>(at - source.data());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i)
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  column = text::count_scalars(source.substr(line_start, off - line_start)) + 1;
}

void parse_template(TemplateImpl& impl, const Limits& limits) {
  // Tokens and nodes hold views into impl.source, so it must stay unchanged while impl.body is
  // used; a SyntaxError thrown while parsing goes to the caller.
  Parser p(lex_template(impl.source), limits, false);
  impl.body = p.parse_all();
}

} // namespace quenlo::liquid
