// Replacement of special tokens in user-provided text, so that a user cannot forge the tokens that
// structure the prompt. The caller chooses the tokens and their replacements.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace quenlo::templating {

// Token to replacement; std::map iterates its keys in ascending byte order.
using SpecialTokenMap = std::map<std::string, std::string>;

// Applies the entries in key order, each replacing every non-overlapping occurrence from left to
// right in the text the previous entries produced. An empty key inserts its value before every
// character and once at the end.
std::string escape_special_tokens(std::string_view text, const SpecialTokenMap& map);

// Strings, object keys included, through escape_special_tokens, at any depth. When two keys of an
// object become equal, the later value replaces the earlier, which keeps its place.
json::Json escape_value_special_tokens(const json::Json& value, const SpecialTokenMap& map);
std::vector<json::Json> escape_array_special_tokens(const std::vector<json::Json>& values,
                                                    const SpecialTokenMap& map);
// A document is an object; this is the object case of escape_value_special_tokens.
json::Json escape_document_special_tokens(const json::Json& document, const SpecialTokenMap& map);

} // namespace quenlo::templating
