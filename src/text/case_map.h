// Unicode case mapping of UTF-8 text with the semantics of Python's str: full (multi-character)
// mappings, the final-sigma rule in lowering, titlecase and casefolding. The tables are the
// library's own (case_map_table.cpp), so results never depend on the C library's locale.
// Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::text {

// Character properties as Python's unicodedata-backed predicates see them.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);
bool is_uppercase(char32_t cp);
bool is_lowercase(char32_t cp);
bool is_titlecase(char32_t cp);

enum class CaseMapping { Upper, Lower, Title, Fold };
// Appends the full mapping of one character, without context (a capital sigma lowers to σ).
void append_case_mapped(std::string& out, char32_t cp, CaseMapping mapping);

// str.upper(), str.lower(), str.casefold(), str.title(), str.capitalize(), str.swapcase().
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_casefold(std::string_view s);
std::string to_title(std::string_view s);
std::string to_capitalized(std::string_view s);
std::string to_swapcase(std::string_view s);

// str.isupper(), str.islower(), str.istitle().
bool is_upper_text(std::string_view s);
bool is_lower_text(std::string_view s);
bool is_title_text(std::string_view s);

} // namespace quenlo::text
