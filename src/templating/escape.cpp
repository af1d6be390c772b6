// Special-token replacement over texts and JSON values.
#include "templating/escape.h"

#include "text/utf8.h"

namespace quenlo::templating {
namespace {

using json::Json;

void replace_all(std::string& text, std::string_view token, std::string_view replacement) {
  // Each valid UTF-8 sequence is copied whole and a byte that starts no valid sequence is copied
  // alone; with replacement "X", "aé" becomes "XaXéX".
  if (token.empty()) {
    // Before every character (not byte) and once at the end.
    std::string out;
    // This allows for the most replacements, one per byte plus the final one.
    out.reserve(text.size() + (text.size() + 1) * replacement.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = text::valid_sequence_length(text, i);
      if (len == 0) len = 1;
      out += replacement;
      out.append(text, i, len);
      i += len;
    }
    out += replacement;
    text = std::move(out);
    return;
  }
  std::size_t at = text.find(token);
  // When the token does not occur, the text is left as it is without building a copy.
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += replacement;
    // Searching resumes after the whole match, so matches never overlap: token "aa" in "aaa" is
    // replaced once and the last "a" stays.
    from = at + token.size();
    at = text.find(token, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

} // namespace

// Later entries see the output of earlier ones: with {"<a>": "<b>", "<b>": "x"}, "<a>" becomes
// "<b>" and then "x", because "<a>" sorts first.
std::string escape_special_tokens(std::string_view text, const SpecialTokenMap& map) {
  std::string out(text);
  for (const auto& [token, replacement] : map)
    replace_all(out, token, replacement);
  return out;
}

Json escape_value_special_tokens(const Json& value, const SpecialTokenMap& map) {
  // With no entries the value is returned unchanged and is not walked.
  if (map.empty()) return value;
  switch (value.type()) {
  case Json::value_t::string:
    return escape_special_tokens(value.get_ref<const std::string&>(), map);
  case Json::value_t::array: {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const Json& item : value)
      items.push_back(escape_value_special_tokens(item, map));
    return out;
  }
  case Json::value_t::object:
    // Objects go to the document function, which only hands non-objects back here, so the two
    // never loop on each other.
    return escape_document_special_tokens(value, map);
  default:
    return value;
  }
}

std::vector<Json> escape_array_special_tokens(const std::vector<Json>& values,
                                              const SpecialTokenMap& map) {
  std::vector<Json> out;
  out.reserve(values.size());
  for (const Json& v : values)
    out.push_back(escape_value_special_tokens(v, map));
  return out;
}

Json escape_document_special_tokens(const Json& document, const SpecialTokenMap& map) {
  // A non-object, or any value when the map is empty, takes the value function's path.
  if (map.empty() || !document.is_object()) return escape_value_special_tokens(document, map);
  Json out = Json::object();
  for (const auto& [key, item] : document.items())
    // operator[] keeps the place of a key that is already there and takes the later value.
    out[escape_special_tokens(key, map)] = escape_value_special_tokens(item, map);
  return out;
}

} // namespace quenlo::templating
