// Citation tags in answer and reasoning text.
//
// Two markups: the legacy "<co: 1,2>text</co: 1,2>" (one source, tool call 0, indices from the
// close tag) and the multi-tool "<co>text</co: 0:[1,2],1:[0]>". A piece of text becomes one event:
// the visible text with the tags removed and one citation per completed tag pair, positioned in
// Unicode scalar values from the start of the section. A partial open tag holds the whole piece
// back; an open citation streams its text as it arrives (the open tag and everything after it stay
// pending) until the close tag completes it. The searches run through `IncrementalFind`, so a
// citation that stays open for a long stretch costs only its new bytes per token.
#include <algorithm>
#include <cstdint>

#include "parsing/filter.h"
#include "text/log.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace quenlo::parsing {

namespace {

using Kind = PartialMatchResult::Kind;

// An unsigned 64-bit decimal: an optional "+", then ASCII digits only, no overflow.
std::optional<std::size_t> parse_index(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<std::size_t>(value);
}

// Source lists are a few bytes long: plain loops beat calls into the library's searches.
template <class F> void split_each(std::string_view s, char sep, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      f(s.substr(start, i - start));
      start = i + 1;
    }
  }
  f(s.substr(start));
}

} // namespace

std::vector<std::size_t> convert_string_to_int_list(std::string_view s) {
  std::vector<std::size_t> out;
  split_each(s, ',', [&](std::string_view piece) {
    if (auto n = parse_index(piece)) out.push_back(*n);
  });
  return out;
}

std::vector<Source> parse_multi_tool_source_list(std::string_view list) {
  std::vector<Source> sources;
  list = text::trim(list);
  // Every piece before the last "]" is a group; the text after it is ignored.
  const std::size_t last = list.rfind(']');
  if (last == std::string_view::npos) return sources;
  std::size_t start = 0;
  while (start <= last) {
    const std::size_t close = list.find(']', start);
    std::string_view group = list.substr(start, close - start);
    start = close + 1;
    while (!group.empty() && group.front() == ',')
      group.remove_prefix(1);
    std::size_t colon = 0;
    std::size_t colons = 0;
    std::size_t commas = 0; // an upper bound on the separators between result indices
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i] == ':') {
        if (colons++ == 0) colon = i;
      } else if (group[i] == ',') {
        ++commas;
      }
    }
    if (colons != 1) {
      text::log::warn(CITATIONS_LOG_TARGET, [&] {
        return "Invalid citation, not 2 elements after split on ':': len=" +
               std::to_string(colons + 1);
      });
      continue;
    }
    std::string_view parts[2] = {group.substr(0, colon), group.substr(colon + 1)};
    auto tool = parse_index(text::trim(parts[0]));
    if (!tool) {
      text::log::warn(CITATIONS_LOG_TARGET,
                      [] { return std::string("Invalid citation tool index"); });
      continue;
    }
    Source source;
    source.tool_call_index = *tool;
    std::string_view results = parts[1];
    while (!results.empty() && results.front() == '[')
      results.remove_prefix(1);
    source.tool_result_indices.reserve(1 + commas);
    split_each(results, ',', [&](std::string_view piece) {
      if (auto n = parse_index(text::trim(piece))) {
        source.tool_result_indices.push_back(*n);
      } else {
        text::log::warn(CITATIONS_LOG_TARGET,
                        [] { return std::string("Invalid citation result index"); });
      }
    });
    sources.push_back(std::move(source));
  }
  return sources;
}

CitationTag FilterImpl::find_tag(std::string_view text, std::uint64_t base, std::string_view marker,
                                 bool multi_tool, IncrementalFind& marker_find,
                                 IncrementalFind& gt_find) {
  CitationTag tag;
  PartialMatchResult m = marker_find.find(text, base, marker);
  if (m.kind == Kind::NoMatch) return tag;
  tag.start = m.position;
  if (m.kind == Kind::PartialMatch) return tag;
  const std::size_t d = m.position;
  PartialMatchResult gt = gt_find.find(text.substr(d + 1), base + d + 1, ">");
  if (gt.kind != Kind::FullMatch) return tag;
  const std::size_t g = d + 1 + gt.position;
  tag.end = g;
  const std::size_t list_start = std::min(d + marker.size(), g);
  std::string_view list = text.substr(list_start, g - list_start);
  if (multi_tool) {
    tag.sources = parse_multi_tool_source_list(list);
  } else {
    std::vector<std::size_t> indices = convert_string_to_int_list(list);
    if (!indices.empty()) tag.sources.push_back(Source{0, std::move(indices), {}});
  }
  return tag;
}

CitationTag FilterImpl::find_an_element(std::string_view text, std::string_view marker,
                                        bool multi_tool) {
  IncrementalFind marker_find;
  IncrementalFind gt_find;
  return find_tag(text, 0, marker, multi_tool, marker_find, gt_find);
}

void FilterImpl::fill_document_ids(std::vector<Source>& sources) const {
  if (settings_.document_ids.empty()) return;
  for (auto& source : sources) {
    if (source.tool_call_index >= settings_.document_ids.size()) continue;
    const auto& row = settings_.document_ids[source.tool_call_index];
    source.document_ids.clear();
    for (std::size_t index : source.tool_result_indices)
      source.document_ids.push_back(index < row.size() ? row[index] : std::string());
  }
}

// One level per citation, written as a loop: each completed citation continues with the text after
// its close tag, and what that rest yields is appended to what came before. Returns whether there
// is an output; `out` must be empty on entry.
bool FilterImpl::parse_citations_into(std::string_view text, FilterMode text_mode,
                                      std::size_t& consumed, FilterOutput& out) {
  consumed = 0;
  bool have_output = false;
  auto append_plain = [&](std::string_view plain) {
    out.text.append(plain);
    citations_.emitted_chars += text::count_scalars(plain);
    citations_.emitted_bytes += plain.size();
    consumed += plain.size();
    have_output = true;
  };
  std::uint64_t base = text_base_;
  std::string_view rest = text;
  while (true) {
    // Most pieces hold no tag at all. (After a citation the open tag's search answers that.)
    if (rest.size() == text.size() && rest.find('<') == std::string_view::npos) {
      append_plain(rest);
      return true;
    }

    if (out.text.capacity() < text.size()) out.text.reserve(text.size()); // output never exceeds it

    // The open tag.
    std::optional<std::size_t> open_start;
    std::optional<std::size_t> open_end;
    if (settings_.multi_tool_citations) {
      PartialMatchResult m = citations_.find_open.find(rest, base, "<co>");
      if (m.kind != Kind::NoMatch) open_start = m.position;
      if (m.kind == Kind::FullMatch) open_end = m.position + 3;
    } else {
      CitationTag open =
          find_tag(rest, base, "<co: ", false, citations_.find_open, citations_.find_open_gt);
      open_start = open.start;
      open_end = open.end;
    }
    if (!open_start) {
      // A close tag without an open tag is plain text.
      append_plain(rest);
      return true;
    }
    if (!open_end) return have_output; // the open tag is still forming: everything waits

    CitationTag close = find_tag(rest, base, "</co: ", settings_.multi_tool_citations,
                                 citations_.find_close, citations_.find_close_gt);
    const std::size_t o = *open_start;
    const std::size_t e = *open_end;
    if (close.end) {
      const std::size_t c = *close.start;
      const std::size_t g = *close.end;
      if (e > c) {
        if (citations_.misordered_close_logged == base + c) return have_output;
        citations_.misordered_close_logged = base + c;
        text::log::warn(CITATIONS_LOG_TARGET, [&] {
          return "Invalid citation: text=" + std::string(rest) +
                 ", start_first_id=" + std::to_string(o) + ", start_last_id=" + std::to_string(c);
        });
        return have_output;
      }
      // Complete the citation.
      std::string_view prefix = rest.substr(0, o);
      std::string_view cited = rest.substr(e + 1, c - (e + 1));
      FilterCitation& citation = out.citations.emplace_back();
      citation.start_index = citations_.emitted_chars + text::count_scalars(prefix);
      citation.end_index = citation.start_index + text::count_scalars(cited);
      citations_.emitted_chars = citation.end_index;
      citations_.emitted_bytes += prefix.size() + cited.size();
      if (citations_.stream_offset) {
        const std::size_t k = *citations_.stream_offset;
        if (k < c) out.text.append(rest.substr(k, c - k));
      } else {
        out.text.append(prefix);
        out.text.append(cited);
      }
      citations_.stream_offset.reset();
      citation.text.assign(cited);
      citation.sources = std::move(close.sources);
      fill_document_ids(citation.sources);
      citation.is_thinking = text_mode == FilterMode::Reasoning;
      have_output = true;
      consumed += g + 1;
      rest.remove_prefix(g + 1);
      base += g + 1;
      continue;
    }

    // The citation is open and its close tag has not arrived.
    if (settings_.stream_non_grounded_answer) return have_output;
    const std::size_t c = close.start.value_or(rest.size());
    std::string_view prefix = rest.substr(0, o);
    citations_.emitted_chars += text::count_scalars(prefix);
    citations_.emitted_bytes += prefix.size();
    const std::size_t f = citations_.stream_offset.value_or(e + 1);
    const std::size_t before = out.text.size();
    out.text.append(prefix);
    std::size_t streamed_end = f;
    if (f < c) {
      out.text.append(rest.substr(f, c - f));
      streamed_end = c;
    }
    citations_.stream_offset = streamed_end - o;
    consumed += o;
    return have_output || out.text.size() > before;
  }
}

} // namespace quenlo::parsing
