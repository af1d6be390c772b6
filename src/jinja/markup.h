// Text helpers behind the HTML- and URL-shaped filters (striptags, urlencode, urlize, wordwrap),
// each with the rules of the Python function its filter is defined by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::jinja {

// html.unescape(): named (HTML5) and numeric character references.
std::string html_unescape(std::string_view s);

// Removes comments and tags, collapses whitespace to single spaces, then unescapes.
std::string strip_tags(std::string_view s);

// urllib's quote_from_bytes() of the UTF-8 text: letters, digits and "_.-~" are kept, and "/"
// unless `for_query`; a query value also turns spaces into '+'.
std::string url_quote(std::string_view s, bool for_query);

struct UrlizeOptions {
  std::optional<std::int64_t> trim_limit; // shown text longer than this is cut and gets "..."
  std::string rel;                        // the rel attribute's value, empty for none
  std::string target;                     // the target attribute's value, empty for none
  std::vector<std::string> extra_schemes; // linked as well when a word starts with one
};
// Turns URLs and e-mail addresses in `text` into links. `text` is already HTML-escaped.
std::string urlize(std::string_view text, const UrlizeOptions& options);
// Whether `scheme` may be one of UrlizeOptions::extra_schemes ("tel:", "ftp://").
bool is_uri_scheme_prefix(std::string_view scheme);

// textwrap.wrap() of one line without tab expansion or whitespace replacement: the lines of at
// most `width` characters (longer words are broken when `break_long_words`), dropping the
// whitespace at line breaks. `width` must be positive; a fractional one fits lines as its whole
// part does, and breaking a word with it fails as Python's slicing by a float does.
std::vector<std::string> wrap_line(std::string_view line, double width, bool break_long_words,
                                   bool break_on_hyphens);

} // namespace quenlo::jinja
