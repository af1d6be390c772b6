// Reading `Source` and `FilterCitation` from JSON.
#include "parsing/types.h"

namespace quenlo::parsing {

namespace {

// Maps a JSON value's type to the phrase used in error messages. Signed and unsigned integers both
// read as "an integer", and any other type falls to the default "a value".
const char* type_name(const json::Json& v) {
  switch (v.type()) {
  case json::Json::value_t::null:
    return "null";
  case json::Json::value_t::boolean:
    return "a boolean";
  case json::Json::value_t::number_integer:
  case json::Json::value_t::number_unsigned:
    return "an integer";
  case json::Json::value_t::number_float:
    return "a floating point number";
  case json::Json::value_t::string:
    return "a string";
  case json::Json::value_t::array:
    return "a sequence";
  case json::Json::value_t::object:
    return "a map";
  default:
    return "a value";
  }
}

// On failure, `what` completes the message, as in "invalid type: a string, expected struct
// Source".
bool expect_object(const json::Json& value, const char* what, std::string& error) {
  if (value.is_object()) return true;
  error = std::string("invalid type: ") + type_name(value) + ", expected " + what;
  return false;
}

// The returned pointer points into `obj` and stays valid only while `obj` is unchanged. An absent
// key yields null and an error such as "missing field `text`".
const json::Json* require(const json::Json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    error = std::string("missing field `") + key + "`";
    return nullptr;
  }
  return &*it;
}

// The unsigned test comes first because the JSON library also reports unsigned values as integers.
// So only a negative integer reaches the second branch: -3 gives "invalid value: integer `-3`,
// expected usize". A float such as 3.0 is rejected as "a floating point number".
bool read_unsigned(const json::Json& v, std::size_t& out, std::string& error) {
  if (v.is_number_unsigned()) {
    out = v.get<std::size_t>();
    return true;
  }
  if (v.is_number_integer()) {
    error = "invalid value: integer `" + v.dump() + "`, expected usize";
    return false;
  }
  error = std::string("invalid type: ") + type_name(v) + ", expected usize";
  return false;
}

bool read_field_unsigned(const json::Json& obj, const char* key, std::size_t& out,
                         std::string& error) {
  const json::Json* v = require(obj, key, error);
  return v != nullptr && read_unsigned(*v, out, error);
}

} // namespace

// Fields are checked in a fixed order and the first failure sets `error` and returns false. The
// result is built in a local and moved into `out` only on success, so `out` is untouched on
// failure. Keys not read here are ignored.
bool read_source(const json::Json& value, Source& out, std::string& error) {
  if (!expect_object(value, "struct Source", error)) return false;
  Source s;
  if (!read_field_unsigned(value, "tool_call_index", s.tool_call_index, error)) return false;
  const json::Json* indices = require(value, "tool_result_indices", error);
  if (indices == nullptr) return false;
  if (!indices->is_array()) {
    error = std::string("invalid type: ") + type_name(*indices) + ", expected a sequence";
    return false;
  }
  // Every index must be an unsigned integer, and the first bad element ends the read with its own
  // error.
  for (const auto& item : *indices) {
    std::size_t n = 0;
    if (!read_unsigned(item, n, error)) return false;
    s.tool_result_indices.push_back(n);
  }
  // "document_ids" is optional: absent leaves the list empty, but a present null is an error
  // ("invalid type: null, expected a sequence").
  auto ids = value.find("document_ids");
  if (ids != value.end()) {
    if (!ids->is_array()) {
      error = std::string("invalid type: ") + type_name(*ids) + ", expected a sequence";
      return false;
    }
    for (const auto& item : *ids) {
      if (!item.is_string()) {
        error = std::string("invalid type: ") + type_name(item) + ", expected a string";
        return false;
      }
      s.document_ids.push_back(item.get<std::string>());
    }
  }
  out = std::move(s);
  return true;
}

// The order "start_index", "end_index", "text", "sources", "is_thinking" decides which error is
// reported when several fields are wrong. Errors from a nested source are passed through
// unchanged.
bool read_filter_citation(const json::Json& value, FilterCitation& out, std::string& error) {
  if (!expect_object(value, "struct FilterCitation", error)) return false;
  FilterCitation c;
  if (!read_field_unsigned(value, "start_index", c.start_index, error)) return false;
  if (!read_field_unsigned(value, "end_index", c.end_index, error)) return false;
  const json::Json* text = require(value, "text", error);
  if (text == nullptr) return false;
  if (!text->is_string()) {
    error = std::string("invalid type: ") + type_name(*text) + ", expected a string";
    return false;
  }
  c.text = text->get<std::string>();
  const json::Json* sources = require(value, "sources", error);
  if (sources == nullptr) return false;
  if (!sources->is_array()) {
    error = std::string("invalid type: ") + type_name(*sources) + ", expected a sequence";
    return false;
  }
  for (const auto& item : *sources) {
    Source s;
    if (!read_source(item, s, error)) return false;
    c.sources.push_back(std::move(s));
  }
  // "is_thinking" is required and must be a JSON boolean, so 0 or 1 are rejected.
  const json::Json* thinking = require(value, "is_thinking", error);
  if (thinking == nullptr) return false;
  if (!thinking->is_boolean()) {
    error = std::string("invalid type: ") + type_name(*thinking) + ", expected a boolean";
    return false;
  }
  c.is_thinking = thinking->get<bool>();
  out = std::move(c);
  return true;
}

} // namespace quenlo::parsing
