// The streaming output filter.
//
// A caller feeds the model's output one decoded token at a time. The filter appends each token to
// its *pending* text: bytes it has received but not yet turned into events. It looks in the
// pending text for the keys of its special-token map (special tokens, plain-text markers and stop
// sequences), switches its mode when it meets one, and hands the text between keys to the handler
// of the mode that text belongs to. A handler returns the events it completed and how many leading
// bytes it consumed; the rest stays pending and is offered again, followed by the next token. So a
// key, a citation tag or tool markup split across tokens is never shown half-finished: it is held
// back until a later token decides it, and released verbatim when its section or the stream ends.
//
// Per-token cost. A write must cost time proportional to the new token plus the undecided tail,
// however much text stays pending (ignored text after an end token, an open citation that streams
// for pages). So the filter remembers what earlier writes already established instead of
// redoing it:
//  - the key scan resumes where no key can start any more (`key_scan_from_`);
//  - pending text is kept valid UTF-8 on entry, except for a character cut at the token boundary,
//    which waits for its last bytes;
//  - the citation parser's searches remember, by absolute stream position, how far they looked.
// Absolute positions count every byte that ever entered `pending`; `pending_origin_` is the
// absolute position of `pending[0]`, so a cached position stays meaningful while the bytes before
// it are consumed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsing/action_filter.h"
#include "parsing/options.h"
#include "parsing/types.h"
#include "parsing/xelt_nested_filter.h"

namespace quenlo::parsing {

inline constexpr std::string_view FILTER_LOG_TARGET = "tarvex_quenlo::parsing::filter";
inline constexpr std::string_view CITATIONS_LOG_TARGET = "tarvex_quenlo::parsing::citations_filter";

// Result of `find_partial`.
struct PartialMatchResult {
  enum class Kind : std::uint8_t { NoMatch, PartialMatch, FullMatch };
  Kind kind = Kind::NoMatch;
  std::size_t position = 0; // byte position of the full match or of the partial suffix
  std::size_t pattern = 0;  // index of the matched pattern (FullMatch only)
};

// The earliest full occurrence of any pattern (ties: the earlier pattern), else the earliest
// position from which the text ends with a proper prefix of a pattern (cut only where the
// pattern's next byte starts a character), else no match.
PartialMatchResult find_partial(std::string_view text, const std::vector<std::string>& patterns);

// Earliest occurrence of one fixed pattern in a text that grows at its end between calls. The
// cache remembers, in absolute positions, how far it has looked, so asking again after more text
// arrived only looks at the new bytes (plus the few that could begin a partial occurrence).
class IncrementalFind {
public:
  // `text` starts at absolute position `base`. Same result as `find_partial(text, pattern)`.
  PartialMatchResult find(std::string_view text, std::uint64_t base, std::string_view pattern);
  void reset() { valid_ = false; }

private:
  bool valid_ = false;
  std::uint64_t from_ = 0;    // start of the text the cache was built for
  std::uint64_t end_ = 0;     // end of that text
  std::uint64_t scanned_ = 0; // no full occurrence starts in [from_, scanned_)
  std::optional<std::uint64_t> found_;
};

// One position in a citation tag search: the marker and the ">" that closes it.
struct CitationTag {
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  std::vector<Source> sources;
};

// Free functions of the citation parser.
std::vector<std::size_t> convert_string_to_int_list(std::string_view s);
std::vector<Source> parse_multi_tool_source_list(std::string_view list);

// Merges events into one result: texts concatenated by kind, tool-call fragments merged by index.
FilterAggregatedResult aggregate(std::vector<FilterOutput>&& events);
// The same, moving the fields out of the events but leaving the list for reuse.
FilterAggregatedResult aggregate_events(std::vector<FilterOutput>& events);

// Builds one result from events merged in order (see `aggregate`).
class ResultMerger {
public:
  explicit ResultMerger(FilterAggregatedResult& result) : result_(result) {}
  void merge(FilterOutput&& event);
  // Puts the calls in index order.
  void finish();

private:
  AccumulatedToolCall& call_for(std::size_t index);

  FilterAggregatedResult& result_;
  std::size_t max_index_ = 0; // the largest call index so far
  // Position of each call by index, built only once calls arrive out of order (a write of one
  // token rarely needs it, so it costs nothing until then).
  std::unique_ptr<std::unordered_map<std::size_t, std::size_t>> positions_;
};

// The caller-facing interface of a streaming filter.
class Filter {
public:
  virtual ~Filter() = default;
  virtual FilterAggregatedResult write_decoded(std::string_view decoded_token) = 0;
  virtual FilterAggregatedResult flush_partials() = 0;
};

// What a filter takes from its options and never changes afterwards.
struct FilterSettings {
  std::size_t chunk_size = 1;
  bool stream_non_grounded_answer = false;
  bool stream_tool_actions = false;
  bool stream_processed_params = false;
  bool parse_tool_call_ids = false;
  bool multi_tool_citations = false;
  bool xelt_tool_calls = false;
  bool xelt_decode_xml_text = true;
  bool xelt_nested_xml = false;
  std::optional<std::string> reasoning_end_token;
  std::vector<std::vector<std::string>> document_ids;
};

// Where the flat format-5 parser stands. The numbers are the ones of the parser's documentation.
enum class XeltState : std::uint8_t {
  OutsideCall = 0,   // looking for a call
  BetweenParams = 1, // inside a call, between its parameters
  InParamBody = 2,   // inside a parameter's body
};

// State of the flat format-5 parser.
struct FilterXeltAction {
  std::string param_name;
  std::size_t tool_index = 0; // never reset: later blocks continue the count
  bool param_is_string = false;
  bool params_started = false; // raw mode: the arguments object has been opened
  XeltState state = XeltState::OutsideCall;
  // Searches kept across tokens while text waits.
  IncrementalFind call_open_find;
  IncrementalFind call_close_find;
  IncrementalFind param_open_find;
  IncrementalFind param_close_find;
};

// State of the citation parser within the current answer or reasoning section.
struct CitationState {
  std::size_t emitted_chars = 0; // visible characters emitted in the section
  std::size_t emitted_bytes = 0;
  // While a citation is open and streaming: how far past its open tag's start the text has been
  // emitted.
  std::optional<std::size_t> stream_offset;
  // Absolute position of the last close tag reported for standing before its open tag, so that a
  // tag that keeps the text waiting is reported once, not on every write.
  std::optional<std::uint64_t> misordered_close_logged;
  // Searches cached across writes.
  IncrementalFind find_open;
  IncrementalFind find_open_gt;
  IncrementalFind find_close;
  IncrementalFind find_close_gt;
};

class FilterImpl final : public Filter {
public:
  explicit FilterImpl(FilterOptions options = {});

  // The write path: the events that this token completed.
  std::vector<FilterOutput> write_text(std::string_view text);
  FilterAggregatedResult write_decoded(std::string_view decoded_token) override;
  FilterAggregatedResult flush_partials() override;
  bool is_reasoning() const { return mode_ == FilterMode::Reasoning; }

  // Whole outputs.
  FilterAggregatedResult process_full(const std::vector<std::string>& tokens);
  FilterAggregatedResult process_full_text(std::string_view text);
  std::vector<bool> classify_content_chunks(const std::vector<std::string>& tokens);

  // The dispatcher: routes `text` to the handler of `mode`, appends its events to `out` and
  // returns how many leading bytes of `text` were consumed.
  std::size_t handle_token(FilterMode mode, std::string_view text, bool final_piece,
                           std::vector<FilterOutput>& out);

  // One citation tag search (the marker and the ">" that closes it) over a whole text.
  CitationTag find_an_element(std::string_view text, std::string_view marker, bool multi_tool);

  // Read-only views of the state.
  const FilterSettings& settings() const { return settings_; }
  FilterMode current_mode() const { return mode_; }
  bool is_stopped() const { return stopped_; }
  std::string_view pending() const { return pend(); }
  std::size_t action_tool_index() const { return action_.tool_index; }

private:
  struct Key {
    std::string text;
    FilterMode mode;
  };
  struct KeyMatch {
    bool full = false;
    bool partial = false; // a key's proper prefix ends the text at or before the full match
    std::size_t start = 0;
    const Key* key = nullptr;
  };

  // `scan_from`: a position of `text` before which, as the caller has established, no key and no
  // key prefix that reaches the end of `text` starts (see `process_full_text`).
  void write_into(std::string_view text, std::vector<FilterOutput>& out, std::size_t scan_from = 0);
  void write_pending(std::vector<FilterOutput>& out);
  // The pending text: the caller's text while a write works on it in place, else `pending_`.
  std::string_view pend() const { return is_borrowed_ ? borrowed_ : std::string_view(pending_); }
  // Ends working in place: what is left of the caller's text becomes `pending_`.
  void settle_pending();
  enum class KeysOutcome : std::uint8_t { Done, Wait, Stopped };
  // Acts on the keys in the pending text, in order: the text before each goes to its section's
  // handler, then the key switches the mode or stops the filter. `Wait` when a key may still be
  // forming at the end (never when `at_end`, which decides such a key as it stands).
  KeysOutcome act_on_keys(std::vector<FilterOutput>& out, bool at_end, bool& reasoning_end_seen);
  void release_after_reasoning_end(std::vector<FilterOutput>& out);
  void append_pending(std::string_view text);
  void consume_pending(std::size_t n);
  void clear_pending();
  void build_key_index(SpecialTokenMap special_tokens);
  KeyMatch find_key();
  // Next position at or after `from` where a key or a key's prefix can start: its byte starts a
  // key and the byte after it, if any, can follow a key's first byte (text size when none).
  std::size_t next_key_candidate(std::string_view text, std::size_t from) const;
  // The key that occurs whole at `p` (longest first), or null.
  const Key* complete_key_at(std::string_view text, std::size_t p) const;
  void enter_mode(FilterMode key_mode);
  void emit_stop_text(FilterMode section, std::string_view stop, std::vector<FilterOutput>& out);
  void finish_stream(std::vector<FilterOutput>& out);
  void merge_pending_events(ResultMerger& merger);

  // Handlers of the visible-text modes.
  struct Trimmed {
    std::string_view text; // what remains after the UTF-8 guard and trimming
    std::size_t left = 0;  // bytes dropped at the front (consumed)
    std::size_t right = 0; // bytes held back at the end (not consumed)
    bool hold = false;     // the guard holds everything back
  };
  Trimmed guard_and_trim(std::string_view text, bool final_piece);
  std::size_t process_text(std::string_view text, bool final_piece, std::vector<FilterOutput>& out);
  std::size_t process_search_query(std::string_view text, bool final_piece,
                                   std::vector<FilterOutput>& out);
  std::size_t process_citation_text(FilterMode mode, std::string_view text, bool final_piece,
                                    std::vector<FilterOutput>& out);

  // Citation parsing of one piece of answer or reasoning text (citations_filter.cpp): appends
  // to `out` (empty on entry) and returns whether there is an output.
  bool parse_citations_into(std::string_view text, FilterMode mode, std::size_t& consumed,
                            FilterOutput& out);
  CitationTag find_tag(std::string_view text, std::uint64_t base, std::string_view marker,
                       bool multi_tool, IncrementalFind& marker_find, IncrementalFind& gt_find);
  void fill_document_ids(std::vector<Source>& sources) const;

  // Tool-call parsers (action_filter.cpp, param_filter.cpp, xelt_filter.cpp,
  // xelt_nested_filter.cpp). Each takes the pending tool-call text and returns how many leading
  // bytes it consumed, appending its events to `out`.
  // `final_piece`: the text is the last of its block (a key or the end of the stream follows).
  std::size_t handle_tool_action(std::string_view text, bool final_piece,
                                 std::vector<FilterOutput>& out);
  std::size_t parse_actions(std::string_view text, bool final_piece,
                            std::vector<FilterOutput>& out);
  std::size_t parse_xelt_actions(std::string_view text, std::vector<FilterOutput>& out);
  std::size_t parse_xelt_nested_actions(std::string_view text, std::vector<FilterOutput>& out);

  // Steps of the parsers: each handles the front of `text`, which starts at absolute stream
  // position `base`.
  ParseStep action_step(std::string_view text, std::uint64_t base, std::vector<FilterOutput>& out);
  ParseStep handle_before_tool(std::string_view text, std::uint64_t base, bool expect_id);
  ParseStep handle_quoted_string(std::string_view text, std::uint64_t base,
                                 std::vector<FilterOutput>& out);
  ParseStep handle_after_name(std::string_view text, std::uint64_t base,
                              std::vector<FilterOutput>& out);
  ParseStep handle_raw_params(std::string_view text, std::vector<FilterOutput>& out);
  ParseStep handle_param_value(std::string_view text, std::vector<FilterOutput>& out);
  ParseStep handle_param_value_beginning(std::string_view text, std::vector<FilterOutput>& out);
  ParseStep handle_param_value_basic_type(std::string_view text, std::vector<FilterOutput>& out);
  ParseStep handle_param_value_complex_type(std::string_view text, std::vector<FilterOutput>& out);
  ParseStep handle_param_value_end_type(std::string_view text);
  void send_param_name_chunk(std::string_view text, std::vector<FilterOutput>& out);
  std::size_t send_param_value_chunk(std::string_view text, std::vector<FilterOutput>& out);
  void send_raw_param_chunk_without_indentation(std::string_view text,
                                                std::vector<FilterOutput>& out);
  ParseStep xelt_step(std::string_view text, std::uint64_t base, std::vector<FilterOutput>& out);
  ParseStep handle_xelt_open_call(std::string_view text, std::uint64_t base,
                                  std::vector<FilterOutput>& out);
  ParseStep handle_xelt_open_param(std::string_view text, std::size_t p,
                                   std::vector<FilterOutput>& out);
  ParseStep handle_xelt_close_tool_call(std::size_t p, std::vector<FilterOutput>& out);
  ParseStep nested_step(std::string_view text, std::uint64_t base, std::vector<FilterOutput>& out);
  ParseStep handle_nested_open_call(std::string_view text, std::uint64_t base,
                                    std::vector<FilterOutput>& out);
  ParseStep handle_nested_between_values(std::string_view text, std::uint64_t base,
                                         std::vector<FilterOutput>& out);
  ParseStep handle_nested_open_value(std::string_view text, const ToolPattern::Match& match,
                                     std::vector<FilterOutput>& out);
  std::string begin_nested_entry(const std::optional<std::string>& name,
                                 std::vector<FilterOutput>& out);
  void emit_nested_stream_delta(std::string_view text, std::vector<FilterOutput>& out);
  // Streams the body of a leaf value (a flat parameter or a nested leaf) up to its close tag:
  // `body` is the text before the close tag, or all the text when the tag has not been seen,
  // `closed` whether it has. Sets `fragment` (empty when nothing is streamed) and returns how
  // many bytes of `body` were used; the rest (a tail that may begin an entity) stays pending.
  std::size_t stream_leaf_body(std::string_view body, bool closed, bool string,
                               std::string& fragment) const;

  const FilterSettings settings_;

  // Key index: keys grouped by first byte, longest first within a group.
  std::vector<Key> keys_;
  std::array<bool, 256> key_starts_{};
  std::array<std::uint32_t, 257>
      key_bucket_{};           // keys_ of first byte b: [key_bucket_[b], key_bucket_[b+1])
  int single_start_byte_ = -1; // the one first byte of all keys, for a memchr scan; -1 otherwise
  // Second bytes of all keys, as a bit set: most bytes that start a key ("<") far more often start
  // text that is no key ("<co>"), and one test of the next byte rejects them. Not used when a key
  // has a single byte.
  std::array<std::uint64_t, 4> key_seconds_{};
  bool any_second_byte_ = false;
  std::size_t max_key_length_ = 0;
  std::size_t key_scan_from_ = 0;

  // The write path.
  std::string pending_;
  std::string_view borrowed_; // the caller's text, during a write that works on it in place
  bool is_borrowed_ = false;
  FilterMode mode_ = FilterMode::PlainText;
  bool stopped_ = false;
  std::size_t chunk_counter_ = 0;
  bool left_trim_pending_ = false;
  bool right_trimmed_ = false;
  bool keep_trailing_blanks_ = false; // the text being handled is followed by an inclusive stop
  std::size_t search_query_index_ = 0;
  bool search_query_open_ = false;
  std::uint64_t pending_origin_ = 0; // absolute position of pending_[0]
  std::size_t pending_tail_ = 0;     // bytes of a character cut at the end of pending_
  std::uint64_t text_base_ = 0;      // absolute position of the text a handler is working on

  // The parsers.
  CitationState citations_;
  FilterAction action_;
  FilterXeltAction xelt_;
  FilterXeltNestedAction nested_;

  std::vector<FilterOutput> events_; // reused by write_decoded
};

// Options in, filter out: a new filter with the options applied.
FilterImpl new_filter(FilterOptions options);

} // namespace quenlo::parsing
