// Fuzzes the vision parser: any bytes in both modes, checked against a literal line-by-line
// reading that copies every buffer (slow but obviously right), and against the invariants of
// the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/vision.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace {

using namespace quenlo::parsing;
using quenlo::text::trim;
using quenlo::text::trim_start;

// Prints the reason to standard error and aborts, so the fuzzer records the current input as a
// crash.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "vision_fuzz: %s\n", what);
  std::abort();
}

// Splits the block at '\n', dropping one '\r' per line; a final unterminated line is kept only
// when non-empty. A line whose text before its first colon, after leading blanks, is one of the
// five keys starts a field valued by the rest with leading blanks removed. Other lines join the
// open field as "\n" plus the untrimmed line, and lines before any key are dropped. A repeated key
// overwrites, so the last one wins. For example, "type: a\n  more\nbbox:1" gives type "a\n  more"
// and bbox "1".
std::map<std::string, std::string> reference_fields(const std::string& block) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : block) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::map<std::string, std::string> fields;
  std::optional<std::pair<std::string, std::string>> current;
  for (const auto& l : lines) {
    std::string_view stripped = trim_start(l);
    std::size_t colon = stripped.find(':');
    std::string key = colon == std::string_view::npos ? "" : std::string(stripped.substr(0, colon));
    if (key == "type" || key == "bbox" || key == "description" || key == "title" || key == "html") {
      if (current) fields[current->first] = current->second;
      current.emplace(key, std::string(trim_start(stripped.substr(colon + 1))));
    } else if (current) {
      current->second += "\n" + l;
    }
  }
  if (current) fields[current->first] = current->second;
  return fields;
}

// Accepts an optional sign followed by at least one ASCII digit. For example, "-0002147483648"
// strips to "2147483648" (10 digits), and after negation it fits as INT32_MIN. A lone "+" or ""
// gives nullopt.
std::optional<std::int32_t> reference_int(std::string s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // Strip leading zeros so the length test below decides the range.
  std::string digits = s.substr(i);
  while (digits.size() > 1 && digits[0] == '0')
    digits.erase(0, 1);
  // At most 10 digits keeps std::stoll far from overflow; the range test below then rejects values
  // such as 9999999999.
  if (digits.size() > 10) return std::nullopt;
  long long v = std::stoll(digits);
  if (s[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Cuts the input into pieces that each keep their '\n'. A piece whose trimmed text is
// "[visual_element]" opens an element when none is open; "[/visual_element]" closes one. Inside an
// element every other piece, a second opening marker included, is plain content. Outside one, a
// closing marker is plain text.
VisionResult reference_parse(const std::string& input, bool truncated) {
  VisionResult result;
  std::vector<VisionSegment> segments;
  std::string text_buffer;
  std::optional<std::string> element_buffer;
  std::size_t element_offset = 0, offset = 0;

  auto build = [&](const std::string& block, bool is_truncated,
                   VisionElement& element) -> std::optional<VisionParseError> {
    auto fields = reference_fields(block);
    auto get = [&](const char* k) -> std::optional<std::string> {
      auto it = fields.find(k);
      if (it == fields.end()) return std::nullopt;
      return std::string(trim(it->second));
    };
    element.type = get("type").value_or("");
    element.description = get("description");
    element.title = get("title");
    element.html = get("html");
    element.truncated = is_truncated;
    // The value gets a trailing comma so that the last part is flushed too. Empty parts are
    // dropped, so "1,,2,3,4" still yields four numbers.
    if (auto raw = get("bbox")) {
      std::vector<std::int32_t> numbers;
      bool ok = true;
      std::string part;
      std::vector<std::string> parts;
      for (char c : *raw + ",") {
        if (c == ',') {
          std::string t(trim(part));
          if (!t.empty()) parts.push_back(t);
          part.clear();
        } else {
          part.push_back(c);
        }
      }
      if (parts.size() != 4) ok = false;
      for (const auto& p : parts) {
        // After the first failure no further part is parsed; the box is then rejected as a whole.
        auto n = ok ? reference_int(p) : std::nullopt;
        if (!n)
          ok = false;
        else
          numbers.push_back(*n);
      }
      if (ok) {
        element.bbox = BoundingBox{numbers[0], numbers[1], numbers[2], numbers[3]};
      } else if (!is_truncated) {
        VisionParseError e;
        e.kind = VisionParseError::Kind::InvalidBbox;
        e.value = *raw;
        return e;
      }
    }
    return std::nullopt;
  };

  std::vector<std::string> pieces;
  std::string piece;
  for (char c : input) {
    piece.push_back(c);
    if (c == '\n') {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  for (const auto& p : pieces) {
    std::string key(trim(p));
    if (key == "[/visual_element]" && element_buffer) {
      VisionElement element;
      if (auto e = build(*element_buffer, false, element)) {
        result.error = e;
        return result;
      }
      element_buffer.reset();
      VisionSegment s;
      s.kind = VisionSegment::Kind::Element;
      s.element = element;
      segments.push_back(s);
    } else if (element_buffer) {
      *element_buffer += p;
    } else if (key == "[visual_element]") {
      // Text segments are shaped by the library's own push_text_segment, so the comparison covers
      // only the line splitting and element handling.
      push_text_segment(segments, text_buffer);
      text_buffer.clear();
      element_buffer = std::string();
      element_offset = offset;
    } else {
      text_buffer += p;
    }
    // offset is the byte count before each piece. element_offset is therefore the first byte of
    // the marker line.
    offset += p.size();
  }
  if (element_buffer) {
    if (!truncated) {
      VisionParseError e;
      e.kind = VisionParseError::Kind::UnclosedElement;
      e.offset = element_offset;
      result.error = e;
      return result;
    }
    VisionElement element;
    // The error is not checked here, because build never returns one when is_truncated is true.
    build(*element_buffer, true, element);
    VisionSegment s;
    s.kind = VisionSegment::Kind::Element;
    s.element = element;
    segments.push_back(s);
  }
  push_text_segment(segments, text_buffer);
  result.generation = VisionGeneration{segments};
  return result;
}

// Errors compare by their rendered text, so both the kind and the offset or value must agree.
bool same(const VisionResult& a, const VisionResult& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return *a.generation == *b.generation;
  return a.error->to_string() == b.error->to_string();
}

// An unclosed-element error may appear only in normal mode, at a line start inside the input.
// Every text segment must be non-empty and have no CR or LF at either end. A truncated element may
// appear only as the last segment of a truncated parse.
void check_invariants(const VisionResult& r, std::string_view input, bool truncated) {
  if (!r.ok()) {
    if (r.error->kind == VisionParseError::Kind::UnclosedElement) {
      if (truncated) fault("truncated mode reported an unclosed element");
      std::size_t off = r.error->offset;
      if (off >= input.size() || (off > 0 && input[off - 1] != '\n'))
        fault("unclosed-element offset is not the start of a line");
    }
    return;
  }
  const auto& segments = r.generation->segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.kind == VisionSegment::Kind::Text) {
      if (s.text.empty()) fault("empty text segment");
      for (char c : {s.text.front(), s.text.back()})
        if (c == '\r' || c == '\n') fault("text segment with a line break at an end");
    } else if (s.element.truncated && (!truncated || i + 1 != segments.size())) {
      fault("truncated element that is not the last segment of a truncated parse");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  VisionResult normal = parse_vision_generation(input);
  VisionResult truncated = parse_truncated_vision_generation(input);
  check_invariants(normal, input, false);
  check_invariants(truncated, input, true);
  if (!same(normal, reference_parse(input, false))) fault("normal mode differs from the reference");
  if (!same(truncated, reference_parse(input, true)))
    fault("truncated mode differs from the reference");
  // When the normal parse succeeds, no element is left open, so truncated mode must give the same
  // result.
  if (normal.ok() && !same(normal, truncated)) fault("a complete parse differs between the modes");
  // JSON is serialized only for valid UTF-8 input, and only to exercise it for crashes; the text
  // is discarded.
  if (quenlo::text::is_valid_utf8(input)) {
    if (normal.ok()) (void)to_json(*normal.generation).dump();
    if (truncated.ok()) (void)to_json(*truncated.generation).dump();
  }
  return 0;
}
