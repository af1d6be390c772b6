// Text codecs of the string filters.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::liquid {

// `&`, `<`, `>`, `"` and `'` as entities; with `once`, entities already present stay as they are.
std::string html_escape(std::string_view s, bool once);
// Removes tags, comments and the contents of script and style elements.
std::string strip_html(std::string_view s);
// Form encoding: letters, digits and `-_.~` kept, space as `+`, every other byte as %XX.
std::string url_encode(std::string_view s);
// The inverse of url_encode; decoded bytes that are not UTF-8 become U+FFFD.
std::string url_decode(std::string_view s);
std::string base64_encode(std::string_view s, bool url_safe);
// Decodes into `out`; returns nullptr on success, else what is wrong with the input.
const char* base64_decode(std::string_view s, bool url_safe, std::string& out);

} // namespace quenlo::liquid
