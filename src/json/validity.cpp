// The incremental JSON validity scanner: one state transition per byte, no backtracking.
#include "json/validity.h"

namespace quenlo::json {

namespace {

constexpr bool is_json_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// A byte counts as completing the value as soon as complete() holds after it. A top-level number
// is complete after its first digit, so feeding "12" returns 1.
std::optional<std::size_t> ValidityScanner::feed_until_complete(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Once dead, no later byte is examined and the result is nullopt.
    if (state_ == State::Dead) return std::nullopt;
    step(static_cast<unsigned char>(bytes[i]));
    if (complete()) return i + 1;
  }
  return std::nullopt;
}

void ValidityScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (state_ == State::Dead) return;
    step(static_cast<unsigned char>(c));
  }
}

// These are the number states in which the digits read so far already form a valid number. After
// "-", ".", "e" or an exponent sign, more digits are required.
bool ValidityScanner::in_number() const {
  return state_ == State::NumZero || state_ == State::NumInt || state_ == State::NumFrac ||
         state_ == State::NumExpDigits;
}

bool ValidityScanner::complete() const {
  // An empty stack means every opened array and object has been closed.
  return stack_.empty() && (state_ == State::AfterValue || in_number());
}

void ValidityScanner::end_value() {
  state_ = State::AfterValue;
}

void ValidityScanner::begin_value(unsigned char c) {
  switch (c) {
  case '{':
    stack_.push_back('{');
    state_ = State::ObjectFirst;
    return;
  case '[':
    stack_.push_back('[');
    state_ = State::ArrayFirst;
    return;
  case '"':
    string_is_key_ = false;
    state_ = State::String;
    return;
  case 't':
    // literal_ points into a string literal with static storage, so it stays valid across calls to
    // feed and across copies made by reset.
    literal_ = "rue";
    break;
  case 'f':
    literal_ = "alse";
    break;
  case 'n':
    literal_ = "ull";
    break;
  case '-':
    state_ = State::NumMinus;
    return;
  case '0':
    state_ = State::NumZero;
    return;
  default:
    // Any other first byte kills the scanner, including a comma or a closing bracket where a value
    // is required.
    state_ = (c >= '1' && c <= '9') ? State::NumInt : State::Dead;
    return;
  }
  state_ = State::Literal;
}

void ValidityScanner::step(unsigned char c) {
  switch (state_) {
  case State::Value:
    if (!is_json_space(c)) begin_value(c);
    return;
  case State::ArrayFirst:
    if (is_json_space(c)) return;
    if (c == ']') {
      stack_.pop_back();
      end_value();
    } else {
      begin_value(c);
    }
    return;
  case State::ObjectFirst:
  // Key shares this branch with ObjectFirst, but only ObjectFirst accepts "}". A trailing comma,
  // as in {"a":1,}, therefore kills the scanner.
  case State::Key:
    if (is_json_space(c)) return;
    if (c == '"') {
      string_is_key_ = true;
      state_ = State::String;
    } else if (c == '}' && state_ == State::ObjectFirst) {
      stack_.pop_back();
      end_value();
    } else {
      state_ = State::Dead;
    }
    return;
  case State::Colon:
    if (is_json_space(c)) return;
    state_ = c == ':' ? State::Value : State::Dead;
    return;
  case State::AfterValue:
    if (is_json_space(c)) return;
    // At the top level only whitespace may follow a complete value, so "1 2" dies at the "2".
    if (stack_.empty()) {
      state_ = State::Dead;
    } else if (c == ',') {
      state_ = stack_.back() == '[' ? State::Value : State::Key;
    } else if ((c == ']' && stack_.back() == '[') || (c == '}' && stack_.back() == '{')) {
      stack_.pop_back();
      end_value();
    } else {
      state_ = State::Dead;
    }
    return;
  case State::String:
    if (c == '"') {
      if (string_is_key_) {
        state_ = State::Colon;
      } else {
        end_value();
      }
    } else if (c == '\\') {
      state_ = State::Escape;
    } else if (c < 0x20) {
      state_ = State::Dead;
    }
    return;
  case State::Escape:
    if (c == 'u') {
      state_ = State::Unicode;
      hex_left_ = 4;
    } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
               c == 't') {
      state_ = State::String;
    } else {
      state_ = State::Dead;
    }
    return;
  case State::Unicode:
    // JSON's grammar takes any four hex digits here, a surrogate without its pair included: the
    // tool-call parsers stream such text as it was written, so a call holding one still ends
    // where its value does. (Readers differ on what a lone surrogate decodes to: a strict one
    // refuses it, a lenient one gives the lone code point or U+FFFD.)
    if (hex_value(c) < 0) {
      state_ = State::Dead;
    } else if (--hex_left_ == 0) {
      state_ = State::String;
    }
    return;
  case State::Literal:
    if (c != static_cast<unsigned char>(*literal_)) {
      state_ = State::Dead;
      return;
    }
    // Advances past the matched character. Reaching the literal's terminating NUL means the
    // keyword is finished: after "t", the bytes r, u, e end the value.
    if (*++literal_ == '\0') end_value();
    return;
  case State::NumMinus:
    if (c == '0') {
      state_ = State::NumZero;
    } else {
      state_ = (c >= '1' && c <= '9') ? State::NumInt : State::Dead;
    }
    return;
  case State::NumZero:
  case State::NumInt:
  case State::NumFrac:
    // A digit after a leading zero is not taken here. It falls through to end the number, and then
    // "01" dies at the top level.
    if (is_digit(c) && state_ != State::NumZero) return;
    if (c == '.' && state_ != State::NumFrac) {
      state_ = State::NumDot;
    } else if (c == 'e' || c == 'E') {
      state_ = State::NumExp;
    } else {
      // A number has no closing byte, so the byte that ends it is processed again as the first
      // byte after the value, such as "," or "]". The re-step runs in AfterValue, which never
      // recurses.
      end_value();
      step(c);
    }
    return;
  case State::NumDot:
    state_ = is_digit(c) ? State::NumFrac : State::Dead;
    return;
  case State::NumExp:
    if (c == '+' || c == '-') {
      state_ = State::NumExpSign;
    } else {
      state_ = is_digit(c) ? State::NumExpDigits : State::Dead;
    }
    return;
  case State::NumExpSign:
    state_ = is_digit(c) ? State::NumExpDigits : State::Dead;
    return;
  case State::NumExpDigits:
    if (is_digit(c)) return;
    // Ends the exponent the same way: the terminating byte is re-read after the value closes.
    end_value();
    step(c);
    return;
  case State::Dead:
    return;
  }
}

} // namespace quenlo::json
