// Reading typed records from JSON values. A `Reader` walks a value, keeps the path of the value
// it is looking at, and turns every mismatch into a `ReadError` whose message is built here, in
// one place: "invalid type: integer `5`, expected a string", "missing field `role`",
// "unknown field `x`, expected one of `a`, `b`", "duplicate field `a`",
// "invalid length 0, expected struct Image with 1 element". The path goes in front of the
// message: "messages[1].role: ...".
//
// Readers of records are written as plain code against a `Reader`; a failure deep inside unwinds
// to `Reader::run`, which returns it as a value, so record readers need no error plumbing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"

namespace quenlo::json {

// One step from the top of a value to the value being read.
struct PathSegment {
  enum class Kind : std::uint8_t { Index, Key, Unknown };
  Kind kind = Kind::Unknown;
  std::size_t index = 0;
  std::string_view key; // a key of the value being read, which outlives the reading
};

// "messages[1].role", "[0].content[2].type": indices in brackets, keys after a dot unless first,
// a segment of unknown kind as "?". Empty when the path is empty or holds only unknown segments.
std::string format_path(std::span<const PathSegment> path);

// A reading failure: where and what.
struct ReadError {
  std::string path; // formatted by format_path; empty at the top level
  std::string message;
  // "path: message", or the message alone when the path is empty.
  std::string to_string() const;
  bool operator==(const ReadError&) const = default;
};

// Deepest nesting of arrays and objects that the library accepts from outside (parse_json, the
// Python conversion, and the record readers). Every walk of a value (copying, writing, reading
// records, the template engines) recurses once per level, and a value nested without bound would
// overflow the stack of whatever thread renders it, which in an inference server may be small.
// Requests, tool schemas and documents stay far below this.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

template <class T> using ReadResult = std::variant<T, ReadError>;

// Descriptions of expected types, as they follow ", expected " in a message.
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
inline constexpr std::string_view EXPECTED_UNSIGNED = "an unsigned integer";
inline constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
inline constexpr std::string_view EXPECTED_MAP = "a map";
inline constexpr std::string_view EXPECTED_ANY = "any valid JSON value";

// The messages of the reader.
// The value found, as "invalid type" names it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(const Json& value);
// The same with the value found already described, for values that are not JSON.
std::string invalid_type_message_for(std::string_view found, std::string_view expected);
std::string invalid_type_message(const Json& found, std::string_view expected);
std::string invalid_value_message(const Json& found, std::string_view expected);
std::string invalid_length_message(std::size_t given, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);
// "JSON nested deeper than 128 levels".
std::string nesting_message();
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "JSON number out of range";

// The keys of a record, in declaration order, and which of them must be given. A record is read
// from a map of its keys or from a sequence of its values in key order.
struct RecordShape {
  std::string_view name; // "struct Message": what a value of the wrong type was expected to be
  std::span<const std::string_view> fields; // at most 64
  std::uint64_t required = 0;               // bit i: fields[i] must be given
  bool ignore_unknown = false;              // unknown keys are skipped instead of refused
};

class Reader {
public:
  // Runs `read(reader)` on a fresh reader and returns its value, or the failure with its path.
  template <class F> static auto run(F&& read) -> ReadResult<std::invoke_result_t<F, Reader&>> {
    Reader reader;
    try {
      return std::forward<F>(read)(reader);
    } catch (Failure& failure) {
      return std::move(failure.error);
    }
  }

  // Ends the reading with `message` at the current path.
  [[noreturn]] void fail(std::string message) const;

  const std::string& string(const Json& value) const;
  bool boolean(const Json& value) const;
  std::size_t unsigned_integer(const Json& value) const;
  // The value itself, which must be a map (an object of any JSON values).
  const Json& map(const Json& value) const;

  // null is absent; anything else is read by `read`.
  template <class F>
  auto optional(const Json& value, F&& read)
      -> std::optional<std::invoke_result_t<F, const Json&>> {
    if (value.is_null()) return std::nullopt;
    return std::forward<F>(read)(value);
  }

  // A sequence, each item read by `read` under its index.
  template <class F>
  auto list(const Json& value, F&& read) -> std::vector<std::invoke_result_t<F, const Json&>> {
    const auto& items = sequence(value);
    std::vector<std::invoke_result_t<F, const Json&>> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      path_.push_back({PathSegment::Kind::Index, i, {}});
      out.push_back(read(items[i]));
      path_.pop_back();
    }
    return out;
  }

  // A map whose values are each read by `read_entry(key, value)` under their key.
  template <class F> void entries(const Json& value, F&& read_entry) {
    for (const auto& [key, item] : map(value).template get_ref<const Json::object_t&>()) {
      path_.push_back({PathSegment::Kind::Key, 0, key});
      read_entry(key, item);
      path_.pop_back();
    }
  }

  // A record: `read_field(i, value)` is called for each key or array entry given, in input
  // order, with `i` the field's position in the shape. Unknown, duplicate and missing keys fail
  // here; fields not given keep whatever the caller initialised them to.
  template <class F> void record(const Json& value, const RecordShape& shape, F&& read_field) {
    // Records nest only through lists of content items; a value built by hand may be deeper than
    // anything parsed, so the readers keep their own bound.
    if (path_.size() >= MAX_JSON_DEPTH) fail(nesting_message());
    if (value.is_object()) {
      std::uint64_t seen = 0;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        std::size_t i = field_index(shape, key);
        if (i == shape.fields.size()) {
          if (shape.ignore_unknown) continue;
          fail(unknown_field_message(key, shape.fields));
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((seen & bit) != 0) fail(duplicate_field_message(key));
        seen |= bit;
        path_.push_back({PathSegment::Kind::Key, 0, key});
        read_field(i, item);
        path_.pop_back();
      }
      check_missing(shape, seen);
    } else if (value.is_array()) {
      const auto& items = value.get_ref<const Json::array_t&>();
      check_length(shape, items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        path_.push_back({PathSegment::Kind::Index, i, {}});
        read_field(i, items[i]);
        path_.pop_back();
      }
    } else {
      fail(invalid_type_message(value, shape.name));
    }
  }

private:
  struct Failure {
    ReadError error;
  };

  Reader() = default;
  const Json::array_t& sequence(const Json& value) const;
  static std::size_t field_index(const RecordShape& shape, std::string_view key);
  void check_missing(const RecordShape& shape, std::uint64_t seen) const;
  void check_length(const RecordShape& shape, std::size_t given) const;

  std::vector<PathSegment> path_;
};

} // namespace quenlo::json
