// Python's str methods on UTF-8 text: whitespace and printability classes, strip, split, find,
// count and replace. Case mapping is text/case_map.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::jinja {

// str.isspace(): the Unicode White_Space characters plus the four ASCII separators 0x1C-0x1F.
bool py_isspace(char32_t cp);
// str.isprintable() for one character, as repr() uses it.
bool py_isprintable(char32_t cp);

// Appends the escape Python's repr() and ascii() write for a character: `\xhh` up to U+00FF,
// `\uhhhh` up to U+FFFF, else `\Uhhhhhhhh`.
void append_py_escape(std::string& out, char32_t cp);

// str.isalnum() for one character: letters and numbers of any script. With '_', what a regular
// expression's \w matches.
bool py_isalnum(char32_t cp);

// The digit value of a Unicode decimal digit (category Nd), or -1.
int py_decimal_value(char32_t cp);
// What int() and float() parse: decimal digits of any script as ASCII digits, whitespace as a
// space, other non-ASCII characters as '?' (which no number contains).
std::string py_numeric_ascii(std::string_view s);

enum class StripSide { Both, Left, Right };
// With no `chars`, strips whitespace; otherwise strips the characters of `chars`.
std::string_view py_strip(std::string_view s, std::optional<std::string_view> chars,
                          StripSide side);

// str.split(): with no separator on runs of whitespace; `maxsplit` < 0 means no limit.
// Throws for an empty separator.
std::vector<std::string_view> py_split(std::string_view s, std::optional<std::string_view> sep,
                                       long long maxsplit);
std::vector<std::string_view> py_rsplit(std::string_view s, std::optional<std::string_view> sep,
                                        long long maxsplit);

// str.splitlines(): breaks at \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, \u2028 and \u2029;
// `keepends` keeps each line's break.
std::vector<std::string_view> py_splitlines(std::string_view s, bool keepends);

// str.replace(); `count` < 0 means all. An empty `old` inserts between characters.
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl,
                       long long count);
// Non-overlapping occurrences; an empty needle counts character boundaries.
std::size_t py_count(std::string_view s, std::string_view needle);

// Byte offset to code point index and back, for find() results.
std::size_t scalar_index(std::string_view s, std::size_t byte_offset);
std::size_t byte_offset(std::string_view s, long long scalar_index);

} // namespace quenlo::jinja
