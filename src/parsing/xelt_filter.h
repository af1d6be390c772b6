// The flat format-5 tool-call markup, and the text helpers it shares with the nested parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "parsing/filter.h"

namespace quenlo::parsing {

// The value of `name="..."` in the text inside a tag (a plain substring search), undecoded;
// nullopt when the attribute or its closing quote is missing.
std::optional<std::string_view> extract_attr(std::string_view attributes, std::string_view name);

// Decodes &lt; &gt; &quot; &apos; and &amp; (nothing else). Equal to replacing them one kind after
// the other in that order, so "&amp;lt;" becomes "&lt;".
std::string decode_xml_entities(std::string_view text);

// How many bytes at the end of `text` to hold back because they may begin one of the five
// entities (a proper prefix of one, after the last "&"). Nothing is held when `final` is set.
std::size_t split_xml_entity_holdback(std::string_view text, bool final);

// Where a leaf value's close tag starts: `FullMatch` (start and length), `PartialMatch` (start of
// a tail that may still become one) or `NoMatch`.
struct LeafClose {
  PartialMatchResult::Kind kind = PartialMatchResult::Kind::NoMatch;
  std::size_t start = 0;
  std::size_t length = 0;
};
LeafClose find_leaf_value_close(std::string_view text);

} // namespace quenlo::parsing
