// Filter options: the special-token map, stop sequences and flags from which a filter is made,
// built step by step from presets and settings applied in the order called.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/types.h"

namespace quenlo::parsing {

// An insertion-ordered map from key to mode. It holds a handful of entries, so a vector beats a
// tree or a hash here, and the order makes every lookup and tie deterministic.
class SpecialTokenMap {
public:
  using Entry = std::pair<std::string, FilterMode>;

  // Inserts the key or, when present, replaces its mode in place.
  void insert(std::string key, FilterMode mode);
  // Removes the key; nothing happens when it is absent.
  void remove(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const FilterMode* find(std::string_view key) const;
  // Reorders the entries longest key first, keeping insertion order among equal lengths.
  void sort_longest_first();

  // Hands the entries over, leaving the map empty.
  std::vector<Entry> take_entries() { return std::move(entries_); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const SpecialTokenMap&) const = default;

private:
  std::vector<Entry> entries_;
};

struct FilterOptions {
  SpecialTokenMap special_tokens;
  std::vector<std::string> inclusive_stops;
  std::vector<std::string> exclusive_stops;
  std::vector<std::vector<std::string>> document_ids;
  std::optional<std::string> reasoning_end_token;
  std::size_t chunk_size = 1;
  bool left_trimmed = false;
  bool right_trimmed = false;
  bool stream_non_grounded_answer = false;
  bool stream_tool_actions = false;
  bool stream_processed_params = false;
  bool parse_tool_call_ids = false;
  bool multi_tool_citations = false;
  bool xelt_tool_calls = false;
  bool xelt_decode_xml_text = true;
  bool xelt_nested_xml = false;
  FilterMode initial_mode = FilterMode::PlainText;

  bool operator==(const FilterOptions&) const = default;

  // Builder operations. Each changes the options and returns them, so calls chain.
  FilterOptions& vrl3();
  FilterOptions& vrl4();
  FilterOptions& vrl5();
  FilterOptions& handle_rag();
  FilterOptions& handle_multi_hop();
  FilterOptions& handle_search_query();
  FilterOptions& no_tools();
  FilterOptions& remove_token(std::string_view token);
  FilterOptions& start_in_answer();
  FilterOptions& with_chunk_size(std::size_t size);
  FilterOptions& with_left_trimmed();
  FilterOptions& with_right_trimmed();
  FilterOptions& with_inclusive_stops(std::vector<std::string> stops);
  FilterOptions& with_exclusive_stops(std::vector<std::string> stops);
  FilterOptions& with_stream_tool_actions();
  FilterOptions& with_stream_processed_params();
  FilterOptions& with_stream_non_grounded_answer();
  FilterOptions& with_xelt_decode_xml_text(bool enabled);
  FilterOptions& with_xelt_nested_xml(bool enabled);
  FilterOptions& with_document_ids(std::vector<std::vector<std::string>> table);
};

} // namespace quenlo::parsing
