// An incremental test that a text is exactly one complete JSON value.
//
// The tool-call parsers need to know, while a value streams in, the first byte after which the
// text read so far is one complete JSON value (strict grammar, whitespace allowed around it). The
// scanner is a small pushdown automaton fed byte by byte: it never looks back, so a value of n
// bytes costs O(n) in all however it is cut, and its state can be kept between tokens. A text that
// stops being a prefix of any valid JSON text can never become valid again: the scanner then stays
// dead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::json {

class ValidityScanner {
public:
  // Feeds bytes. Returns the offset in `bytes` just past the first byte after which everything fed
  // since the last reset is exactly one complete JSON value, and stops there; nullopt when no byte
  // of `bytes` completes it (all bytes are then fed).
  std::optional<std::size_t> feed_until_complete(std::string_view bytes);
  // Feeds every byte, whether or not the text becomes complete on the way.
  void feed(std::string_view bytes);

  // Everything fed so far is exactly one complete JSON value.
  bool complete() const;
  // Nothing fed from now on can make the text valid.
  bool dead() const { return state_ == State::Dead; }
  void reset() { *this = ValidityScanner(); }

private:
  enum class State : std::uint8_t {
    Value,        // a value is expected (leading whitespace allowed)
    ArrayFirst,   // after "[": a value or "]"
    ObjectFirst,  // after "{": a key or "}"
    Key,          // after "," in an object: a key
    Colon,        // after a key
    AfterValue,   // after a value: "," or a closing bracket, or only whitespace at the top
    String,       // inside a string
    Escape,       // after a backslash in a string
    Unicode,      // inside \uXXXX
    Literal,      // inside true, false or null
    NumMinus,     // after "-"
    NumZero,      // a leading "0"
    NumInt,       // integer digits
    NumDot,       // after "."
    NumFrac,      // fraction digits
    NumExp,       // after "e" or "E"
    NumExpSign,   // after the exponent's sign
    NumExpDigits, // exponent digits
    Dead,
  };

  void step(unsigned char c);
  void begin_value(unsigned char c);
  void end_value();
  bool in_number() const;

  State state_ = State::Value;
  std::string stack_; // open containers, '[' or '{', innermost last
  bool string_is_key_ = false;
  std::uint8_t hex_left_ = 0;     // hex digits still expected in \uXXXX
  const char* literal_ = nullptr; // the rest of true, false or null still expected
};

} // namespace quenlo::json
