// The reader's messages and its checks of single values.
#include "json/reader.h"

namespace quenlo::json {

// Builds the path text from the segments in order. An index is always bracketed and never dotted,
// and a key or "?" gets a dot only when text already precedes it. For example, Key "messages",
// Index 1, Key "role" gives "messages[1].role".
std::string format_path(std::span<const PathSegment> path) {
  std::string out;
  bool known = false;
  for (const PathSegment& segment : path) {
    switch (segment.kind) {
    case PathSegment::Kind::Index:
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
      known = true;
      break;
    case PathSegment::Kind::Key:
      if (!out.empty()) out += '.';
      out += segment.key;
      known = true;
      break;
    case PathSegment::Kind::Unknown:
      if (!out.empty()) out += '.';
      out += '?';
      break;
    }
  }
  // Only Index and Key segments set `known`, so a path made only of unknown segments yields ""
  // instead of "?.?". That makes ReadError::to_string print the bare message.
  if (!known) out.clear();
  return out;
}

std::string ReadError::to_string() const {
  if (path.empty()) return message;
  std::string out;
  // The reservation is the exact final length: path, the two characters of ": ", then the message.
  out.reserve(path.size() + 2 + message.size());
  out += path;
  out += ": ";
  out += message;
  return out;
}

std::string describe_value(const Json& value) {
  // Scalars show themselves so the caller can find them; containers only name their kind, since
  // they may be large.
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return value.get<bool>() ? "boolean `true`" : "boolean `false`";
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
    return "integer `" + value.dump() + "`";
  case Json::value_t::number_float:
    return "floating point `" + value.dump() + "`";
  case Json::value_t::string:
    // Uses compact output with the replace handler, so a string holding invalid UTF-8 is still
    // described and dump does not throw while an error is being built.
    return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  case Json::value_t::binary:
    return "byte array";
  case Json::value_t::discarded:
    break;
  }
  // Reached only by the discarded kind, which breaks out of the switch.
  return "unknown value";
}

std::string invalid_type_message_for(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  return invalid_type_message_for(describe_value(found), expected);
}

std::string invalid_value_message(const Json& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe_value(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_message(std::size_t given, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(given);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field_message(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `";
  out += key;
  out += "`, expected ";
  if (fields.empty()) {
    out += "no fields";
    return out;
  }
  if (fields.size() > 1) out += "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += fields[i];
    out += '`';
  }
  return out;
}

std::string nesting_message() {
  return "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

// Formats the path at the moment of failure, so the error names the value being read. Reader::run
// catches the Failure and returns its ReadError.
void Reader::fail(std::string message) const {
  throw Failure{ReadError{format_path(path_), std::move(message)}};
}

// The returned reference points into `value`, so it stays valid only as long as that value does.
const std::string& Reader::string(const Json& value) const {
  if (!value.is_string()) fail(invalid_type_message(value, EXPECTED_STRING));
  return value.get_ref<const std::string&>();
}

bool Reader::boolean(const Json& value) const {
  if (!value.is_boolean()) fail(invalid_type_message(value, EXPECTED_BOOLEAN));
  return value.get<bool>();
}

// Accepts both integer storage kinds, since a non-negative integer may be held as either. For
// example, -1 gives "invalid value: integer `-1`, expected an unsigned integer", while 1.5 gives
// "invalid type: floating point `1.5`, ...".
std::size_t Reader::unsigned_integer(const Json& value) const {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Applies only where size_t is narrower than 64 bits. There, larger values are refused instead
    // of being truncated by the cast.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
      if (n > SIZE_MAX) fail(invalid_value_message(value, EXPECTED_UNSIGNED));
    }
    return static_cast<std::size_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) fail(invalid_value_message(value, EXPECTED_UNSIGNED));
    return static_cast<std::size_t>(n);
  }
  // fail is [[noreturn]], so no return statement is needed after it.
  fail(invalid_type_message(value, EXPECTED_UNSIGNED));
}

const Json& Reader::map(const Json& value) const {
  if (!value.is_object()) fail(invalid_type_message(value, EXPECTED_MAP));
  return value;
}

const Json::array_t& Reader::sequence(const Json& value) const {
  if (!value.is_array()) fail(invalid_type_message(value, EXPECTED_SEQUENCE));
  return value.get_ref<const Json::array_t&>();
}

// Linear search over the shape's keys. Returning fields.size() means "not found", which record()
// compares against.
std::size_t Reader::field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == key) return i;
  }
  return shape.fields.size();
}

void Reader::check_missing(const RecordShape& shape, std::uint64_t seen) const {
  const std::uint64_t missing = shape.required & ~seen;
  if (missing == 0) return;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Reports only the lowest-numbered missing field. For example, required 0b101 with seen 0b001
    // leaves 0b100, so fields[2] is named.
    if ((missing >> i) & 1) fail(missing_field_message(shape.fields[i]));
  }
}

void Reader::check_length(const RecordShape& shape, std::size_t given) const {
  // Values may stop early only where the rest of the fields are optional.
  const std::size_t count = shape.fields.size();
  bool fits = given <= count;
  // Guards the shift because shifting a 64-bit value by 64 is undefined; given == 64 with at most
  // 64 fields means every field was given. Worked case: with 3 fields, required 0b011 and given 1,
  // 0b011 >> 1 = 1, so it fails; with given 2 the result is 0, so it fits.
  if (fits && given < 64) fits = (shape.required >> given) == 0;
  if (fits) return;
  // The expected text always states the full field count, even when a shorter sequence would have
  // been accepted.
  std::string expected(shape.name);
  expected += " with ";
  expected += std::to_string(count);
  expected += count == 1 ? " element" : " elements";
  fail(invalid_length_message(given, expected));
}

} // namespace quenlo::json
