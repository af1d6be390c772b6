// Scope analysis, after Jinja2's symbol tracking. Each scope's own statements are visited in
// order (not the bodies of the scopes nested in it): reading a name the scope does not know yet
// makes it resolve from outside; assigning one makes it a local that starts undefined unless an
// enclosing scope knows the name. Assignments inside if branches never start undefined, since
// Jinja2 lets a name assigned on only some paths resolve from outside. A scope is complete before
// its nested scopes are visited, as each of them asks its enclosing scopes what they know.
#include "jinja/scopes.h"

#include <utility>

namespace quenlo::jinja {

namespace {

struct Scope {
  const Scope* parent = nullptr;
  // The names the scope knows; true for locals that start undefined.
  std::vector<std::pair<std::string_view, bool>> refs;

  bool knows_locally(std::string_view name) const {
    for (const auto& r : refs)
      if (r.first == name) return true;
    return false;
  }
  bool outer_knows(std::string_view name) const {
    for (const Scope* s = parent; s; s = s->parent)
      if (s->knows_locally(name)) return true;
    return false;
  }
};

// A scope nested in the one being visited, to be visited once that one is complete.
struct Nested {
  Body* body;
  NodeList<std::string_view>* locals;
  std::vector<std::string_view> params;
  const NodeList<Target>* assigned_first = nullptr; // a with block's targets
};

class Analyzer {
public:
  void scope(Body& body, const Scope* parent, const std::vector<std::string_view>& params,
             const NodeList<Target>* assigned_first, NodeList<std::string_view>& locals) {
    Scope sc;
    sc.parent = parent;
    for (std::string_view p : params)
      if (!sc.knows_locally(p)) sc.refs.emplace_back(p, false);
    std::vector<Nested> nested;
    if (assigned_first)
      for (const Target& t : *assigned_first)
        targets(sc, t, false);
    statements(sc, body, false, nested);
    locals.clear();
    for (const auto& r : sc.refs)
      if (r.second) locals.push_back(r.first);
    for (Nested& n : nested)
      scope(*n.body, &sc, n.params, n.assigned_first, *n.locals);
  }

private:
  static void load(Scope& sc, std::string_view name) {
    if (!sc.knows_locally(name) && !sc.outer_knows(name)) sc.refs.emplace_back(name, false);
  }

  static void store(Scope& sc, std::string_view name, bool in_branch) {
    if (sc.knows_locally(name)) return;
    sc.refs.emplace_back(name, !in_branch && !sc.outer_knows(name));
  }

  static void targets(Scope& sc, const Target& t, bool in_branch) {
    for (std::size_t k = 0; k < t.names.size(); ++k) {
      if (!t.attrs.empty() && !t.attrs[k].empty())
        load(sc, t.names[k]); // `ns.attr` reads ns
      else
        store(sc, t.names[k], in_branch);
    }
  }

  static void loads(Scope& sc, const Expr* e) {
    if (!e) return;
    if (e->kind == ExprKind::Name) {
      load(sc, e->name);
      return;
    }
    loads(sc, e->a);
    loads(sc, e->b);
    loads(sc, e->c);
    loads(sc, e->d);
    for (const auto& item : e->items)
      loads(sc, item);
    for (const auto& kw : e->kwargs)
      loads(sc, kw.second);
  }

  static std::vector<std::string_view> param_names(const Stmt& s) {
    std::vector<std::string_view> names;
    for (const auto& p : s.params)
      names.push_back(p.name);
    if (s.uses_caller) names.push_back("caller");
    if (s.uses_varargs) names.push_back("varargs");
    if (s.uses_kwargs) names.push_back("kwargs");
    return names;
  }

  void statements(Scope& sc, Body& body, bool in_branch, std::vector<Nested>& nested) {
    for (auto& sp : body) {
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
          statements(sc, s.bodies[k], true, nested);
        }
        if (s.bodies.size() > s.conds.size()) statements(sc, s.bodies.back(), true, nested);
        break;
      case StmtKind::For: {
        loads(sc, s.expr);
        std::vector<std::string_view> params(s.target.names.begin(), s.target.names.end());
        params.push_back("loop");
        nested.push_back({&s.body, &s.locals, std::move(params)});
        nested.push_back({&s.else_body, &s.else_locals, {}});
        break;
      }
      case StmtKind::Set:
        loads(sc, s.expr);
        targets(sc, s.target, in_branch);
        break;
      case StmtKind::SetBlock:
        targets(sc, s.target, in_branch);
        nested.push_back({&s.body, &s.locals, {}});
        break;
      case StmtKind::Macro:
        store(sc, s.name, in_branch);
        nested.push_back({&s.body, &s.locals, param_names(s)});
        break;
      case StmtKind::CallBlock:
        loads(sc, s.expr);
        nested.push_back({&s.body, &s.locals, param_names(s)});
        break;
      case StmtKind::FilterBlock:
        loads(sc, s.expr);
        nested.push_back({&s.body, &s.locals, {}});
        break;
      case StmtKind::With:
        for (const auto& c : s.conds)
          loads(sc, c);
        nested.push_back({&s.body, &s.locals, {}, &s.targets});
        break;
      case StmtKind::Passthrough:
        nested.push_back({&s.body, &s.locals, {}});
        break;
      }
    }
  }
};

} // namespace

std::vector<std::string_view> analyze_scopes(Body& root) {
  NodeList<std::string_view> locals;
  Analyzer().scope(root, nullptr, {}, nullptr, locals);
  return {locals.begin(), locals.end()};
}

} // namespace quenlo::jinja
