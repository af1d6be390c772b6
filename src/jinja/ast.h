// The syntax tree of a parsed template. Names and literal texts are views into the template's
// normalised source or into strings its AstPool keeps; the nodes and the lists that link them live
// in the AstPool too, so a tree lives as long as its template.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/callables.h"
#include "jinja/value.h"

namespace quenlo::jinja {

struct Expr;
struct Stmt;
// Nodes are owned by an AstPool; the plain pointers that link them into a tree never free them.
// Parsing then costs no allocation per node, pointers pass in registers, and dropping a tree is
// one pass over the pool's chunks.
using ExprPtr = Expr*;
using StmtPtr = Stmt*;
// The lists inside nodes (arguments, bodies, targets) take their storage from the pool's arena:
// building them bumps a pointer instead of calling malloc, and dropping them frees nothing.
template <class T> using NodeList = std::pmr::vector<T>;
using Body = NodeList<StmtPtr>;

enum class ExprKind : std::uint8_t {
  Literal,  // value
  Name,     // name
  List,     // items
  Tuple,    // items
  Dict,     // items as key, value, key, value...
  Attr,     // a.name
  Item,     // a[b]
  Slice,    // a[b:c:d] (absent parts are null)
  Call,     // a(items, kwargs, *c, **d)
  Filter,   // a|name(items, kwargs); a is null inside a filter block head
  Test,     // a is [not] name(items, kwargs)
  Neg,      // -a
  Pos,      // +a
  Not,      // not a
  Binary,   // a op b
  Concat,   // items joined with ~
  And,      // a and b
  Or,       // a or b
  Compare,  // a op0 items[0] op1 items[1]...
  CondExpr, // b if a else c
};

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  explicit Expr(std::pmr::memory_resource* arena) : items(arena), kwargs(arena), ops(arena) {}
  ExprKind kind = ExprKind::Literal;
  std::size_t offset = 0; // source position for errors
  ExprPtr a = nullptr, b = nullptr, c = nullptr, d = nullptr;
  NodeList<ExprPtr> items;
  NodeList<std::pair<std::string_view, ExprPtr>> kwargs;
  NodeList<CmpOp> ops;
  std::string_view name;
  Value value;           // Literal
  BinOp op = BinOp::Add; // Binary
  bool negated = false;  // Test: `is not`
  // Filter/Test: the resolved function, null when unknown (an error only when evaluated).
  const FilterFn* filter = nullptr;
  const TestFn* test = nullptr;
};

// An assignment target: a name or a tuple of names, where `set` also takes `ns.attr` for any of
// them.
struct Target {
  explicit Target(std::pmr::memory_resource* arena) : names(arena), attrs(arena) {}
  NodeList<std::string_view> names;
  bool tuple = false;
  // Empty unless some element is `ns.attr`; then one per name, non-empty for those elements.
  NodeList<std::string_view> attrs;
  std::size_t offset = 0;
};

struct MacroParam {
  std::string_view name;
  ExprPtr default_value = nullptr; // null when required
};

enum class StmtKind : std::uint8_t {
  Text,      // text
  Print,     // expr
  If,        // conds[i] -> bodies[i]; bodies.size() == conds.size() + 1 when there is an else
  For,       // target in expr [if cond] body [else else_body]
  Set,       // target = expr
  SetBlock,  // target = rendered body, through the filter chain `expr` when present
  Macro,     // name(params) body
  CallBlock, // expr is the call; params are caller()'s parameters
  FilterBlock,
  With, // targets[i] = conds[i]; body
  Break,
  Continue,
  Passthrough, // a tag whose body is rendered as is (`generation`)
};

struct Stmt {
  explicit Stmt(std::pmr::memory_resource* arena)
      : conds(arena), bodies(arena), body(arena), else_body(arena), target(arena), targets(arena),
        params(arena), locals(arena), else_locals(arena) {}
  StmtKind kind = StmtKind::Text;
  std::size_t offset = 0;
  std::string_view text; // Text: a view into the template's source
  ExprPtr expr = nullptr;
  ExprPtr cond = nullptr;
  NodeList<ExprPtr> conds;
  NodeList<Body> bodies;
  Body body;
  Body else_body;
  Target target;
  NodeList<Target> targets;
  bool recursive = false;
  std::string_view name;
  NodeList<MacroParam> params;
  bool uses_caller = false;
  bool uses_varargs = false;
  bool uses_kwargs = false;
  // Names bound to undefined when the body's scope starts (and the for-else body's); see scopes.h.
  NodeList<std::string_view> locals;
  NodeList<std::string_view> else_locals;
};

// Chunked storage for nodes of one type. Chunks grow geometrically and never move, so the pointers
// handed out stay valid until the pool is destroyed. Nodes are constructed as they are handed out,
// so the unused tail of the last chunk costs no construction.
template <class T> class NodePool {
public:
  explicit NodePool(std::pmr::memory_resource* arena) : arena_(arena) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Nodes own nothing outside the AstPool (their lists live in its arena, literals borrow their
  // text and hold no heap), so the chunks are released without running the nodes' destructors.
  ~NodePool() {
    for (const Chunk& c : chunks_)
      std::allocator<T>().deallocate(c.nodes, c.capacity);
  }

  T* make() {
    if (used_ == capacity_) {
      std::size_t capacity = chunks_.empty() ? 16 : std::min<std::size_t>(capacity_ * 2, 1024);
      chunks_.reserve(chunks_.size() + 1); // so the push_back below cannot throw and leak
      chunks_.push_back({std::allocator<T>().allocate(capacity), capacity});
      capacity_ = capacity;
      used_ = 0;
    }
    T* node = ::new (static_cast<void*>(chunks_.back().nodes + used_)) T(arena_);
    ++used_;
    return node;
  }

private:
  struct Chunk {
    T* nodes;
    std::size_t capacity;
  };
  std::pmr::memory_resource* arena_;
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Everything a parsed tree points to. The arena is declared first so that it outlives the nodes
// whose lists it holds.
struct AstPool {
  AstPool() = default;
  AstPool(const AstPool&) = delete;
  AstPool& operator=(const AstPool&) = delete;

  std::pmr::monotonic_buffer_resource arena{4096};
  NodePool<Expr> exprs{&arena};
  NodePool<Stmt> stmts{&arena};
  // String literals that are not a plain view of the source (escapes decoded, adjacent literals
  // joined). A deque never moves its elements, so the views into them stay valid.
  std::deque<std::string> strings;
};

} // namespace quenlo::jinja
