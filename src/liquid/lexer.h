// Lexing: the template into text, output and tag tokens (with `-` trimming applied), and tag or
// output markup into expression tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::liquid {

// Thrown inside the engine only; `where` points into the template source.
struct SyntaxError {
  std::string_view where;
  std::string message;
};

struct Token {
  enum class Kind { Text, Output, Tag, Raw };
  Kind kind;
  std::string_view text;   // Text/Raw: the text; Output: the markup
  std::string_view name;   // Tag: the tag name
  std::string_view markup; // Tag: what follows the name
  std::string_view where;  // start of the token in the source, for error places
};

// Splits `source` into tokens. `raw`, `comment` and `doc` bodies are consumed here, since their
// content is not Liquid.
std::vector<Token> lex_template(std::string_view source);

// The lines of a `liquid` tag, as tag tokens.
std::vector<Token> lex_liquid_lines(std::string_view markup);

struct ExprToken {
  enum class Kind {
    End,
    Ident,
    String,
    Int,
    Float,
    Dot,
    DotDot,
    LBracket,
    RBracket,
    LParen,
    RParen,
    Pipe,
    Colon,
    Comma,
    Assign,
    Compare, // == != <> < > <= >=
  };
  Kind kind;
  std::string_view text; // for String: the content without quotes
};

// Tokenizes expression markup; throws SyntaxError on a character that starts no token.
std::vector<ExprToken> lex_expression(std::string_view markup);

} // namespace quenlo::liquid
