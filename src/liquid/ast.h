// The syntax tree: expressions, filters, conditions and the nodes of a template body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "liquid/value.h"

namespace quenlo::liquid {

struct Context;
struct FilterDef;

struct Expr {
  enum class Kind { Literal, Path, Range };
  Kind kind = Kind::Literal;
  Value literal;
  // Path: a root name (or a bracketed root expression) and the keys after it.
  std::string_view root;
  std::unique_ptr<Expr> root_expr;
  struct Segment {
    std::string_view name; // `.name` or `['name']`
    std::unique_ptr<Expr> index;
  };
  std::vector<Segment> segments;
  // Range: (lo..hi).
  std::unique_ptr<Expr> lo, hi;
  std::string_view where;

  Value eval(Context& ctx) const;
};

struct FilterCall {
  std::string_view name;
  const FilterDef* def = nullptr; // resolved when parsed; null for a filter the engine lacks
  std::vector<Expr> args;
  std::vector<std::pair<std::string_view, Expr>> kwargs;
  std::string_view where;
};

struct FilteredExpr {
  Expr base;
  bool empty = true; // `{{ }}`
  std::vector<FilterCall> filters;
  Value eval(Context& ctx) const;
};

struct Condition {
  enum class Op { None, Eq, Ne, Lt, Gt, Le, Ge, Contains, And, Or };
  Op op = Op::None;
  Expr lhs, rhs;                          // comparisons and a bare operand (None)
  std::unique_ptr<Condition> left, right; // And / Or
  bool eval(Context& ctx) const;
};

struct Node {
  std::string_view where;
  virtual ~Node() = default;
  virtual void render(Context& ctx, std::string& out) const = 0;
  // Writes nothing when rendered: such a block's whitespace is not written either.
  virtual bool blank() const { return false; }
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// Renders a body; stops early when a break or continue is pending.
void render_body(const Body& body, Context& ctx, std::string& out);
bool body_blank(const Body& body);
void remove_blank_text(Body& body);

struct TextNode : Node {
  std::string_view text;
  bool raw = false;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override;
};

struct OutputNode : Node {
  FilteredExpr expr;
  void render(Context& ctx, std::string& out) const override;
};

struct AssignNode : Node {
  std::string name;
  FilteredExpr expr;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return true; }
};

struct CaptureNode : Node {
  std::string name;
  Body body;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return true; }
};

struct CommentNode : Node {
  void render(Context&, std::string&) const override {}
  bool blank() const override { return true; }
};

struct IfNode : Node {
  struct Branch {
    Condition cond;
    Body body;
  };
  bool unless = false; // negates the first branch only
  std::vector<Branch> branches;
  bool has_else = false;
  Body else_body;
  bool is_blank = false;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return is_blank; }
};

struct CaseNode : Node {
  Expr subject;
  struct When {
    std::vector<Expr> values; // empty for `else`
    bool is_else = false;
    Body body;
  };
  std::vector<When> whens;
  bool is_blank = false;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return is_blank; }
};

struct ForNode : Node {
  std::string var;
  Expr collection;
  std::string key; // remembers where `offset: continue` resumes
  std::unique_ptr<Expr> limit, offset, cols;
  bool offset_continue = false;
  bool reversed = false;
  bool tablerow = false;
  Body body, else_body;
  bool is_blank = false;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return is_blank; }
};

struct BreakNode : Node {
  bool is_continue = false;
  void render(Context& ctx, std::string& out) const override;
};

struct CycleNode : Node {
  std::unique_ptr<Expr> group;
  std::vector<Expr> values;
  std::string key; // values' source text when unnamed
  void render(Context& ctx, std::string& out) const override;
};

struct CounterNode : Node {
  std::string name;
  bool decrement = false;
  void render(Context& ctx, std::string& out) const override;
};

struct IfChangedNode : Node {
  Body body;
  void render(Context& ctx, std::string& out) const override;
  bool blank() const override { return body_blank(body); }
};

struct BlockNode : Node { // the body of a `liquid` tag
  Body body;
  void render(Context& ctx, std::string& out) const override { render_body(body, ctx, out); }
  bool blank() const override { return body_blank(body); }
};

} // namespace quenlo::liquid
