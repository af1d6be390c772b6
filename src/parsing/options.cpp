// The presets are edits of the special-token map and a few flags; nothing here is clever.
#include "parsing/options.h"

#include <algorithm>

namespace quenlo::parsing {

// Scans linearly, so the cost grows with the number of entries. A key that is already present
// keeps its position and only its mode changes. For example, inserting "A" into {A, B} leaves the
// order {A, B}. New keys are appended, so the map never holds the same key twice.
void SpecialTokenMap::insert(std::string key, FilterMode mode) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = mode;
      return;
    }
  }
  entries_.emplace_back(std::move(key), mode);
}

// Erases at most the first entry that matches. Since insert never creates duplicates, that entry
// is the only one.
void SpecialTokenMap::remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it != entries_.end()) entries_.erase(it);
}

// The returned pointer points into the vector, so any later insert, remove, sort or take_entries
// can invalidate it.
const FilterMode* SpecialTokenMap::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// A stable sort by decreasing key length. For example, "Grounded answer:" (16 bytes) moves ahead
// of "Answer:" (7 bytes), while keys of equal length keep the order they were inserted in.
void SpecialTokenMap::sort_longest_first() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first.size() > b.first.size(); });
}

namespace {

using M = FilterMode;

// Fields are set by positional aggregate initialisation, so the three bools in each preset below
// are, in order, xelt_tool_calls, xelt_decode_xml_text and xelt_nested_xml.
struct FormatPreset {
  FilterMode initial_mode;
  bool xelt_tool_calls;
  bool xelt_decode_xml_text;
  bool xelt_nested_xml;
  std::vector<std::string_view> removed;
  std::vector<std::pair<std::string_view, FilterMode>> inserted;
};

// Four flags are set true whatever the preset says. Chunk size, stops, left trimming and the other
// fields are left alone. Removals run before insertions, so a key that appears in both lists ends
// up present with the inserted mode. Keys the preset does not mention keep their existing entries.
void apply_format(FilterOptions& o, const FormatPreset& p) {
  o.initial_mode = p.initial_mode;
  o.right_trimmed = true;
  o.stream_tool_actions = true;
  o.parse_tool_call_ids = true;
  o.multi_tool_citations = true;
  o.xelt_tool_calls = p.xelt_tool_calls;
  o.xelt_decode_xml_text = p.xelt_decode_xml_text;
  o.xelt_nested_xml = p.xelt_nested_xml;
  for (auto key : p.removed)
    o.special_tokens.remove(key);
  for (const auto& [key, mode] : p.inserted)
    o.special_tokens.insert(std::string(key), mode);
}

// Only inserts and never removes, so markers left by an earlier preset stay in the map. The xelt
// and tool flags are not touched.
void apply_plain(FilterOptions& o,
                 std::initializer_list<std::pair<std::string_view, FilterMode>> markers) {
  o.initial_mode = M::Ignore;
  o.right_trimmed = true;
  for (const auto& [key, mode] : markers)
    o.special_tokens.insert(std::string(key), mode);
}

} // namespace

// Starts in GroundedAnswer and drops the xelt tool-call tags, so tool calls are marked only by the
// ACTION markers.
FilterOptions& FilterOptions::vrl3() {
  static const FormatPreset preset{M::GroundedAnswer,
                                   false,
                                   true,
                                   false,
                                   {"<xelt:tool_calls>", "</xelt:tool_calls>"},
                                   {{"<|START_RESPONSE|>", M::GroundedAnswer},
                                    {"<|END_RESPONSE|>", M::Ignore},
                                    {"<|START_THINKING|>", M::Reasoning},
                                    {"<|END_THINKING|>", M::GroundedAnswer},
                                    {"<|START_ACTION|>", M::ToolAction},
                                    {"<|END_ACTION|>", M::Ignore}}};
  apply_format(*this, preset);
  return *this;
}

// Differs from vrl3 by starting in Reasoning and by adding the TEXT markers alongside the RESPONSE
// markers.
FilterOptions& FilterOptions::vrl4() {
  static const FormatPreset preset{M::Reasoning,
                                   false,
                                   true,
                                   false,
                                   {"<xelt:tool_calls>", "</xelt:tool_calls>"},
                                   {{"<|START_TEXT|>", M::GroundedAnswer},
                                    {"<|END_TEXT|>", M::Ignore},
                                    {"<|START_THINKING|>", M::Reasoning},
                                    {"<|END_THINKING|>", M::GroundedAnswer},
                                    {"<|START_ACTION|>", M::ToolAction},
                                    {"<|END_ACTION|>", M::Ignore},
                                    {"<|START_RESPONSE|>", M::GroundedAnswer},
                                    {"<|END_RESPONSE|>", M::Ignore}}};
  apply_format(*this, preset);
  return *this;
}

// The tool markers are swapped compared with vrl3 and vrl4: the ACTION markers are removed and the
// xelt tags now switch to ToolAction and back to Ignore. So calling vrl4 and then vrl5 leaves only
// the xelt tags for tools.
FilterOptions& FilterOptions::vrl5() {
  static const FormatPreset preset{M::Reasoning,
                                   true,
                                   false,
                                   true,
                                   {"<|START_ACTION|>", "<|END_ACTION|>"},
                                   {{"<|START_TEXT|>", M::GroundedAnswer},
                                    {"<|END_TEXT|>", M::Ignore},
                                    {"<|START_THINKING|>", M::Reasoning},
                                    {"<|END_THINKING|>", M::GroundedAnswer},
                                    {"<xelt:tool_calls>", M::ToolAction},
                                    {"</xelt:tool_calls>", M::Ignore},
                                    {"<|START_RESPONSE|>", M::GroundedAnswer},
                                    {"<|END_RESPONSE|>", M::Ignore}}};
  apply_format(*this, preset);
  return *this;
}

FilterOptions& FilterOptions::handle_rag() {
  apply_plain(*this, {{"Grounded answer:", M::GroundedAnswer}, {"Answer:", M::Answer}});
  return *this;
}

FilterOptions& FilterOptions::handle_multi_hop() {
  apply_plain(*this, {{"Grounded answer:", M::GroundedAnswer},
                      {"Answer:", M::Answer},
                      {"Plan:", M::Reasoning},
                      {"Reflection:", M::Reasoning},
                      {"Action:", M::ToolAction},
                      {"Relevant Documents:", M::Ignore},
                      {"Cited Documents:", M::Ignore}});
  return *this;
}

// Both "|||" and a line feed map to NextSearchQuery, so either one separates queries.
FilterOptions& FilterOptions::handle_search_query() {
  apply_plain(
      *this,
      {{"Search:", M::SearchQuery}, {"|||", M::NextSearchQuery}, {"\n", M::NextSearchQuery}});
  return *this;
}

// Removes all four tool markers, whichever of them are present. The reasoning end token is set
// only if END_THINKING is in the map at call time. If no_tools runs before a vrl preset, the token
// keeps its earlier value, so call order matters.
FilterOptions& FilterOptions::no_tools() {
  for (auto key : {"<|START_ACTION|>", "<|END_ACTION|>", "<xelt:tool_calls>", "</xelt:tool_calls>"})
    special_tokens.remove(key);
  if (special_tokens.contains("<|END_THINKING|>")) reasoning_end_token = "<|END_THINKING|>";
  return *this;
}

FilterOptions& FilterOptions::remove_token(std::string_view token) {
  special_tokens.remove(token);
  return *this;
}

// Any preset applied afterwards overwrites initial_mode again, so this call has to come after the
// preset.
FilterOptions& FilterOptions::start_in_answer() {
  initial_mode = M::GroundedAnswer;
  return *this;
}

// The size is stored as given, and zero is not rejected here.
FilterOptions& FilterOptions::with_chunk_size(std::size_t size) {
  chunk_size = size;
  return *this;
}

FilterOptions& FilterOptions::with_left_trimmed() {
  left_trimmed = true;
  return *this;
}

FilterOptions& FilterOptions::with_right_trimmed() {
  right_trimmed = true;
  return *this;
}

// Replaces the existing list rather than appending to it. The same holds for the other vector
// setters below.
FilterOptions& FilterOptions::with_inclusive_stops(std::vector<std::string> stops) {
  inclusive_stops = std::move(stops);
  return *this;
}

FilterOptions& FilterOptions::with_exclusive_stops(std::vector<std::string> stops) {
  exclusive_stops = std::move(stops);
  return *this;
}

FilterOptions& FilterOptions::with_stream_tool_actions() {
  stream_tool_actions = true;
  return *this;
}

FilterOptions& FilterOptions::with_stream_processed_params() {
  stream_processed_params = true;
  return *this;
}

FilterOptions& FilterOptions::with_stream_non_grounded_answer() {
  stream_non_grounded_answer = true;
  return *this;
}

FilterOptions& FilterOptions::with_xelt_decode_xml_text(bool enabled) {
  xelt_decode_xml_text = enabled;
  return *this;
}

FilterOptions& FilterOptions::with_xelt_nested_xml(bool enabled) {
  xelt_nested_xml = enabled;
  return *this;
}

// Replaces the whole table. Its shape is not checked here.
FilterOptions& FilterOptions::with_document_ids(std::vector<std::vector<std::string>> table) {
  document_ids = std::move(table);
  return *this;
}

} // namespace quenlo::parsing
