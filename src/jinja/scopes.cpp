// Scope analysis, after Jinja2's symbol tracking. Each scope's own events are taken in source
// order (not those of the scopes nested in it): reading a name the scope does not know yet makes
// it resolve from outside; assigning one makes it a local that starts undefined unless an
// enclosing scope knows the name. Assignments inside if branches never start undefined, since
// Jinja2 lets a name assigned on only some paths resolve from outside. A scope is complete before
// its nested scopes are resolved, as each of them asks its enclosing scopes what they know.
#include "jinja/scopes.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>

namespace quenlo::jinja {

class Resolver {
  // The names scopes know live in one stack: the enclosing scopes' names, each complete, then the
  // names of the scope being resolved. A scope's nested scopes are resolved once it is complete,
  // and their names are dropped when each is done, so the stack always holds exactly the scopes
  // enclosing the current one.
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
  static constexpr std::size_t BUCKETS = 256; // name_slot's range
  struct Scope {
    std::size_t begin = 0; // its names in the stack start here and run to the top
  };

public:
  // The stacks are kept per thread between parses, so a parse allocates none.
  Resolver(ScopeLog& log, Arena& arena)
      : log_(log), arena_(arena), refs_(spare_refs), nested_(spare_nested), heads_(spare_heads) {
    refs_.clear();
    nested_.clear();
    heads_.fill(-1);
  }
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves scope `index` and, once it is complete, the scopes nested in it; its names bound to
  // undefined go to `locals`.
  void scope(std::uint32_t index, NodeList<std::string_view>& locals) {
    const ScopeLog::ScopeRecord& rec = log_.scopes_[index];
    locals.clear();
    // Reads matter only to later assignments in the scope and to nested scopes, so a scope with
    // neither (most loop bodies that only print) has no locals.
    if (!rec.assigns) return;
    Scope sc;
    sc.begin = refs_.size();
    if (rec.params_of) params(sc, *rec.params_of);
    if (rec.assigned_first)
      for (const Target& t : *rec.assigned_first)
        targets(sc, t, false);
    const std::size_t nested_begin = nested_.size();
    const auto& events = log_.events_;
    for (std::uint32_t k = rec.begin; k < rec.end; ++k) {
      const ScopeLog::Event& e = events[k];
      switch (e.kind) {
      case ScopeLog::READ:
        load(sc, {e.name, e.value});
        break;
      case ScopeLog::ASSIGN:
        store(sc, {e.name, e.value}, false);
        break;
      case ScopeLog::ASSIGN_IN_BRANCH:
        store(sc, {e.name, e.value}, true);
        break;
      case ScopeLog::OPEN:
        // Its events belong to it: resolved once this scope is complete.
        nested_.push_back(e.value);
        k = log_.scopes_[e.value].end - 1;
        break;
      }
    }
    for (std::size_t k = sc.begin; k < refs_.size(); ++k)
      if (refs_[k].starts_undefined) locals.push_back(arena_, refs_[k].name);
    // By index: resolving a nested scope appends to the list and may move it.
    for (std::size_t k = nested_begin; k < nested_.size(); ++k) {
      const std::uint32_t n = nested_[k];
      scope(n, *log_.scopes_[n].locals);
    }
    nested_.resize(nested_begin);
    pop_to(sc.begin);
  }

private:
  static thread_local std::vector<Ref> spare_refs;
  static thread_local std::vector<std::uint32_t> spare_nested;
  static thread_local std::array<std::int32_t, BUCKETS> spare_heads;
  ScopeLog& log_;
  Arena& arena_;
  std::vector<Ref>& refs_;
  std::vector<std::uint32_t>& nested_; // scopes waiting for the one being resolved to complete
  std::array<std::int32_t, BUCKETS>& heads_; // the topmost entry of each bucket, -1 when none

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
};

thread_local std::vector<Resolver::Ref> Resolver::spare_refs;
thread_local std::vector<std::uint32_t> Resolver::spare_nested;
thread_local std::array<std::int32_t, Resolver::BUCKETS> Resolver::spare_heads;

namespace {
// A thread keeps the storage its largest template needed, unless that was exceptionally large.
constexpr std::size_t MAX_KEPT = std::size_t{1} << 16;

template <class T> void release_if_large(std::vector<T>& v) {
  if (v.capacity() > MAX_KEPT) v = {};
}

// Positions in the log are 32 bits, as the tree's list sizes are: a log past that is refused as
// out of memory (long before, the tree would have run out).
std::uint32_t position(std::size_t size) {
  if (size >= UINT32_MAX) throw std::bad_alloc();
  return static_cast<std::uint32_t>(size);
}
} // namespace

Resolver::~Resolver() {
  release_if_large(refs_);
  release_if_large(nested_);
}

thread_local std::vector<ScopeLog::Event> ScopeLog::spare_events;
thread_local std::vector<ScopeLog::ScopeRecord> ScopeLog::spare_scopes;
thread_local std::vector<std::uint32_t> ScopeLog::spare_open;

ScopeLog::ScopeLog() : events_(spare_events), scopes_(spare_scopes), open_(spare_open) {
  events_.clear();
  scopes_.clear();
  open_.clear();
  // The template's own scope, open until resolve().
  scopes_.push_back({nullptr, nullptr, nullptr, 0, 0, false, 0});
  open_.push_back(0);
}

ScopeLog::~ScopeLog() {
  release_if_large(events_);
  release_if_large(scopes_);
  release_if_large(open_);
}

void ScopeLog::assign(std::string_view name) {
  scopes_[open_.back()].assigns = true;
  events_.push_back(
      {name.data(), static_cast<std::uint32_t>(name.size()), branch_ ? ASSIGN_IN_BRANCH : ASSIGN});
}

void ScopeLog::assign_targets(const Target& t) {
  for (std::size_t k = 0; k < t.names.size(); ++k) {
    if (!t.attrs.empty() && !t.attrs[k].empty())
      read(t.names[k]);
    else
      assign(t.names[k]);
  }
}

void ScopeLog::open(NodeList<std::string_view>* locals, const Stmt* params_of,
                    const NodeList<Target>* assigned_first) {
  scopes_[open_.back()].assigns = true; // a nested scope asks this one what it knows
  const std::uint32_t index = position(scopes_.size());
  events_.push_back({nullptr, index, OPEN});
  const bool assigns_first = assigned_first && !assigned_first->empty();
  scopes_.push_back(
      {locals, params_of, assigned_first, position(events_.size()), 0, assigns_first, branch_});
  open_.push_back(index);
  branch_ = 0; // a new scope starts outside any branch
}

void ScopeLog::close() {
  ScopeRecord& rec = scopes_[open_.back()];
  rec.end = position(events_.size());
  branch_ = rec.saved_branch;
  open_.pop_back();
}

std::vector<std::string_view> ScopeLog::resolve(Arena& arena) {
  scopes_[0].end = position(events_.size());
  NodeList<std::string_view> locals;
  Resolver(*this, arena).scope(0, locals);
  return {locals.begin(), locals.end()};
}

} // namespace quenlo::jinja
