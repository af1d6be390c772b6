// The parser: template tokens to a syntax tree, checked once when the template is parsed.
#pragma once

#include <string>

#include "liquid/ast.h"
#include "liquid/liquid.h"

namespace quenlo::liquid {

struct TemplateImpl {
  std::string name;
  std::string source; // the tree's string views point into this
  Body body;
};

// Fills `impl.body` from `impl.source`; throws SyntaxError.
void parse_template(TemplateImpl& impl, const Limits& limits);

// Line and column (1-based, columns in Unicode scalar values) of a place in `source`.
void locate(std::string_view source, const char* at, std::size_t& line, std::size_t& column);

} // namespace quenlo::liquid
