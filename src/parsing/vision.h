// Parsing of a document-parsing vision model's complete output: text interleaved with
// "[visual_element]" ... "[/visual_element]" blocks of field lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace quenlo::parsing {

struct BoundingBox {
  std::int32_t top_left_x = 0;
  std::int32_t top_left_y = 0;
  std::int32_t bottom_right_x = 0;
  std::int32_t bottom_right_y = 0;
  bool operator==(const BoundingBox&) const = default;
};

struct VisionElement {
  std::string type;
  std::optional<BoundingBox> bbox;
  std::optional<std::string> description;
  std::optional<std::string> title;
  std::optional<std::string> html;
  bool truncated = false;
  bool operator==(const VisionElement&) const = default;
};

// One segment: either a run of text or one element.
struct VisionSegment {
  enum class Kind : std::uint8_t { Text, Element };
  Kind kind = Kind::Text;
  std::string text;      // Kind::Text
  VisionElement element; // Kind::Element
  bool operator==(const VisionSegment&) const = default;
};

struct VisionGeneration {
  std::vector<VisionSegment> segments;
  bool operator==(const VisionGeneration&) const = default;
};

struct VisionParseError {
  enum class Kind : std::uint8_t { UnclosedElement, InvalidBbox };
  Kind kind = Kind::UnclosedElement;
  std::size_t offset = 0; // UnclosedElement: byte offset of the line holding the opening tag
  std::string value;      // InvalidBbox: the trimmed bbox value
  // "unclosed [visual_element] starting at byte offset N" or "invalid bbox value: V".
  std::string to_string() const;
};

// The result of a parse: a generation, or the error that ended it.
struct VisionResult {
  std::optional<VisionGeneration> generation;
  std::optional<VisionParseError> error;
  bool ok() const { return generation.has_value(); }
};

VisionResult parse_vision_generation(std::string_view text);
VisionResult parse_truncated_vision_generation(std::string_view text);
VisionResult parse_vision_generation_inner(std::string_view text, bool truncated);

// The four numbers of a "bbox" value, or the error that names the trimmed value.
std::variant<BoundingBox, VisionParseError> parse_bbox(std::string_view value);
// Appends a text segment holding `text` without its leading and trailing line breaks, unless
// nothing remains.
void push_text_segment(std::vector<VisionSegment>& segments, std::string_view text);

// The serialised shape handed to callers that want a tree of maps and lists (the command prints
// it, the Python module converts it): {"segments": [...]} with {"type": "text", "text": ...} and
// {"type": "element", "element": {...}} entries; optional element fields appear only when present
// and "truncated" only when true. The strings must be valid UTF-8 (writing the tree checks it).
json::Json to_json(const VisionGeneration& generation);

} // namespace quenlo::parsing
