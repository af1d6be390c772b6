// The public header as a C++ translation unit: it must compile alone, without warnings, declare
// C linkage, and lay the records out in the documented field order.
#include "quenlo.h"

#include <cstddef>
#include <type_traits>

// Standard layout is what makes offsetof well defined on the record and lets its layout be shared
// with C.
static_assert(std::is_standard_layout<CFilterAggregatedResult>::value, "plain C record");
// Comparing offsets checks only the order of fields, not their exact positions; reordering the
// header fails here at compile time.
static_assert(offsetof(CFilterResult, result) < offsetof(CFilterResult, error), "field order");
// Each comparison checks an adjacent pair, including that an array's length field comes before the
// next array.
static_assert(offsetof(CFilterAggregatedResult, content) <
                      offsetof(CFilterAggregatedResult, reasoning) &&
                  offsetof(CFilterAggregatedResult, reasoning) <
                      offsetof(CFilterAggregatedResult, tool_calls) &&
                  offsetof(CFilterAggregatedResult, tool_calls_len) <
                      offsetof(CFilterAggregatedResult, citations) &&
                  offsetof(CFilterAggregatedResult, citations_len) <
                      offsetof(CFilterAggregatedResult, search_queries),
              "field order");
static_assert(offsetof(CFilterCitation, end_index) < offsetof(CFilterCitation, text) &&
                  offsetof(CFilterCitation, sources_len) < offsetof(CFilterCitation, is_thinking),
              "field order");
static_assert(offsetof(CSource, tool_call_index) < offsetof(CSource, tool_result_indices),
              "field order");
// A segment is either text or an element; its flag comes before both pointers.
static_assert(offsetof(CVisionSegment, is_element) < offsetof(CVisionSegment, text) &&
                  offsetof(CVisionSegment, text) < offsetof(CVisionSegment, element),
              "field order");
static_assert(offsetof(CVisionElement, bbox) < offsetof(CVisionElement, description) &&
                  offsetof(CVisionElement, html) < offsetof(CVisionElement, truncated),
              "field order");
// The option record keeps the template fields together, and each presence flag after the value it
// guards.
static_assert(offsetof(CRenderVrl3Options, template_id) < offsetof(CRenderVrl3Options, template_) &&
                  offsetof(CRenderVrl3Options, template_) <
                      offsetof(CRenderVrl3Options, template_jinja) &&
                  offsetof(CRenderVrl3Options, safety_mode) <
                      offsetof(CRenderVrl3Options, has_safety_mode) &&
                  offsetof(CRenderVrl3Options, json_mode) <
                      offsetof(CRenderVrl3Options, additional_template_fields) &&
                  offsetof(CRenderVrl3Options, additional_template_fields) <
                      offsetof(CRenderVrl3Options, escaped_special_tokens),
              "field order");
static_assert(offsetof(CRenderVrl4Options, dev_instruction) <
                      offsetof(CRenderVrl4Options, platform_instruction) &&
                  offsetof(CRenderVrl4Options, platform_instruction) <
                      offsetof(CRenderVrl4Options, documents) &&
                  offsetof(CRenderVrl4Options, grounding) <
                      offsetof(CRenderVrl4Options, has_grounding),
              "field order");
static_assert(offsetof(CMessage, tool_call_id) < offsetof(CMessage, citations) &&
                  offsetof(CContent, document) < offsetof(CContent, multipart),
              "field order");
static_assert(offsetof(CRenderResult, result) < offsetof(CRenderResult, error), "field order");
// Fixed widths keep C and C++ in agreement on record sizes; CImage must be exactly one pointer
// wide.
static_assert(sizeof(int32_t) == 4 && sizeof(CImage) == sizeof(const char*), "plain records");
// C's bool flags and C++'s bool must take the same single byte inside the records.
static_assert(sizeof(bool) == 1, "flags are one byte");
// The noexcept operator only inspects the call expression, so the null argument is never passed at
// run time; both declarations must be noexcept.
static_assert(noexcept(quenlo_filter_flush_partials(nullptr)), "the functions never throw");
static_assert(noexcept(quenlo_render_vrl4(nullptr)), "the functions never throw");

// Binding the function to a plain function pointer checks the declaration under C++ rules, as
// header_check.c does under C rules.
extern "C" CVisionResult* (*const vision_fn)(const char*) = quenlo_parse_vision_generation;
