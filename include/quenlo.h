/* The C interface of tarvex_quenlo: prompt rendering, the streaming output filter and the vision
 * generation parser.
 *
 * Streaming a model output:
 *
 *     FilterOptions *options = quenlo_filter_options_new();
 *     quenlo_filter_options_vrl4(options);
 *     FilterImpl *filter = quenlo_filter_new(options);
 *     quenlo_filter_options_free(options);          // the filter keeps its own copy
 *     for (size_t i = 0; i < token_count; ++i) {
 *         CFilterResult *r = quenlo_filter_write_decoded(filter, tokens[i]);
 *         if (r->result && r->result->content) fputs(r->result->content, stdout);
 *         quenlo_aggregated_result_free(r);         // frees the whole result tree
 *     }
 *     CFilterResult *rest = quenlo_filter_flush_partials(filter);
 *     // ... use rest->result, or report rest->error ...
 *     quenlo_aggregated_result_free(rest);
 *     quenlo_filter_free(filter);
 *
 * Conventions:
 *  - Strings passed in are NUL-terminated and meant as UTF-8; they are borrowed for the call only.
 *  - Strings handed out are NUL-terminated UTF-8. An optional string is NULL when absent; a
 *    present empty string is "".
 *  - A list is a pointer to the first element plus a size_t count right after it; an empty list
 *    is a NULL pointer with count 0.
 *  - Everything the library hands out belongs to the caller until it is passed to the one release
 *    function named for it, which frees the whole tree (record, arrays, strings). Never free any
 *    part of it yourself, and never release a part separately.
 *  - Every release function accepts NULL and then does nothing.
 *  - A handle may be used by one thread at a time; different handles and the vision functions
 *    may be used from any number of threads at once.
 */
#ifndef QUENLO_H
#define QUENLO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUENLO_API __attribute__((visibility("default")))
#else
#define QUENLO_API
#endif

/* The functions never throw; C++ callers may rely on it. */
#ifdef __cplusplus
#define QUENLO_NOEXCEPT noexcept
#else
#define QUENLO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles -------------------------------------------------------------------------------- */

/* Filter options: special tokens, stop sequences and flags, built step by step. */
typedef struct FilterOptions FilterOptions;

/* A streaming filter carrying the state of one generation. */
typedef struct FilterImpl FilterImpl;

/* ---- filter result records ------------------------------------------------------------------ */

/* One structured parameter of a tool call. */
typedef struct CFilterToolParameter {
  char* name;        /* parameter name */
  char* value_delta; /* value text, possibly partial JSON */
} CFilterToolParameter;

/* A tool call assembled from the fragments of one filter call. */
typedef struct CAccumulatedToolCall {
  size_t index; /* position of the tool call in the generation */
  char* id;
  char* name;
  char* arguments; /* JSON-encoded text */
  CFilterToolParameter* processed_params;
  size_t processed_params_len;
} CAccumulatedToolCall;

/* Where a citation comes from: a tool call and the indices of its results. */
typedef struct CSource {
  size_t tool_call_index;
  size_t* tool_result_indices;
  size_t tool_result_indices_len;
} CSource;

/* A cited span of the output. Indices count Unicode scalar values, the end is exclusive. */
typedef struct CFilterCitation {
  size_t start_index;
  size_t end_index;
  char* text;
  CSource* sources;
  size_t sources_len;
  bool is_thinking; /* the citation stands in reasoning text */
} CFilterCitation;

/* A fragment of the search query with the given index. */
typedef struct CSearchQueryDelta {
  size_t index;
  char* text;
} CSearchQueryDelta;

/* Everything one filter call produced. */
typedef struct CFilterAggregatedResult {
  char* content;   /* answer text; NULL when there is none */
  char* reasoning; /* reasoning text; NULL when there is none */
  CAccumulatedToolCall* tool_calls;
  size_t tool_calls_len;
  CFilterCitation* citations;
  size_t citations_len;
  CSearchQueryDelta* search_queries;
  size_t search_queries_len;
} CFilterAggregatedResult;

/* The outcome of a filter call: exactly one of the two fields is non-NULL. `error` is set only
 * when the library failed internally; its text then starts with "internal error: ". */
typedef struct CFilterResult {
  CFilterAggregatedResult* result;
  char* error;
} CFilterResult;

/* ---- vision records ------------------------------------------------------------------------- */

/* One visual element of the page. */
typedef struct CVisionElement {
  char* type;        /* never NULL; "" when the block has no type */
  int32_t* bbox;     /* four numbers: top-left x, y, bottom-right x, y; NULL without a box */
  char* description; /* NULL when absent */
  char* title;       /* NULL when absent */
  char* html;        /* NULL when absent */
  bool truncated;    /* the element was cut off by the end of the generation */
} CVisionElement;

/* A run of text (`is_element` false, `text` set) or an element (`is_element` true, `element`). */
typedef struct CVisionSegment {
  bool is_element;
  char* text;
  CVisionElement* element;
} CVisionSegment;

typedef struct CVisionGeneration {
  CVisionSegment* segments; /* in the order of the input; NULL when there are none */
  size_t segments_len;
} CVisionGeneration;

/* The outcome of a vision parse: exactly one of the two fields is non-NULL. */
typedef struct CVisionResult {
  CVisionGeneration* result;
  char* error;
} CVisionResult;

/* ---- render input records ------------------------------------------------------------------ */

/* Enumerations cross the interface as int32_t values. A value outside its list makes the render
 * fail with an error naming it. */
enum {
  QUENLO_ROLE_UNKNOWN = 0,
  QUENLO_ROLE_SYSTEM = 1,
  QUENLO_ROLE_USER = 2,
  QUENLO_ROLE_CHATBOT = 3,
  QUENLO_ROLE_TOOL = 4
};
enum {
  QUENLO_CONTENT_UNKNOWN = 0,
  QUENLO_CONTENT_TEXT = 1,
  QUENLO_CONTENT_THINKING = 2,
  QUENLO_CONTENT_IMAGE = 3,
  QUENLO_CONTENT_DOCUMENT = 4,
  QUENLO_CONTENT_MULTIPART = 5
};
enum {
  QUENLO_SAFETY_MODE_UNKNOWN = 0,
  QUENLO_SAFETY_MODE_NONE = 1,
  QUENLO_SAFETY_MODE_STRICT = 2,
  QUENLO_SAFETY_MODE_CONTEXTUAL = 3
};
enum {
  QUENLO_CITATION_QUALITY_UNKNOWN = 0,
  QUENLO_CITATION_QUALITY_OFF = 1,
  QUENLO_CITATION_QUALITY_ON = 2
};
enum { QUENLO_REASONING_UNKNOWN = 0, QUENLO_REASONING_ENABLED = 1, QUENLO_REASONING_DISABLED = 2 };
enum { QUENLO_GROUNDING_UNKNOWN = 0, QUENLO_GROUNDING_ENABLED = 1, QUENLO_GROUNDING_DISABLED = 2 };

/* The Liquid template text of a request is the field `template`, which C++ reserves as a keyword:
 * C++ code sees it as `template_`, at the same place. */
#ifdef __cplusplus
#define QUENLO_TEMPLATE_FIELD const char* template_
#else
#define QUENLO_TEMPLATE_FIELD const char* template
#endif

/* The render records below are read, never kept: every pointer is borrowed for the call only.
 * Strings are read as UTF-8 with invalid bytes replaced by U+FFFD, except the two template texts,
 * which must be valid UTF-8. A NULL string where a text is required counts as "". */

/* An image: the text that stands for it in the prompt. */
typedef struct CImage {
  const char* template_placeholder;
} CImage;

/* One content item; `type` (a QUENLO_CONTENT_ value) says which field carries it. */
typedef struct CContent {
  int32_t type;
  const char* text;     /* NULL: absent */
  const char* thinking; /* NULL: absent */
  const CImage* image;  /* NULL: absent */
  const char* document; /* JSON text of an object; NULL, invalid JSON or another value: absent */
  const struct CContent* multipart; /* NULL: absent; otherwise multipart_len items (maybe 0) */
  size_t multipart_len;
} CContent;

/* A tool call of an earlier turn; `parameters` is its arguments as JSON text. */
typedef struct CToolCall {
  const char* id;
  const char* name;
  const char* parameters;
} CToolCall;

/* A tool offered to the model; `parameters` is the JSON text of its schema (an object; NULL,
 * invalid JSON or another value gives an empty object). */
typedef struct CTool {
  const char* name;
  const char* description;
  const char* parameters;
} CTool;

/* One chat turn. Citations are read as in CFilterCitation (a NULL text is ""). */
typedef struct CMessage {
  int32_t role; /* a QUENLO_ROLE_ value */
  const CContent* content;
  size_t content_len;
  const CToolCall* tool_calls;
  size_t tool_calls_len;
  const char* tool_call_id; /* NULL: absent */
  const CFilterCitation* citations;
  size_t citations_len;
} CMessage;

/* A format-3 request. Optional strings are absent when NULL. `template` and `template_jinja` are
 * template texts, "" for the built-in ones. `documents` holds documents_len JSON texts of objects;
 * one that is NULL, invalid or not an object counts as an empty document. The two maps are JSON
 * texts of objects (NULL or invalid: empty); of `escaped_special_tokens` only the members with
 * string values are used. */
typedef struct CRenderVrl3Options {
  const CMessage* messages;
  size_t messages_len;
  const char* template_id;
  QUENLO_TEMPLATE_FIELD;
  const char* template_jinja;
  bool use_jinja;
  const char* dev_instruction;
  const char* const* documents;
  size_t documents_len;
  const CTool* available_tools;
  size_t available_tools_len;
  int32_t safety_mode; /* a QUENLO_SAFETY_MODE_ value, used when has_safety_mode */
  bool has_safety_mode;
  int32_t citation_quality; /* used when has_citation_quality; otherwise on */
  bool has_citation_quality;
  int32_t reasoning_type; /* used when has_reasoning_type */
  bool has_reasoning_type;
  bool skip_preamble;
  const char* response_prefix;
  const char* json_schema;
  bool json_mode;
  const char* additional_template_fields;
  const char* escaped_special_tokens;
} CRenderVrl3Options;

/* A format-4 or format-5 request; fields as in CRenderVrl3Options. */
typedef struct CRenderVrl4Options {
  const CMessage* messages;
  size_t messages_len;
  const char* template_id;
  QUENLO_TEMPLATE_FIELD;
  const char* template_jinja;
  bool use_jinja;
  const char* dev_instruction;
  const char* platform_instruction; /* replaces the template's platform instruction */
  const char* const* documents;
  size_t documents_len;
  const CTool* available_tools;
  size_t available_tools_len;
  int32_t grounding; /* a QUENLO_GROUNDING_ value, used when has_grounding; otherwise enabled */
  bool has_grounding;
  int32_t reasoning_type;
  bool has_reasoning_type;
  const char* response_prefix;
  const char* json_schema;
  bool json_mode;
  const char* additional_template_fields;
  const char* escaped_special_tokens;
} CRenderVrl4Options;

/* The outcome of a render: exactly one of the two fields is non-NULL. */
typedef struct CRenderResult {
  char* result; /* the prompt */
  char* error;  /* why there is none */
} CRenderResult;

/* ---- filter options ------------------------------------------------------------------------- */

/* Returns new default options. The caller owns them; release with quenlo_filter_options_free. */
QUENLO_API FilterOptions* quenlo_filter_options_new(void) QUENLO_NOEXCEPT;

/* Releases options made by quenlo_filter_options_new. Filters made from them are unaffected. */
QUENLO_API void quenlo_filter_options_free(FilterOptions* options) QUENLO_NOEXCEPT;

/* The setters below change the options in place, in the order called, and do nothing when
 * `options` is NULL. They return nothing and keep no pointer to their arguments. */

/* Presets: the special tokens and flags of format 3, 4 or 5. */
QUENLO_API void quenlo_filter_options_vrl3(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_vrl4(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_vrl5(FilterOptions* options) QUENLO_NOEXCEPT;
/* Plain-text formats: retrieval-augmented answers, multi-hop plans, search-query lists. */
QUENLO_API void quenlo_filter_options_handle_rag(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_handle_multi_hop(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_handle_search_query(FilterOptions* options) QUENLO_NOEXCEPT;
/* Starts the filter in grounded-answer mode. */
QUENLO_API void quenlo_filter_options_start_in_answer(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void
quenlo_filter_options_stream_non_grounded_answer(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void
quenlo_filter_options_stream_processed_params(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_stream_tool_actions(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_with_left_trimmed(FilterOptions* options) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_with_right_trimmed(FilterOptions* options) QUENLO_NOEXCEPT;
/* Stored as given, 0 included. */
QUENLO_API void quenlo_filter_options_with_chunk_size(FilterOptions* options,
                                                      size_t size) QUENLO_NOEXCEPT;
/* Replace the list of stop sequences with `count` strings (count 0 empties it). A NULL `stops`
 * makes the call a no-op; NULL elements are skipped. Invalid UTF-8 becomes U+FFFD. */
QUENLO_API void quenlo_filter_options_with_inclusive_stops(FilterOptions* options,
                                                           const char* const* stops,
                                                           size_t count) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_with_exclusive_stops(FilterOptions* options,
                                                           const char* const* stops,
                                                           size_t count) QUENLO_NOEXCEPT;
/* Removes a special token; nothing happens for NULL or a token that is not there. */
QUENLO_API void quenlo_filter_options_remove_token(FilterOptions* options,
                                                   const char* token) QUENLO_NOEXCEPT;
/* Format-5 tool-call markup: decoding of XML text, nested XML values. */
QUENLO_API void quenlo_filter_options_xelt_decode_xml_text(FilterOptions* options,
                                                           bool enabled) QUENLO_NOEXCEPT;
QUENLO_API void quenlo_filter_options_xelt_nested_xml(FilterOptions* options,
                                                      bool enabled) QUENLO_NOEXCEPT;

/* ---- filter --------------------------------------------------------------------------------- */

/* Returns a new filter made from a copy of `options` (which stay the caller's, and may be changed
 * or released at once); NULL options give a filter with no special tokens. The caller owns the
 * filter; release with quenlo_filter_free. */
QUENLO_API FilterImpl* quenlo_filter_new(const FilterOptions* options) QUENLO_NOEXCEPT;

/* Releases a filter. Results it returned stay valid. */
QUENLO_API void quenlo_filter_free(FilterImpl* filter) QUENLO_NOEXCEPT;

/* Feeds one decoded token (invalid UTF-8 becomes U+FFFD) and returns what it completed. Returns
 * NULL, and changes nothing, when `filter` or `decoded_token` is NULL. The caller owns the result
 * (independently of the filter); release with quenlo_aggregated_result_free. */
QUENLO_API CFilterResult* quenlo_filter_write_decoded(FilterImpl* filter,
                                                      const char* decoded_token) QUENLO_NOEXCEPT;

/* Ends the generation: returns whatever was still held back, and stops the filter. NULL for a
 * NULL filter. The caller owns the result; release with quenlo_aggregated_result_free. */
QUENLO_API CFilterResult* quenlo_filter_flush_partials(FilterImpl* filter) QUENLO_NOEXCEPT;

/* Releases a filter result with everything below it. */
QUENLO_API void quenlo_aggregated_result_free(CFilterResult* result) QUENLO_NOEXCEPT;

/* ---- rendering ------------------------------------------------------------------------------ */

/* Render the prompt of a request in format 3, 4 or 5 (format 5 takes the format-4 record and
 * always renders through Jinja). Never return NULL. `error` is "null options pointer", the
 * render's error text ("Template validation error: ...", "Template parsing error: ...", "JSON
 * serialization error: ...") or an internal failure ("internal error: ...", also for template
 * texts that are not valid UTF-8). A prompt holding a NUL byte is returned as the text
 * "result contained null bytes". The caller owns the result; release with
 * quenlo_render_result_free. */
QUENLO_API CRenderResult* quenlo_render_vrl3(const CRenderVrl3Options* options) QUENLO_NOEXCEPT;
QUENLO_API CRenderResult* quenlo_render_vrl4(const CRenderVrl4Options* options) QUENLO_NOEXCEPT;
QUENLO_API CRenderResult* quenlo_render_vrl5(const CRenderVrl4Options* options) QUENLO_NOEXCEPT;

/* Releases a render result with its strings. */
QUENLO_API void quenlo_render_result_free(CRenderResult* result) QUENLO_NOEXCEPT;

/* ---- vision --------------------------------------------------------------------------------- */

/* Splits a complete vision generation into text and element segments. Never returns NULL:
 * `error` is "null text pointer", "text is not valid UTF-8", an unclosed element
 * ("unclosed [visual_element] starting at byte offset N") or a bad box ("invalid bbox value: V").
 * The caller owns the result; release with quenlo_vision_generation_free. */
QUENLO_API CVisionResult* quenlo_parse_vision_generation(const char* text) QUENLO_NOEXCEPT;

/* The same for a generation that was cut off: an element left open at the end is returned with
 * `truncated` true (and without a box whose value is invalid) instead of failing. Release with
 * quenlo_vision_generation_free. */
QUENLO_API CVisionResult*
quenlo_parse_truncated_vision_generation(const char* text) QUENLO_NOEXCEPT;

/* Releases a vision result with everything below it. */
QUENLO_API void quenlo_vision_generation_free(CVisionResult* result) QUENLO_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUENLO_H */
