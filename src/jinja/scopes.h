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
#pragma once

#include <string_view>
#include <vector>

#include "jinja/ast.h"

namespace quenlo::jinja {

// Fills `Stmt::locals` and `Stmt::else_locals` throughout the tree and returns the template's
// own list. The nodes' lists are allocated in `arena`, the tree's own.
std::vector<std::string_view> analyze_scopes(Body& root, Arena& arena);

} // namespace quenlo::jinja
