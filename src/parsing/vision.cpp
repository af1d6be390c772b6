// The vision generation parser.
//
// The input is read once, line by line. Outside an element, lines accumulate as text; the line
// "[visual_element]" (alone on its line apart from white space) opens an element and
// "[/visual_element]" closes it. Both the text run and the element body are contiguous ranges of
// the input, so they are kept as views, never copied line by line. The field lines of an open
// element are read as they arrive by a `FieldReader`, so the body is not scanned a second time
// when the element closes.
#include "parsing/vision.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "text/whitespace.h"

namespace quenlo::parsing {

namespace {

constexpr std::string_view OPEN_TAG = "[visual_element]";
constexpr std::string_view CLOSE_TAG = "[/visual_element]";

// The field keys, in the order of the slots of `FieldReader`.
constexpr std::array<std::string_view, 5> FIELD_KEYS = {"type", "bbox", "description", "title",
                                                        "html"};
enum FieldSlot : std::size_t { TYPE = 0, BBOX = 1, DESCRIPTION = 2, TITLE = 3, HTML = 4 };

int field_slot(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i)
    if (FIELD_KEYS[i] == key) return static_cast<int>(i);
  return -1;
}

// Reads the field lines of one element, one line (without its terminator) at a time. A line
// whose text before the first ":" (after leading white space) is a known key starts a field; any
// other line continues the current field's value, indentation kept; lines before the first
// field are ignored. A key given twice keeps its last value.
class FieldReader {
public:
  void line(std::string_view line) {
    std::string_view stripped = text::trim_start(line);
    std::size_t colon = stripped.find(':');
    int slot = colon == std::string_view::npos ? -1 : field_slot(stripped.substr(0, colon));
    if (slot >= 0) {
      store_current();
      current_ = slot;
      value_.assign(text::trim_start(stripped.substr(colon + 1)));
      return;
    }
    if (current_ < 0) return;
    value_.push_back('\n');
    value_.append(line);
  }

  // Stores the field still being read; call once, after the last line.
  std::array<std::optional<std::string>, FIELD_KEYS.size()>& finish() {
    store_current();
    return fields_;
  }

private:
  void store_current() {
    if (current_ < 0) return;
    fields_[static_cast<std::size_t>(current_)] = std::move(value_);
    value_.clear();
    current_ = -1;
  }

  std::array<std::optional<std::string>, FIELD_KEYS.size()> fields_;
  int current_ = -1;
  std::string value_;
};

// Removes the "\n" ending a piece of the input and a "\r" directly before it. A "\r" without a
// "\n" after it (the unterminated last line) is content.
std::string_view without_terminator(std::string_view piece) {
  if (piece.empty() || piece.back() != '\n') return piece;
  piece.remove_suffix(1);
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

std::optional<std::string> trimmed(std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.size() == value->size()) return std::move(*value);
  return std::string(t);
}

// Builds an element from its fields. An invalid box fails a closed element and is dropped from
// the truncated one.
std::optional<VisionParseError> build_element(FieldReader& reader, bool truncated,
                                              VisionElement& out) {
  auto& fields = reader.finish();
  out.type = trimmed(fields[TYPE]).value_or(std::string());
  out.description = trimmed(fields[DESCRIPTION]);
  out.title = trimmed(fields[TITLE]);
  out.html = trimmed(fields[HTML]);
  out.truncated = truncated;
  if (fields[BBOX]) {
    auto box = parse_bbox(*fields[BBOX]);
    if (auto* ok = std::get_if<BoundingBox>(&box)) {
      out.bbox = *ok;
    } else if (!truncated) {
      return std::get<VisionParseError>(std::move(box));
    }
  }
  return std::nullopt;
}

// A decimal signed 32-bit integer: an optional sign, then digits only.
std::optional<std::int32_t> parse_int32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^31 fit; anything beyond is rejected before it can overflow.
  constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > LIMIT) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

VisionSegment text_segment(std::string text) {
  VisionSegment segment;
  segment.kind = VisionSegment::Kind::Text;
  segment.text = std::move(text);
  return segment;
}

VisionSegment element_segment(VisionElement element) {
  VisionSegment segment;
  segment.kind = VisionSegment::Kind::Element;
  segment.element = std::move(element);
  return segment;
}

} // namespace

std::string VisionParseError::to_string() const {
  switch (kind) {
  case Kind::UnclosedElement:
    return "unclosed [visual_element] starting at byte offset " + std::to_string(offset);
  case Kind::InvalidBbox:
    return "invalid bbox value: " + value;
  }
  return {};
}

std::variant<BoundingBox, VisionParseError> parse_bbox(std::string_view value) {
  std::string_view v = text::trim(value);
  auto invalid = [&] {
    VisionParseError error;
    error.kind = VisionParseError::Kind::InvalidBbox;
    error.value = std::string(v);
    return error;
  };
  std::array<std::int32_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    std::size_t end = comma == std::string_view::npos ? v.size() : comma;
    std::string_view part = text::trim(v.substr(pos, end - pos));
    if (!part.empty()) {
      if (count == numbers.size()) return invalid();
      auto number = parse_int32(part);
      if (!number) return invalid();
      numbers[count++] = *number;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (count != numbers.size()) return invalid();
  return BoundingBox{numbers[0], numbers[1], numbers[2], numbers[3]};
}

void push_text_segment(std::vector<VisionSegment>& segments, std::string_view text) {
  auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && is_break(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_break(text.back()))
    text.remove_suffix(1);
  if (!text.empty()) segments.push_back(text_segment(std::string(text)));
}

VisionResult parse_vision_generation_inner(std::string_view text, bool truncated) {
  VisionResult result;
  std::vector<VisionSegment> segments;
  // The pending text run is input[text_start, pos): only untouched pieces join it.
  std::size_t text_start = 0;
  std::optional<FieldReader> element;
  std::size_t element_offset = 0;

  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    std::size_t end = nl == nullptr ? text.size() : static_cast<std::size_t>(nl - text.data()) + 1;
    std::string_view piece = text.substr(pos, end - pos);
    std::string_view key = text::trim(piece);
    if (element) {
      if (key == CLOSE_TAG) {
        VisionElement built;
        if (auto error = build_element(*element, false, built)) {
          result.error = std::move(error);
          return result;
        }
        segments.push_back(element_segment(std::move(built)));
        element.reset();
        text_start = end;
      } else {
        element->line(without_terminator(piece));
      }
    } else if (key == OPEN_TAG) {
      push_text_segment(segments, text.substr(text_start, pos - text_start));
      element.emplace();
      element_offset = pos;
    }
    pos = end;
  }

  if (element) {
    if (!truncated) {
      VisionParseError error;
      error.kind = VisionParseError::Kind::UnclosedElement;
      error.offset = element_offset;
      result.error = std::move(error);
      return result;
    }
    VisionElement built;
    build_element(*element, true, built);
    segments.push_back(element_segment(std::move(built)));
  } else {
    push_text_segment(segments, text.substr(text_start));
  }
  result.generation = VisionGeneration{std::move(segments)};
  return result;
}

VisionResult parse_vision_generation(std::string_view text) {
  return parse_vision_generation_inner(text, false);
}

VisionResult parse_truncated_vision_generation(std::string_view text) {
  return parse_vision_generation_inner(text, true);
}

namespace {

json::Json element_to_json(const VisionElement& element) {
  json::Json out = json::Json::object();
  out["type"] = element.type;
  if (element.bbox) {
    json::Json box = json::Json::object();
    box["top_left_x"] = element.bbox->top_left_x;
    box["top_left_y"] = element.bbox->top_left_y;
    box["bottom_right_x"] = element.bbox->bottom_right_x;
    box["bottom_right_y"] = element.bbox->bottom_right_y;
    out["bbox"] = std::move(box);
  }
  if (element.description) out["description"] = *element.description;
  if (element.title) out["title"] = *element.title;
  if (element.html) out["html"] = *element.html;
  if (element.truncated) out["truncated"] = true;
  return out;
}

} // namespace

json::Json to_json(const VisionGeneration& generation) {
  json::Json segments = json::Json::array();
  for (const auto& segment : generation.segments) {
    json::Json entry = json::Json::object();
    if (segment.kind == VisionSegment::Kind::Text) {
      entry["type"] = "text";
      entry["text"] = segment.text;
    } else {
      entry["type"] = "element";
      entry["element"] = element_to_json(segment.element);
    }
    segments.push_back(std::move(entry));
  }
  json::Json out = json::Json::object();
  out["segments"] = std::move(segments);
  return out;
}

} // namespace quenlo::parsing
