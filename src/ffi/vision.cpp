// The C functions of the vision parser: check the text, parse it, convert the segments.
#include <cstdlib>

#include "ffi/convert.h"
#include "parsing/vision.h"
#include "quenlo.h"
#include "text/utf8.h"

namespace {

namespace parsing = quenlo::parsing;
namespace ffi = quenlo::ffi;

// A present value goes through copy_string_or_empty and an absent one becomes null, so a C caller
// can tell a missing field from a present one.
char* optional_string(const std::optional<std::string>& s) {
  return s ? ffi::copy_string_or_empty(*s) : nullptr;
}

// The bbox becomes four int32 values in the order top-left x, top-left y, bottom-right x,
// bottom-right y. It is set only when the element has one.
void fill_element(const parsing::VisionElement& in, CVisionElement& out) {
  out.type = ffi::copy_string_or_empty(in.type);
  if (in.bbox) {
    out.bbox = ffi::new_records<int32_t>(4);
    out.bbox[0] = in.bbox->top_left_x;
    out.bbox[1] = in.bbox->top_left_y;
    out.bbox[2] = in.bbox->bottom_right_x;
    out.bbox[3] = in.bbox->bottom_right_y;
  }
  out.description = optional_string(in.description);
  out.title = optional_string(in.title);
  out.html = optional_string(in.html);
  out.truncated = in.truncated;
}

// Frees each segment's text and element strings, then the segment array, then the generation. It
// accepts null, and std::free ignores null fields, so parse's catch block can use it on a partly
// built result.
void free_generation(CVisionGeneration* g) noexcept {
  if (g == nullptr) return;
  for (std::size_t i = 0; i < g->segments_len; ++i) {
    CVisionSegment& s = g->segments[i];
    std::free(s.text);
    if (s.element != nullptr) {
      std::free(s.element->type);
      std::free(s.element->bbox);
      std::free(s.element->description);
      std::free(s.element->title);
      std::free(s.element->html);
      std::free(s.element);
    }
  }
  std::free(g->segments);
  std::free(g);
}

// Always returns a record, carrying either an error or a converted result, and the caller frees it
// with quenlo_vision_generation_free in both cases. The null and UTF-8 checks run before the
// parser sees the text, and each early return leaves result unset.
CVisionResult* parse(const char* text, bool truncated) noexcept {
  auto* record = ffi::new_records<CVisionResult>(1);
  try {
    if (text == nullptr) {
      record->error = ffi::copy_error("null text pointer");
      return record;
    }
    // Built only after the null check, because a string_view made from a char pointer reads up to
    // its terminating zero.
    std::string_view input(text);
    if (!quenlo::text::is_valid_utf8(input)) {
      record->error = ffi::copy_error("text is not valid UTF-8");
      return record;
    }
    parsing::VisionResult parsed = parsing::parse_vision_generation_inner(input, truncated);
    if (!parsed.ok()) {
      record->error = ffi::copy_error(parsed.error->to_string());
      return record;
    }
    const auto& segments = parsed.generation->segments;
    record->result = ffi::new_records<CVisionGeneration>(1);
    record->result->segments = ffi::new_records<CVisionSegment>(segments.size());
    record->result->segments_len = segments.size();
    // Each parsed segment becomes either a text string or, with is_element set, one heap element
    // that fill_element fills.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      CVisionSegment& out = record->result->segments[i];
      if (segments[i].kind == parsing::VisionSegment::Kind::Text) {
        out.text = ffi::copy_string_or_empty(segments[i].text);
      } else {
        out.is_element = true;
        out.element = ffi::new_records<CVisionElement>(1);
        fill_element(segments[i].element, *out.element);
      }
    }
  } catch (...) {
    free_generation(record->result);
    record->result = nullptr;
    std::free(record->error);
    record->error = ffi::current_failure_text();
  }
  return record;
}

} // namespace

extern "C" {

QUENLO_API CVisionResult* quenlo_parse_vision_generation(const char* text) noexcept {
  return parse(text, false);
}

QUENLO_API CVisionResult* quenlo_parse_truncated_vision_generation(const char* text) noexcept {
  return parse(text, true);
}

// Accepts null. Frees the converted result and the error string, so it releases records from both
// the success and the failure path of parse.
QUENLO_API void quenlo_vision_generation_free(CVisionResult* result) noexcept {
  if (result == nullptr) return;
  free_generation(result->result);
  std::free(result->error);
  std::free(result);
}

} // extern "C"
