// Which names each scope of a template binds to undefined from its start, as Jinja2 decides it.
//
// Jinja2 compiles every scope (the template, a loop body, a for-else body, a macro, call, with,
// filter or set block) into a function with its own locals. A name the scope assigns becomes one
// of those locals; where the scope's own statements read it before the first assignment, or an
// enclosing scope knows the name, the local starts as the outer value, and the engine's lookup
// through enclosing scopes gives the same. Otherwise the local starts undefined: a loop or macro
// that reads the name before the scope assigns it sees an undefined value, not the render
// variable of the same name. Those names are recorded here, on each scope, for the evaluator to
// bind when the scope starts.
//
// The parser tells a ScopeLog, in source order, each name read and assigned and where each scope
// opens and closes, as it builds the tree; resolve() then decides the locals from that record
// without walking the tree again.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "jinja/ast.h"

namespace quenlo::jinja {

class ScopeLog {
public:
  // The log's storage is kept per thread between parses, so a parse allocates none; one log at a
  // time per thread.
  ScopeLog();
  ~ScopeLog();
  ScopeLog(const ScopeLog&) = delete;
  ScopeLog& operator=(const ScopeLog&) = delete;

  // A name read by the current scope (nothing while muted).
  void read(std::string_view name) {
    if (muted_ == 0)
      events_.push_back({name.data(), static_cast<std::uint32_t>(name.size()), READ});
  }
  // A name assigned by the current scope; inside an if branch when one is open.
  void assign(std::string_view name);
  // The targets of a `set`: `ns.attr` reads ns, a plain name is assigned.
  void assign_targets(const Target& t);

  // Opens a scope nested in the current one, whose names bound to undefined go to `locals`. Its
  // parameters come from `params_of` (a for loop's target and `loop`, a macro's or call block's
  // parameters), read when resolving, once the parser knows which of caller, varargs and kwargs
  // the body uses; a with block's targets, `assigned_first`, are assigned before its body.
  void open(NodeList<std::string_view>* locals, const Stmt* params_of = nullptr,
            const NodeList<Target>* assigned_first = nullptr);
  void close();

  // While one lives, assignments are in an if branch (which never makes a name start undefined).
  struct Branch {
    explicit Branch(ScopeLog& log) : log_(log) { ++log_.branch_; }
    ~Branch() { --log_.branch_; }
    ScopeLog& log_;
  };
  // While one lives, reads are not recorded: expressions whose names do not count towards their
  // scope (a loop's filter, a set block's filters, parameter defaults).
  struct Mute {
    explicit Mute(ScopeLog& log) : log_(log) { ++log_.muted_; }
    ~Mute() { --log_.muted_; }
    ScopeLog& log_;
  };

  // Fills the locals of every scope opened, in `arena`, and returns the template's own.
  std::vector<std::string_view> resolve(Arena& arena);

private:
  enum Kind : std::uint8_t { READ, ASSIGN, ASSIGN_IN_BRANCH, OPEN };
  struct Event {
    const char* name;    // OPEN: null
    std::uint32_t value; // the name's size; OPEN: the scope's index
    Kind kind;
  };
  struct ScopeRecord {
    NodeList<std::string_view>* locals; // null for the template's own scope
    const Stmt* params_of;
    const NodeList<Target>* assigned_first;
    std::uint32_t begin; // its events run from here to `end`, nested scopes' included
    std::uint32_t end;
    bool assigns; // it assigns a name or opens a scope; without, it has no locals
    std::uint32_t saved_branch;
  };
  friend class Resolver;
  static thread_local std::vector<Event> spare_events;
  static thread_local std::vector<ScopeRecord> spare_scopes;
  static thread_local std::vector<std::uint32_t> spare_open;

  std::vector<Event>& events_;
  std::vector<ScopeRecord>& scopes_;
  std::vector<std::uint32_t>& open_; // the scopes open, innermost last
  std::uint32_t branch_ = 0;
  std::uint32_t muted_ = 0;
};

} // namespace quenlo::jinja
