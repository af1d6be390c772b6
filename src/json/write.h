// The one JSON spelling of the library. Everything it writes into a prompt goes through here:
// no whitespace (or, spaced, one blank after every separator), keys in insertion order, strings
// with only the escapes JSON requires ('"', '\\', the control characters; "/" and non-ASCII
// characters stay as they are), floats in their shortest round-trip form with a ".0" on integral
// values, non-finite floats as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace quenlo::json {

// Why a value could not be written, or why a text that should hold JSON does not.
struct JsonError {
  std::string message;
  const std::string& to_string() const { return message; }
  bool operator==(const JsonError&) const = default;
};

enum class Separators : unsigned char {
  Compact, // "," and ":"
  // ", " and ": ": the same text as add_spaces_to_json_encoding of the compact form, in one pass
  // (outside strings, compact JSON has no "," or ":" other than its separators).
  Spaced,
};

// Appends `text` as a JSON string literal, quotes included. Bytes are copied as they are apart
// from the escapes, so invalid UTF-8 passes through; write_json refuses it instead.
void append_json_string(std::string& out, std::string_view text);

// `text` escaped as inside a JSON string literal, without the quotes: for names and descriptions
// that templates put between quotes of their own.
std::string json_escape_string(std::string_view text);

// Appends a finite double as Python's repr writes it (shortest round trip; fixed notation when
// the decimal exponent lies in [-4, 16) with ".0" on integral values, else "1e+16", "1.5e-07");
// non-finite values as null.
void append_json_float(std::string& out, double value);

// Appends `value` as JSON text. Fails, leaving `out` unspecified, when a string is not valid
// UTF-8. Works without recursion, so any depth is written.
std::optional<JsonError> write_json(std::string& out, const Json& value,
                                    Separators separators = Separators::Compact);

// A string that holds JSON text and is written as the value it contains, re-spelt by the rules
// above (its own whitespace, escapes and number forms are not kept).
struct RawJsonString {
  std::string text;
};

// Parses the held text with parse_json (so nesting is bounded and a repeated key is refused rather
// than one of its values dropped) and writes the value; a text that is not one JSON value fails
// with the parser's message.
std::optional<JsonError> write_json(std::string& out, const RawJsonString& raw,
                                    Separators separators = Separators::Compact);

} // namespace quenlo::json
