// Scope analysis, after Jinja2's symbol tracking. Each scope's own statements are visited in
// order (not the bodies of the scopes nested in it): reading a name the scope does not know yet
// makes it resolve from outside; assigning one makes it a local that starts undefined unless an
// enclosing scope knows the name. Assignments inside if branches never start undefined, since
// Jinja2 lets a name assigned on only some paths resolve from outside. A scope is complete before
// its nested scopes are visited, as each of them asks its enclosing scopes what they know.
#include "jinja/scopes.h"

#include <array>
#include <cstdint>
#include <utility>

namespace quenlo::jinja {

namespace {

// The names scopes know live in one stack: the enclosing scopes' names, each complete, then the
// names of the scope being visited. A scope's nested scopes are visited once it is complete, and
// their names are dropped when each is done, so the stack always holds exactly the scopes
// enclosing the current one. No scope allocates.
struct Ref {
  std::string_view name;
  bool starts_undefined;
  std::uint8_t bucket = 0;
  std::int32_t older = -1; // the entry below this one in the same bucket, -1 when none
};

// Names find their entries through buckets chained from the top of the stack down: pushing an
// entry makes it its bucket's head, and the stack is only ever cut back from the top, which
// restores each head in turn. A lookup then walks the few entries of one bucket instead of the
// whole stack, which in a large macro holds dozens of names.
constexpr std::size_t BUCKETS = 256; // name_slot's range

struct Scope {
  std::size_t begin = 0; // its names in the stack start here and run to the top
};

// A scope nested in the one being visited, to be visited once that one is complete.
struct Nested {
  Body* body;
  NodeList<std::string_view>* locals;
  const Stmt* params_of = nullptr;                  // a macro, call block or for loop
  const NodeList<Target>* assigned_first = nullptr; // a with block's targets
};

class Analyzer {
public:
  // The two stacks are kept per thread between parses, so a parse allocates none.
  explicit Analyzer(Arena& arena)
      : arena_(arena), refs_(spare_refs), nested_(spare_nested), heads_(spare_heads) {
    refs_.clear();
    nested_.clear();
    heads_.fill(-1);
  }

  void scope(Body& body, const Stmt* params_of, const NodeList<Target>* assigned_first,
             NodeList<std::string_view>& locals) {
    locals.clear();
    // Reads matter only to later assignments in the scope and to nested scopes, so a scope with
    // neither (most loop bodies that only print) has no locals and needs no walk.
    if ((!assigned_first || assigned_first->empty()) && only_reads(body)) return;
    Scope sc;
    sc.begin = refs_.size();
    if (params_of) params(sc, *params_of);
    const std::size_t nested_begin = nested_.size();
    if (assigned_first)
      for (const Target& t : *assigned_first)
        targets(sc, t, false);
    statements(sc, body, false);
    for (std::size_t k = sc.begin; k < refs_.size(); ++k)
      if (refs_[k].starts_undefined) locals.push_back(arena_, refs_[k].name);
    // By index: visiting a nested scope appends to the list and may move it.
    for (std::size_t k = nested_begin; k < nested_.size(); ++k) {
      Nested n = nested_[k];
      scope(*n.body, n.params_of, n.assigned_first, *n.locals);
    }
    nested_.resize(nested_begin);
    pop_to(sc.begin);
  }

private:
  static thread_local std::vector<Ref> spare_refs;
  static thread_local std::vector<Nested> spare_nested;
  static thread_local std::array<std::int32_t, BUCKETS> spare_heads;
  Arena& arena_;
  std::vector<Ref>& refs_;
  std::vector<Nested>& nested_;
  std::array<std::int32_t, BUCKETS>& heads_; // the topmost entry of each bucket, -1 when none

  // Whether the statements assign nothing and open no scope.
  static bool only_reads(const Body& body) {
    for (const StmtPtr s : body) {
      switch (s->kind) {
      case StmtKind::Text:
      case StmtKind::Print:
      case StmtKind::Break:
      case StmtKind::Continue:
        break;
      case StmtKind::If:
        for (const Body& b : s->bodies)
          if (!only_reads(b)) return false;
        break;
      default:
        return false;
      }
    }
    return true;
  }

  // Whether an entry at or above `from` holds `name`.
  bool knows_at_or_above(std::size_t from, std::string_view name) const {
    for (std::int32_t k = heads_[name_slot(name)]; k >= 0 && static_cast<std::size_t>(k) >= from;
         k = refs_[k].older)
      if (same_name(refs_[k].name, name)) return true;
    return false;
  }
  bool knows_locally(const Scope& sc, std::string_view name) const {
    return knows_at_or_above(sc.begin, name);
  }
  bool outer_knows(const Scope& sc, std::string_view name) const {
    for (std::int32_t k = heads_[name_slot(name)]; k >= 0; k = refs_[k].older)
      if (static_cast<std::size_t>(k) < sc.begin && same_name(refs_[k].name, name)) return true;
    return false;
  }

  void push(std::string_view name, bool starts_undefined) {
    const std::size_t b = name_slot(name);
    refs_.push_back({name, starts_undefined, static_cast<std::uint8_t>(b), heads_[b]});
    heads_[b] = static_cast<std::int32_t>(refs_.size() - 1);
  }
  // Cuts the stack back to `size` entries, from the top, so each bucket's head falls back to the
  // entry below it.
  void pop_to(std::size_t size) {
    for (std::size_t k = refs_.size(); k > size; --k)
      heads_[refs_[k - 1].bucket] = refs_[k - 1].older;
    refs_.resize(size);
  }

  void add(const Scope& sc, std::string_view name) {
    if (!knows_locally(sc, name)) push(name, false);
  }

  void params(const Scope& sc, const Stmt& s) {
    if (s.kind == StmtKind::For) {
      for (std::string_view n : s.target.names)
        add(sc, n);
      add(sc, "loop");
      return;
    }
    for (const auto& p : s.params)
      add(sc, p.name);
    if (s.uses_caller) add(sc, "caller");
    if (s.uses_varargs) add(sc, "varargs");
    if (s.uses_kwargs) add(sc, "kwargs");
  }

  void load(const Scope&, std::string_view name) {
    if (!knows_at_or_above(0, name)) push(name, false); // known nowhere yet
  }

  void store(const Scope& sc, std::string_view name, bool in_branch) {
    if (knows_locally(sc, name)) return;
    push(name, !in_branch && !outer_knows(sc, name));
  }

  void targets(const Scope& sc, const Target& t, bool in_branch) {
    for (std::size_t k = 0; k < t.names.size(); ++k) {
      if (!t.attrs.empty() && !t.attrs[k].empty())
        load(sc, t.names[k]); // `ns.attr` reads ns
      else
        store(sc, t.names[k], in_branch);
    }
  }

  void loads(const Scope& sc, const Expr* e) {
    while (e) {
      if (e->kind == ExprKind::Name) {
        load(sc, e->name);
        return;
      }
      if (e->kind == ExprKind::Literal) return;
      for (const auto& item : e->items)
        loads(sc, item);
      for (const auto& kw : e->kwargs)
        loads(sc, kw.second);
      loads(sc, e->b);
      loads(sc, e->c);
      loads(sc, e->d);
      e = e->a; // the left spine (attribute chains, filter chains) without recursion
    }
  }

  void statements(const Scope& sc, Body& body, bool in_branch) {
    for (StmtPtr sp : body) {
      Stmt& s = *sp;
      switch (s.kind) {
      case StmtKind::Text:
      case StmtKind::Break:
      case StmtKind::Continue:
        break;
      case StmtKind::Print:
        loads(sc, s.expr);
        break;
      case StmtKind::If:
        for (std::size_t k = 0; k < s.conds.size(); ++k) {
          loads(sc, s.conds[k]);
          statements(sc, s.bodies[k], true);
        }
        if (s.bodies.size() > s.conds.size()) statements(sc, s.bodies.back(), true);
        break;
      case StmtKind::For:
        loads(sc, s.expr);
        nested_.push_back({&s.body, &s.locals, &s});
        nested_.push_back({&s.else_body, &s.else_locals});
        break;
      case StmtKind::Set:
        loads(sc, s.expr);
        targets(sc, s.target, in_branch);
        break;
      case StmtKind::SetBlock:
        targets(sc, s.target, in_branch);
        nested_.push_back({&s.body, &s.locals});
        break;
      case StmtKind::Macro:
        store(sc, s.name, in_branch);
        nested_.push_back({&s.body, &s.locals, &s});
        break;
      case StmtKind::CallBlock:
        loads(sc, s.expr);
        nested_.push_back({&s.body, &s.locals, &s});
        break;
      case StmtKind::FilterBlock:
        loads(sc, s.expr);
        nested_.push_back({&s.body, &s.locals});
        break;
      case StmtKind::With:
        for (const auto& c : s.conds)
          loads(sc, c);
        nested_.push_back({&s.body, &s.locals, nullptr, &s.targets});
        break;
      case StmtKind::Passthrough:
        nested_.push_back({&s.body, &s.locals});
        break;
      }
    }
  }
};

thread_local std::vector<Ref> Analyzer::spare_refs;
thread_local std::vector<Nested> Analyzer::spare_nested;
thread_local std::array<std::int32_t, BUCKETS> Analyzer::spare_heads;

} // namespace

std::vector<std::string_view> analyze_scopes(Body& root, Arena& arena) {
  NodeList<std::string_view> locals;
  Analyzer(arena).scope(root, nullptr, nullptr, locals);
  return {locals.begin(), locals.end()};
}

} // namespace quenlo::jinja
