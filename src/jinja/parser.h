// The parser: tokens to a syntax tree, by recursive descent with Jinja's operator precedence
// (lowest first): inline if, or, and, not, comparisons, + -, ~, * / // %, **, unary - +, then
// postfix access, calls, filters and tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.h"
#include "jinja/callables.h"
#include "jinja/lexer.h"
#include "jinja/scopes.h"

namespace quenlo::jinja {

struct ParseOptions {
  // Resolve a filter or test name to the function the evaluator calls, or null when unknown.
  std::function<const FilterFn*(std::string_view)> find_filter;
  std::function<const TestFn*(std::string_view)> find_test;
  // Whether a block tag's body is rendered unchanged (`{% generation %}...{% endgeneration %}`).
  std::function<bool(std::string_view)> is_passthrough_tag;
  // Nesting depth of expressions and blocks beyond which parsing fails.
  std::size_t max_depth = 256;
  // The normalised source the tokens were cut from, to name the line where an unclosed block
  // began; may be empty.
  std::string_view source;
};

// The nodes are allocated in `pool`, which must outlive the returned tree, as must the text the
// tokens view: the source. Decoded literals are copied into the pool, so the Tokens' own strings
// need to live only for the call. The names read and assigned in each scope are told to `scopes`,
// to be resolved once the tree is complete.
// Throws TemplateError (Syntax) on a malformed template.
Body parse(const Tokens& tokens, const ParseOptions& options, AstPool& pool, ScopeLog& scopes);

} // namespace quenlo::jinja
