// The lexer: template source to a flat token list. Text between tags becomes Data tokens with the
// whitespace control (`-`, `+`, trim_blocks, lstrip_blocks) already applied, so the parser never
// sees whitespace rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::jinja {

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

enum class Tok : std::uint8_t {
  Data,       // template text (value in `str`)
  VarBegin,   // {{
  VarEnd,     // }}
  BlockBegin, // {%
  BlockEnd,   // %}
  Name,
  String, // decoded literal in `str`
  Int,
  Float,
  Op, // operator or punctuation in `text`
  Eof,
};

// The names the parser treats specially, coded by the lexer so that the parser compares a byte
// instead of text. Every other name is `Kw::None`.
enum class Kw : std::uint8_t {
  None,
  If,
  Elif,
  Else,
  Endif,
  For,
  In,
  Endfor,
  Recursive,
  Set,
  Macro,
  Call,
  Filter,
  With,
  Break,
  Continue,
  Or,
  And,
  Not,
  Is,
  True,  // true, True
  False, // false, False
  Null,  // none, None
  Caller,
  Varargs,
  Kwargs,
};

// Operators as a number: one character, or two packed (first << 8 | second).
constexpr std::uint16_t op_code(std::string_view op) {
  return op.size() == 1 ? static_cast<std::uint16_t>(static_cast<unsigned char>(op[0]))
                        : static_cast<std::uint16_t>(static_cast<unsigned char>(op[0]) << 8 |
                                                     static_cast<unsigned char>(op[1]));
}

// Trivially copyable, so the token list grows by plain copies. Views point into the source, or,
// for string literals with escapes, into the decoded strings of the Tokens that holds the token.
struct Token {
  Tok type;
  Kw kw = Kw::None;     // Name: its keyword code
  bool decoded = false; // String: `text` views the Tokens' decoded strings, not the source
  std::uint16_t op = 0; // Op: op_code of the operator
  // The source text of the token (operators, names, Data text); for a String, the literal's text.
  // A decoded literal's view has only its size (read it through Tokens::text).
  std::string_view text;
  union {
    std::int64_t ival = 0; // Int
    double fval;           // Float
  };
  std::size_t offset = 0; // byte offset in the source, for error positions
};

struct Tokens {
  std::vector<Token> list;
  // Decoded literals that differ from their source text, one after another; see text().
  std::string decoded;

  // The text of a token: a view of the source, or for a decoded literal, of `decoded` (where the
  // token keeps its start in `ival`, as the buffer may move while it grows).
  std::string_view text(const Token& t) const {
    return t.decoded ? std::string_view(decoded.data() + t.ival, t.text.size()) : t.text;
  }
};

// Every line break becomes "\n"; without keep_trailing_newline one final newline is dropped.
std::string normalise_source(std::string_view source, const LexOptions& options);

// Tokenises normalised source into `out`, replacing what it held (callers reuse one Tokens so that
// its storage is not allocated afresh for every template). The tokens' `text` views point into the
// source, so it must outlive them. Throws TemplateError (Syntax) on malformed input.
void tokenize(std::string_view source, const LexOptions& options, Tokens& out);

} // namespace quenlo::jinja
