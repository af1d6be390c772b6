// The syntax tree of a parsed template. Names and literal texts are views into the template's
// normalised source or into its AstPool's arena; the nodes and the lists that link them live in
// the arena too, so a tree lives as long as its template.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jinja/callables.h"
#include "jinja/value.h"
#include "text/name_map.h"

namespace quenlo::jinja {

struct Expr;
struct Stmt;
// Nodes live in their template's Arena; the plain pointers that link them into a tree never free
// them. Parsing then costs no allocation per node, pointers pass in registers, and dropping a tree
// is freeing a few blocks.
using ExprPtr = Expr*;
using StmtPtr = Stmt*;

// A bump allocator for one parsed tree. Blocks grow geometrically and never move, so what it hands
// out stays valid until the arena is destroyed; nothing is freed before that and no destructor
// runs, so only trivially destructible data (or data that owns nothing) may live here.
class Arena {
public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Makes the first block at least `bytes` large (a hint from the source size, so that a parse
  // mostly fills one block).
  void reserve(std::size_t bytes);

  void* allocate(std::size_t bytes, std::size_t align) {
    std::uintptr_t p = (cur_ + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
    if (p + bytes > end_ || p < cur_) [[unlikely]]
      return grow(bytes, align);
    cur_ = p + bytes;
    return reinterpret_cast<void*>(p);
  }
  // A copy of `s` that lives as long as the arena.
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = allocate_array<char>(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  template <class T> T* allocate_array(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }
  // Default-initialised: every node member has an initialiser, so zeroing first would be waste.
  template <class T> T* make() { return ::new (allocate(sizeof(T), alignof(T))) T; }

private:
  void* grow(std::size_t bytes, std::size_t align);
  std::uintptr_t cur_ = 0;
  std::uintptr_t end_ = 0;
  void* last_block_ = nullptr; // each block starts with its size and the block before
  std::size_t next_size_ = 4096;
};

// The lists inside nodes (arguments, bodies, targets): 16 bytes, storage in the arena. Growing
// one abandons its old storage to the arena, which is cheaper than freeing it, and the parser's
// lists are short.
template <class T> class NodeList {
  static_assert(std::is_trivially_destructible_v<T>, "arena storage is never destroyed");

public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t k) { return data_[k]; }
  const T& operator[](std::size_t k) const { return data_[k]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(Arena& arena, const T& x) {
    if (size_ == cap_) grow(arena, size_ + 1);
    ::new (static_cast<void*>(data_ + size_)) T(x);
    ++size_;
  }
  // Grows with value-initialised elements, or shrinks.
  void resize(Arena& arena, std::size_t n) {
    if (n > cap_) grow(arena, n);
    for (std::size_t k = size_; k < n; ++k)
      ::new (static_cast<void*>(data_ + k)) T();
    size_ = static_cast<std::uint32_t>(n);
  }
  void clear() { size_ = 0; }

private:
  void grow(Arena& arena, std::size_t need) {
    if (need > UINT32_MAX) throw std::bad_alloc(); // the sizes are 32 bits
    std::size_t cap =
        std::min<std::size_t>(std::max<std::size_t>({need, std::size_t{cap_} * 2, 4}), UINT32_MAX);
    T* d = arena.allocate_array<T>(cap);
    std::uninitialized_copy(data_, data_ + size_, d);
    data_ = d;
    cap_ = static_cast<std::uint32_t>(cap);
  }
  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};
using Body = NodeList<StmtPtr>;

using text::same_name;

// One of 256 slots for a name (never empty), for the tables that look names up while parsing. The
// length and the first, middle and last letters spread names well enough for tables that compare
// anyway, at a fraction of the cost of hashing every byte.
inline std::size_t name_slot(std::string_view n) {
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(n[k]));
  };
  return static_cast<std::size_t>(
      (n.size() << 24 | byte(0) << 16 | byte(n.size() / 2) << 8 | byte(n.size() - 1)) *
          0x9E3779B97F4A7C15u >>
      56);
}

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

// Every parse writes one of these per operand and operator, so it is kept small: the fields only
// some kinds use share storage or live apart (a literal's value).
struct Expr {
  ExprKind kind = ExprKind::Literal;
  BinOp op = BinOp::Add;  // Binary
  bool negated = false;   // Test: `is not`
  std::size_t offset = 0; // source position for errors
  ExprPtr a = nullptr, b = nullptr, c = nullptr, d = nullptr;
  NodeList<ExprPtr> items;
  NodeList<std::pair<std::string_view, ExprPtr>> kwargs;
  NodeList<CmpOp> ops;
  std::string_view name;
  union {
    const Value* value = nullptr; // Literal: in the arena, owning nothing
    // Filter/Test: the resolved function, null when unknown (an error only when evaluated).
    const FilterFn* filter;
    const TestFn* test;
  };
};

// An assignment target: a name or a tuple of names, where `set` also takes `ns.attr` for any of
// them.
struct Target {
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

// Everything a parsed tree points to.
struct AstPool {
  AstPool() = default;
  AstPool(const AstPool&) = delete;
  AstPool& operator=(const AstPool&) = delete;

  // Holds the nodes, their lists, and the string literals that are not a plain view of the source
  // (escapes decoded, adjacent literals joined).
  Arena arena;
};

} // namespace quenlo::jinja
