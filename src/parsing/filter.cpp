// The filter's write path, its mode handlers for visible text, the flush, the whole-output
// operations and the aggregation of events into results.
#include "parsing/filter.h"

#include <algorithm>
#include <cstring>

#include "text/log.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace quenlo::parsing {

namespace {

using Kind = PartialMatchResult::Kind;

// Longest k < pattern length such that `text` ends with the first k bytes of `pattern`. With
// `at_char_start`, only lengths at which the pattern's next byte starts a character count.
std::size_t prefix_suffix_length(std::string_view text, std::string_view pattern,
                                 bool at_char_start) {
  if (pattern.empty()) return 0;
  std::size_t k = std::min(pattern.size() - 1, text.size());
  for (; k >= 1; --k) {
    const std::size_t at = text.size() - k;
    if (text[at] != pattern[0]) continue; // cheap reject before comparing the whole prefix
    if (at_char_start && text::is_continuation_byte(static_cast<unsigned char>(pattern[k])))
      continue;
    if (text.substr(at) == pattern.substr(0, k)) return k;
  }
  return 0;
}

std::string invalid_utf8_message(std::string_view bytes) {
  std::string msg = "emitting invalid utf8: [";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  msg += "]";
  return msg;
}

} // namespace

// ---- find_partial ------------------------------------------------------------------------------

PartialMatchResult find_partial(std::string_view text, const std::vector<std::string>& patterns) {
  PartialMatchResult full;
  std::optional<std::size_t> partial;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string_view pattern = patterns[i];
    std::size_t pos = text.find(pattern);
    if (pos != std::string_view::npos) {
      if (full.kind != Kind::FullMatch || pos < full.position) full = {Kind::FullMatch, pos, i};
      continue;
    }
    std::size_t k = prefix_suffix_length(text, pattern, true);
    if (k > 0) partial = std::min(partial.value_or(text.size()), text.size() - k);
  }
  if (full.kind == Kind::FullMatch) return full;
  if (partial) return {Kind::PartialMatch, *partial, 0};
  return {};
}

PartialMatchResult IncrementalFind::find(std::string_view text, std::uint64_t base,
                                         std::string_view pattern) {
  const std::uint64_t end = base + text.size();
  // The cache holds only while this text extends the one it was built for.
  if (!valid_ || base < from_ || end < end_) {
    valid_ = true;
    from_ = base;
    scanned_ = base;
    found_.reset();
  }
  end_ = end;
  if (found_) {
    if (*found_ >= base) return {Kind::FullMatch, static_cast<std::size_t>(*found_ - base), 0};
    found_.reset();
    from_ = base;
    scanned_ = base;
  }
  if (scanned_ < base) scanned_ = base;
  const auto from = static_cast<std::size_t>(scanned_ - base);
  std::size_t pos = text.find(pattern, from);
  if (pos != std::string_view::npos) {
    found_ = base + pos;
    return {Kind::FullMatch, pos, 0};
  }
  // No occurrence yet. Positions that cannot begin one, whatever follows, are never looked at
  // again; the reported partial obeys the character-boundary rule.
  std::string_view unscanned = text.substr(from);
  std::size_t any = prefix_suffix_length(unscanned, pattern, false);
  scanned_ = end - any;
  if (any == 0) return {};
  // The longest prefix usually starts a character already; only then is a second look needed.
  std::size_t k = text::is_continuation_byte(static_cast<unsigned char>(pattern[any]))
                      ? prefix_suffix_length(unscanned, pattern, true)
                      : any;
  if (k > 0) return {Kind::PartialMatch, text.size() - k, 0};
  return {};
}

// ---- creation ----------------------------------------------------------------------------------

FilterImpl new_filter(FilterOptions options) {
  return FilterImpl(std::move(options));
}

namespace {

FilterSettings settings_of(FilterOptions& options) {
  FilterSettings settings;
  settings.chunk_size = options.chunk_size;
  settings.stream_non_grounded_answer = options.stream_non_grounded_answer;
  settings.stream_tool_actions = options.stream_tool_actions;
  settings.stream_processed_params = options.stream_processed_params;
  settings.parse_tool_call_ids = options.parse_tool_call_ids;
  settings.multi_tool_citations = options.multi_tool_citations;
  settings.xelt_tool_calls = options.xelt_tool_calls;
  settings.xelt_decode_xml_text = options.xelt_decode_xml_text;
  settings.xelt_nested_xml = options.xelt_nested_xml;
  settings.reasoning_end_token = std::move(options.reasoning_end_token);
  settings.document_ids = std::move(options.document_ids);
  return settings;
}

} // namespace

FilterImpl::FilterImpl(FilterOptions options)
    : settings_(settings_of(options)), mode_(options.initial_mode),
      left_trim_pending_(options.left_trimmed), right_trimmed_(options.right_trimmed) {
  // The options are this filter's own copy: their keys move into the index.
  SpecialTokenMap special_tokens = std::move(options.special_tokens);
  for (auto& stop : options.inclusive_stops)
    special_tokens.insert(std::move(stop), FilterMode::InclusiveStop);
  for (auto& stop : options.exclusive_stops)
    special_tokens.insert(std::move(stop), FilterMode::ExclusiveStop);
  build_key_index(std::move(special_tokens));
}

// Keys are grouped by first byte for the scan. When two keys match at the same position the longer
// one wins, and the map iterates in the same order, so every search agrees on ties. An empty key
// never matches: it would stop or switch the filter at an arbitrary point.
void FilterImpl::build_key_index(SpecialTokenMap special_tokens) {
  special_tokens.sort_longest_first();
  key_starts_.fill(false);
  keys_.clear();
  for (auto& [key, key_mode] : special_tokens.take_entries()) {
    if (key.empty()) continue;
    key_starts_[static_cast<unsigned char>(key[0])] = true;
    keys_.push_back({std::move(key), key_mode});
  }
  std::stable_sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
    return static_cast<unsigned char>(a.text[0]) < static_cast<unsigned char>(b.text[0]);
  });
  key_bucket_.fill(0);
  for (const auto& key : keys_)
    ++key_bucket_[static_cast<unsigned char>(key.text[0]) + 1];
  for (std::size_t b = 1; b < key_bucket_.size(); ++b)
    key_bucket_[b] += key_bucket_[b - 1];
  key_seconds_.fill(0);
  any_second_byte_ = false;
  max_key_length_ = 0;
  for (const auto& key : keys_) {
    max_key_length_ = std::max(max_key_length_, key.text.size());
    if (key.text.size() < 2) {
      any_second_byte_ = true;
      continue;
    }
    const auto second = static_cast<unsigned char>(key.text[1]);
    key_seconds_[second >> 6] |= std::uint64_t{1} << (second & 63);
  }
  single_start_byte_ = -1;
  int starts = 0;
  for (int b = 0; b < 256; ++b) {
    if (key_starts_[b]) {
      ++starts;
      single_start_byte_ = b;
    }
  }
  if (starts != 1) single_start_byte_ = -1;
  key_scan_from_ = 0;
}

// ---- pending text ------------------------------------------------------------------------------

// Pending text is kept valid UTF-8, except for a character cut at the end of the last token,
// which waits for its remaining bytes. Invalid sequences become U+FFFD as they arrive, so every
// later search and every position works on the decoded text.
//
// When nothing is pending and the new text is valid, the write works on the caller's text in place
// (`borrowed_`) and `settle_pending` copies only what is left at its end: a whole output or a
// token that its handlers consume is never copied.
void FilterImpl::append_pending(std::string_view text) {
  if (pending_tail_ == 0) {
    std::size_t valid = text::valid_prefix_length(text);
    if (valid == text.size()) {
      if (pending_.empty()) {
        borrowed_ = text;
        is_borrowed_ = true;
      } else {
        pending_.append(text);
      }
      return;
    }
  }
  std::string joined = pending_.substr(pending_.size() - pending_tail_);
  joined.append(text);
  pending_.resize(pending_.size() - pending_tail_);
  key_scan_from_ = std::min(key_scan_from_, pending_.size());
  std::size_t keep = text::incomplete_tail_length(joined);
  std::string_view complete = std::string_view(joined).substr(0, joined.size() - keep);
  if (text::is_valid_utf8(complete)) {
    pending_.append(complete);
  } else {
    text::log::warn(FILTER_LOG_TARGET, [&] { return invalid_utf8_message(complete); });
    text::append_lossy(pending_, complete);
  }
  pending_.append(joined, joined.size() - keep, keep);
  pending_tail_ = keep;
}

void FilterImpl::settle_pending() {
  if (!is_borrowed_) return;
  pending_.assign(borrowed_);
  borrowed_ = {};
  is_borrowed_ = false;
}

void FilterImpl::consume_pending(std::size_t n) {
  const std::string_view text = pend();
  n = std::min(n, text.size());
  if (is_borrowed_) {
    borrowed_.remove_prefix(n);
  } else if (n == pending_.size()) {
    pending_.clear();
  } else {
    pending_.erase(0, n);
  }
  pending_origin_ += n;
  key_scan_from_ -= std::min(key_scan_from_, n);
  pending_tail_ = std::min(pending_tail_, text.size() - n);
}

void FilterImpl::clear_pending() {
  consume_pending(pend().size());
}

// Scans for the earliest key from `key_scan_from_`. Positions before it were shown, by earlier
// scans, to start neither a key nor a proper prefix of one, so they never need another look.
FilterImpl::KeyMatch FilterImpl::find_key() {
  KeyMatch match;
  const std::string_view text = pend();
  const char* data = text.data();
  const std::size_t n = text.size();
  std::optional<std::size_t> first_prefix;
  std::size_t p = key_scan_from_;
  const bool in_answer = mode_ == FilterMode::Answer || mode_ == FilterMode::GroundedAnswer;
  while (true) {
    p = next_key_candidate(text, p);
    if (p >= n) break;
    const auto b = static_cast<unsigned char>(data[p]);
    for (std::uint32_t i = key_bucket_[b]; i < key_bucket_[b + 1]; ++i) {
      const Key& key = keys_[i];
      const std::size_t len = key.text.size();
      if (p + len <= n) {
        if ((len < 2 || data[p + 1] == key.text[1]) &&
            std::memcmp(data + p, key.text.data(), len) == 0) {
          // Inside an answer, "Answer:" is text of that answer, not a switch; keys after it
          // still count.
          if (key.mode == FilterMode::Answer && in_answer) continue;
          match.full = true;
          match.start = p;
          match.key = &key;
          return match;
        }
      } else if (std::memcmp(data + p, key.text.data(), n - p) == 0) {
        if (!first_prefix) first_prefix = p;
        if (!match.partial &&
            !text::is_continuation_byte(static_cast<unsigned char>(key.text[n - p]))) {
          match.partial = true;
          match.start = p;
        }
      }
    }
    ++p;
  }
  key_scan_from_ = first_prefix.value_or(n);
  return match;
}

std::size_t FilterImpl::next_key_candidate(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  const char* data = text.data();
  while (from < n) {
    if (single_start_byte_ >= 0) {
      const void* hit = std::memchr(data + from, single_start_byte_, n - from);
      if (hit == nullptr) return n;
      from = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    } else {
      while (from < n && !key_starts_[static_cast<unsigned char>(data[from])])
        ++from;
      if (from == n) return n;
    }
    if (any_second_byte_ || from + 1 == n) return from;
    const auto second = static_cast<unsigned char>(data[from + 1]);
    if ((key_seconds_[second >> 6] >> (second & 63)) & 1) return from;
    ++from;
  }
  return n;
}

const FilterImpl::Key* FilterImpl::complete_key_at(std::string_view text, std::size_t p) const {
  const auto b = static_cast<unsigned char>(text[p]);
  for (std::uint32_t i = key_bucket_[b]; i < key_bucket_[b + 1]; ++i) {
    const Key& key = keys_[i];
    const std::size_t len = key.text.size();
    if (p + len <= text.size() && (len < 2 || text[p + 1] == key.text[1]) &&
        std::memcmp(text.data() + p, key.text.data(), len) == 0)
      return &key;
  }
  return nullptr;
}

// ---- write path --------------------------------------------------------------------------------

std::vector<FilterOutput> FilterImpl::write_text(std::string_view text) {
  std::vector<FilterOutput> out;
  write_into(text, out);
  return out;
}

FilterAggregatedResult FilterImpl::write_decoded(std::string_view decoded_token) {
  events_.clear();
  write_into(decoded_token, events_);
  return aggregate_events(events_);
}

void FilterImpl::write_into(std::string_view text, std::vector<FilterOutput>& out,
                            std::size_t scan_from) {
  if (stopped_) return;
  append_pending(text);
  // The hint holds for `text` alone: only when the write works on it in place is it all that is
  // pending.
  if (is_borrowed_) key_scan_from_ = std::max(key_scan_from_, std::min(scan_from, text.size()));
  write_pending(out);
  settle_pending();
}

void FilterImpl::write_pending(std::vector<FilterOutput>& out) {
  bool reasoning_end_seen = false;
  if (act_on_keys(out, false, reasoning_end_seen) != KeysOutcome::Done) return;

  // Chunk step.
  if (pend().empty()) return;
  ++chunk_counter_;
  if (settings_.chunk_size >= 2 && chunk_counter_ < settings_.chunk_size && !reasoning_end_seen)
    return;
  text_base_ = pending_origin_;
  std::size_t consumed = handle_token(mode_, pend(), false, out);
  consume_pending(consumed);
  chunk_counter_ = 0;
  if (reasoning_end_seen && !pend().empty()) release_after_reasoning_end(out);
}

FilterImpl::KeysOutcome FilterImpl::act_on_keys(std::vector<FilterOutput>& out, bool at_end,
                                                bool& reasoning_end_seen) {
  while (!pend().empty()) {
    KeyMatch match = find_key();
    // A key may be forming at the end: hold everything back until a later token decides. That
    // includes a complete key when a longer or earlier one may still form around it (a stop
    // sequence inside a special token), so the result never depends on where tokens were cut.
    // At the end of the stream nothing more can come: what was waiting is a complete key.
    if (match.partial && !reasoning_end_seen && !at_end) return KeysOutcome::Wait;
    if (!match.full) break;
    const FilterMode current = mode_;
    const FilterMode key_mode = match.key->mode;
    const std::size_t start = match.start;
    const std::size_t key_end = start + match.key->text.size();
    // The text before any key, stops included, ends its section: the current mode's handler gets
    // it as the last piece, so it is parsed, classified and trimmed as its section's text is.
    // Before an inclusive stop the section goes on with the stop's own text, so its trailing
    // blanks are not the section's end and stay.
    if (start > 0) {
      text_base_ = pending_origin_;
      keep_trailing_blanks_ = key_mode == FilterMode::InclusiveStop;
      handle_token(current, pend().substr(0, start), true, out);
      keep_trailing_blanks_ = false;
    }
    if (key_mode == FilterMode::InclusiveStop || key_mode == FilterMode::ExclusiveStop) {
      if (key_mode == FilterMode::InclusiveStop) emit_stop_text(current, match.key->text, out);
      clear_pending();
      stopped_ = true;
      return KeysOutcome::Stopped;
    }
    const FilterMode next =
        key_mode == FilterMode::NextSearchQuery ? FilterMode::SearchQuery : key_mode;
    enter_mode(key_mode);
    const bool is_reasoning_end =
        settings_.reasoning_end_token && *settings_.reasoning_end_token == match.key->text;
    consume_pending(key_end);
    mode_ = next;
    key_scan_from_ = 0;
    if (is_reasoning_end) reasoning_end_seen = true;
  }
  return KeysOutcome::Done;
}

// After the reasoning end token nothing waits: what is held back is released as it is. An open
// citation is the exception: its text has been streamed already and its bytes stay pending for
// the close tag, which the next writes still complete, so releasing them would show the text twice
// and lose the citation.
void FilterImpl::release_after_reasoning_end(std::vector<FilterOutput>& out) {
  const bool citation_text = mode_ == FilterMode::Reasoning || mode_ == FilterMode::GroundedAnswer;
  if (citation_text && citations_.stream_offset) return;
  std::string released = text::decode_lossy(pend());
  clear_pending();
  citations_.stream_offset.reset();
  citations_.emitted_chars += text::count_scalars(released);
  citations_.emitted_bytes += released.size();
  FilterOutput event;
  event.text = std::move(released);
  event.in_reasoning = mode_ == FilterMode::Reasoning;
  out.push_back(std::move(event));
}

// An inclusive stop's own text belongs to the section it ends, when that section is shown at all.
void FilterImpl::emit_stop_text(FilterMode section, std::string_view stop,
                                std::vector<FilterOutput>& out) {
  FilterOutput event;
  switch (section) {
  case FilterMode::PlainText:
  case FilterMode::GroundedAnswer:
    break;
  case FilterMode::Reasoning:
    if (!settings_.stream_tool_actions) return;
    event.in_reasoning = true;
    break;
  case FilterMode::Answer:
    if (!settings_.stream_non_grounded_answer) return;
    break;
  case FilterMode::SearchQuery:
    event.search_query = SearchQueryDelta{search_query_index_, std::string(stop)};
    search_query_open_ = true;
    out.push_back(std::move(event));
    return;
  default:
    return; // ignored text and tool markup show nothing
  }
  event.text.assign(stop);
  citations_.emitted_chars += text::count_scalars(stop);
  citations_.emitted_bytes += stop.size();
  out.push_back(std::move(event));
}

void FilterImpl::enter_mode(FilterMode key_mode) {
  switch (key_mode) {
  case FilterMode::Reasoning:
    citations_.stream_offset.reset();
    citations_.emitted_chars = 0;
    citations_.emitted_bytes = 0;
    left_trim_pending_ = true;
    right_trimmed_ = true;
    break;
  case FilterMode::GroundedAnswer:
    citations_.stream_offset.reset();
    citations_.emitted_chars = 0;
    citations_.emitted_bytes = 0;
    if (settings_.stream_non_grounded_answer) left_trim_pending_ = true;
    break;
  case FilterMode::Answer:
  case FilterMode::SearchQuery:
    left_trim_pending_ = true;
    break;
  case FilterMode::NextSearchQuery:
    if (search_query_open_) {
      ++search_query_index_;
      search_query_open_ = false;
    }
    left_trim_pending_ = true;
    break;
  default:
    break;
  }
}

// Stops the filter and hands whatever is still pending to the mode's handler as the last piece.
void FilterImpl::finish_stream(std::vector<FilterOutput>& out) {
  if (!stopped_ && !pending_.empty()) {
    // Keys that waited for a longer one to form are decided now.
    bool reasoning_end_seen = false;
    if (act_on_keys(out, true, reasoning_end_seen) == KeysOutcome::Stopped) return;
  }
  stopped_ = true;
  if (pending_.empty() || mode_ == FilterMode::InclusiveStop || mode_ == FilterMode::ExclusiveStop)
    return;
  std::string taken = std::move(pending_);
  const bool cut_character = pending_tail_ > 0;
  text_base_ = pending_origin_;
  pending_.clear();
  pending_origin_ += taken.size();
  pending_tail_ = 0;
  key_scan_from_ = 0;
  if (cut_character) {
    // The stream ended inside a character: it can never be completed.
    text::log::warn(FILTER_LOG_TARGET, [&] { return invalid_utf8_message(taken); });
    taken = text::decode_lossy(taken);
  }
  handle_token(mode_, taken, true, out);
}

FilterAggregatedResult FilterImpl::flush_partials() {
  events_.clear();
  finish_stream(events_);
  return aggregate_events(events_);
}

// ---- dispatcher and handlers -------------------------------------------------------------------

std::size_t FilterImpl::handle_token(FilterMode handler_mode, std::string_view text,
                                     bool final_piece, std::vector<FilterOutput>& out) {
  switch (handler_mode) {
  case FilterMode::PlainText:
    return process_text(text, final_piece, out);
  case FilterMode::Ignore:
    return 0;
  case FilterMode::ToolAction:
    return handle_tool_action(text, final_piece, out);
  case FilterMode::Reasoning:
  case FilterMode::GroundedAnswer:
    return process_citation_text(handler_mode, text, final_piece, out);
  case FilterMode::Answer:
    if (settings_.stream_non_grounded_answer) return process_text(text, final_piece, out);
    return text.size();
  case FilterMode::SearchQuery:
    return process_search_query(text, final_piece, out);
  case FilterMode::InclusiveStop:
  case FilterMode::ExclusiveStop:
    text::log::error(FILTER_LOG_TARGET,
                     [] { return std::string("in stop mode but we should have already stopped"); });
    return 0;
  case FilterMode::NextSearchQuery:
    return 0;
  }
  return 0;
}

// The UTF-8 guard and the trimming that every visible-text handler starts with. A character cut
// at the end of the text waits for its remaining bytes; right-trimmed whitespace stays pending
// until more text follows it; left-trimmed whitespace is dropped.
FilterImpl::Trimmed FilterImpl::guard_and_trim(std::string_view text, bool final_piece) {
  Trimmed result;
  std::size_t cut = final_piece ? 0 : text::incomplete_tail_length(text);
  if (cut > 0) {
    if (text.size() < 4) {
      result.hold = true;
      return result;
    }
    text.remove_suffix(cut);
  }
  if (right_trimmed_ && !keep_trailing_blanks_) {
    result.right = text::trailing_white_space(text);
    text.remove_suffix(result.right);
  }
  if (left_trim_pending_) {
    result.left = text::leading_white_space(text);
    text.remove_prefix(result.left);
    if (!text.empty()) left_trim_pending_ = false;
  }
  result.text = text;
  return result;
}

std::size_t FilterImpl::process_text(std::string_view text, bool final_piece,
                                     std::vector<FilterOutput>& out) {
  Trimmed t = guard_and_trim(text, final_piece);
  if (t.hold) return 0;
  if (!t.text.empty()) {
    FilterOutput event;
    event.text.assign(t.text);
    out.push_back(std::move(event));
  }
  return t.left + t.text.size();
}

std::size_t FilterImpl::process_search_query(std::string_view text, bool final_piece,
                                             std::vector<FilterOutput>& out) {
  Trimmed t = guard_and_trim(text, final_piece);
  if (t.hold) return 0;
  if (!t.text.empty()) {
    FilterOutput event;
    event.search_query = SearchQueryDelta{search_query_index_, std::string(t.text)};
    out.push_back(std::move(event));
    search_query_open_ = true;
  }
  return t.left + t.text.size();
}

std::size_t FilterImpl::process_citation_text(FilterMode text_mode, std::string_view text,
                                              bool final_piece, std::vector<FilterOutput>& out) {
  Trimmed t = guard_and_trim(text, final_piece);
  if (t.hold) return 0;
  text_base_ += t.left;
  std::size_t consumed = 0;
  FilterOutput& event = out.emplace_back();
  bool have = parse_citations_into(t.text, text_mode, consumed, event);
  if (have && event.text.empty() && event.citations.empty()) have = false;
  if (final_piece) {
    // The section ends: whatever is still unconsumed (an unfinished citation, a tag that never
    // completed) comes out verbatim, from where its streaming stopped, so nothing is lost.
    std::string_view rest = t.text.substr(std::min(consumed, t.text.size()));
    const std::size_t from = citations_.stream_offset.value_or(0);
    citations_.stream_offset.reset();
    if (from < rest.size() && !text::is_continuation_byte(static_cast<unsigned char>(rest[from]))) {
      if (!have) event = FilterOutput();
      event.text.append(rest.substr(from));
      have = true;
    }
  }
  if (have && text_mode == FilterMode::Reasoning && !settings_.stream_tool_actions) have = false;
  if (have) {
    event.in_reasoning = text_mode == FilterMode::Reasoning;
  } else {
    out.pop_back();
  }
  return t.left + consumed;
}

// ---- aggregation -------------------------------------------------------------------------------

// Merges events into one result. A call's fragments come together and calls nearly always arrive
// in index order, so the call to merge into is found at the back or is a new one past the largest
// index so far; only when calls come out of order is a map from index to position built, once.
// So merging is linear in the number of events, and the order is checked once at the end.
void ResultMerger::merge(FilterOutput&& event) {
  if (!event.text.empty()) {
    auto& target = event.in_reasoning ? result_.reasoning : result_.content;
    if (target) {
      target->append(event.text);
    } else {
      target = std::move(event.text);
    }
  }
  if (result_.citations.empty()) {
    result_.citations = std::move(event.citations);
  } else {
    for (auto& citation : event.citations)
      result_.citations.push_back(std::move(citation));
  }
  if (event.tool_call) {
    FilterToolCallDelta& delta = *event.tool_call;
    AccumulatedToolCall& call = call_for(delta.index);
    if (!delta.id.empty()) call.id = std::move(delta.id);
    if (!delta.name.empty()) call.name = std::move(delta.name);
    call.arguments.append(delta.arguments);
    if (delta.param) {
      if (!call.processed_params.empty() &&
          call.processed_params.back().name == delta.param->name) {
        call.processed_params.back().value_delta.append(delta.param->value_delta);
      } else {
        call.processed_params.push_back(std::move(*delta.param));
      }
    }
  }
  if (event.search_query) result_.search_queries.push_back(std::move(*event.search_query));
}

AccumulatedToolCall& ResultMerger::call_for(std::size_t index) {
  auto& calls = result_.tool_calls;
  if (!calls.empty() && calls.back().index == index) return calls.back();
  if (calls.empty() || index > max_index_) {
    max_index_ = index;
    if (positions_) positions_->emplace(index, calls.size());
    AccumulatedToolCall& call = calls.emplace_back();
    call.index = index;
    return call;
  }
  if (!positions_) {
    positions_ = std::make_unique<std::unordered_map<std::size_t, std::size_t>>();
    positions_->reserve(calls.size() + 1);
    for (std::size_t i = 0; i < calls.size(); ++i)
      positions_->emplace(calls[i].index, i);
  }
  auto [it, added] = positions_->emplace(index, calls.size());
  if (!added) return calls[it->second];
  AccumulatedToolCall& call = calls.emplace_back();
  call.index = index;
  return call;
}

void ResultMerger::finish() {
  // Sorting only when calls came out of order saves the sort's buffer on every tool-call token.
  const auto by_index = [](const AccumulatedToolCall& a, const AccumulatedToolCall& b) {
    return a.index < b.index;
  };
  auto& calls = result_.tool_calls;
  if (!std::is_sorted(calls.begin(), calls.end(), by_index))
    std::stable_sort(calls.begin(), calls.end(), by_index);
}

FilterAggregatedResult aggregate_events(std::vector<FilterOutput>& events) {
  FilterAggregatedResult result;
  ResultMerger merger(result);
  for (auto& event : events)
    merger.merge(std::move(event));
  merger.finish();
  return result;
}

FilterAggregatedResult aggregate(std::vector<FilterOutput>&& events) {
  return aggregate_events(events);
}

// ---- whole outputs -----------------------------------------------------------------------------

// Whole outputs merge each write's events into the result as they come, instead of keeping every
// event of the generation until the end.
void FilterImpl::merge_pending_events(ResultMerger& merger) {
  for (auto& event : events_)
    merger.merge(std::move(event));
  events_.clear();
}

FilterAggregatedResult FilterImpl::process_full(const std::vector<std::string>& tokens) {
  FilterAggregatedResult result;
  ResultMerger merger(result);
  events_.clear();
  for (const auto& token : tokens) {
    write_into(token, events_);
    merge_pending_events(merger);
  }
  finish_stream(events_);
  merge_pending_events(merger);
  merger.finish();
  return result;
}

// Cuts the text after every key so that each write ends with one, as a model's tokens would. One
// pass: the same candidate scan as the write path, the earliest complete key wins (the longer one
// on a tie). Each piece is written in place, and the write's own key scan starts where this scan
// leaves nothing for it to find: no position before the key starts a key, and only the last
// bytes of the piece can start a key's prefix that runs to its end.
FilterAggregatedResult FilterImpl::process_full_text(std::string_view text) {
  FilterAggregatedResult result;
  ResultMerger merger(result);
  events_.clear();
  std::size_t pos = 0;
  while (pos < text.size() && !stopped_) {
    std::size_t piece_end = text.size();
    std::size_t p = pos;
    while (true) {
      p = next_key_candidate(text, p);
      if (p >= text.size()) break;
      if (const Key* key = complete_key_at(text, p)) {
        piece_end = p + key->text.size();
        break;
      }
      ++p;
    }
    const std::size_t tail = piece_end + 1 > max_key_length_ ? piece_end + 1 - max_key_length_ : 0;
    const std::size_t scan_from = std::max(pos, std::min(p, tail)) - pos;
    write_into(text.substr(pos, piece_end - pos), events_, scan_from);
    merge_pending_events(merger);
    pos = piece_end;
  }
  finish_stream(events_);
  merge_pending_events(merger);
  merger.finish();
  return result;
}

std::vector<bool> FilterImpl::classify_content_chunks(const std::vector<std::string>& tokens) {
  std::vector<bool> flags;
  flags.reserve(tokens.size());
  for (const auto& token : tokens) {
    events_.clear();
    write_into(token, events_);
    flags.push_back(aggregate_events(events_).content.has_value());
  }
  return flags;
}

} // namespace quenlo::parsing
