// The C render functions: convert the C records into a render configuration, render, and hand the
// prompt or the error text back.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ffi/convert.h"
#include "quenlo.h"
#include "request/types.h"
#include "templating/render.h"
#include "text/utf8.h"
#include "json/parse.h"

namespace {

namespace ffi = quenlo::ffi;
namespace request = quenlo::request;
using quenlo::json::Json;

// Multipart items hold their parts through pointers the caller sets; this bounds the walk (the
// renderer itself refuses any nesting past one level) and ends it on a list that points back
// into itself.
constexpr std::size_t MAX_MULTIPART_DEPTH = 32;

// Fails the render with a message; the guard turns it into the error text as it is.
struct InvalidInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A NULL text becomes an empty string. optional_text is used where NULL must stay distinct from
// empty.
std::string text(const char* s) {
  return s ? quenlo::text::decode_lossy(s) : std::string();
}

std::optional<std::string> optional_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return quenlo::text::decode_lossy(s);
}

// Template texts must be valid UTF-8: replacing bytes would change the template itself.
std::string template_text(const char* s, const char* field) {
  // A NULL template is read as empty, which passes the check. The failure is a runtime_error, not
  // InvalidInput, so guarded_render reports it with the internal error prefix.
  std::string_view view = s ? std::string_view(s) : std::string_view();
  if (!quenlo::text::is_valid_utf8(view))
    throw std::runtime_error(std::string(field) + " is not valid UTF-8");
  return std::string(view);
}

// The JSON value of a text, or nothing when it is NULL or not JSON.
std::optional<Json> json_value(const char* s) {
  // Text that fails to parse is dropped the same way NULL is.
  if (s == nullptr) return std::nullopt;
  auto parsed = quenlo::json::parse_json(quenlo::text::decode_lossy(s));
  if (auto* value = std::get_if<Json>(&parsed)) return std::move(*value);
  return std::nullopt;
}

// Anything other than a JSON object becomes {}, including arrays, numbers and text that does not
// parse.
Json json_object_or_empty(const char* s) {
  auto value = json_value(s);
  return value && value->is_object() ? std::move(*value) : Json::object();
}

// The range is checked before the cast, so an out-of-range C value fails with a message. For
// example, role 7 gives "invalid Role value 7, expected 0 to 4".
template <class E> E enumeration(std::int32_t value, std::int32_t last, const char* name) {
  if (value < 0 || value > last)
    throw InvalidInput("invalid " + std::string(name) + " value " + std::to_string(value) +
                       ", expected 0 to " + std::to_string(last));
  return static_cast<E>(value);
}

// depth counts multipart levels, starting at 0 for a message's content. Recursing is refused once
// depth reaches MAX_MULTIPART_DEPTH, so pointers that loop back end in an error instead of endless
// recursion.
request::Content content(const CContent& in, std::size_t depth) {
  request::Content out;
  out.type = enumeration<request::ContentType>(in.type, 5, "ContentType");
  out.text = optional_text(in.text);
  out.thinking = optional_text(in.thinking);
  // An image contributes only its placeholder text. A document is kept only when it parses as a
  // JSON object.
  if (in.image) out.image = request::Image{text(in.image->template_placeholder)};
  if (auto doc = json_value(in.document); doc && doc->is_object()) out.document = std::move(*doc);
  if (in.multipart) {
    if (depth >= MAX_MULTIPART_DEPTH)
      throw InvalidInput("multipart content nested deeper than " +
                         std::to_string(MAX_MULTIPART_DEPTH) + " levels");
    std::vector<request::Content> parts;
    parts.reserve(in.multipart_len);
    // multipart_len is trusted: a non-NULL multipart pointer must have that many entries.
    for (std::size_t i = 0; i < in.multipart_len; ++i)
      parts.push_back(content(in.multipart[i], depth + 1));
    out.multipart = std::move(parts);
  }
  return out;
}

// Turns a C citation back into the filter's own type, the reverse of fill_citation. An array given
// as NULL is read as empty, whatever its length field says.
quenlo::parsing::FilterCitation citation(const CFilterCitation& in) {
  quenlo::parsing::FilterCitation out;
  out.start_index = in.start_index;
  out.end_index = in.end_index;
  out.text = text(in.text);
  out.is_thinking = in.is_thinking;
  if (in.sources) {
    for (std::size_t i = 0; i < in.sources_len; ++i) {
      const CSource& s = in.sources[i];
      quenlo::parsing::Source source;
      source.tool_call_index = s.tool_call_index;
      if (s.tool_result_indices)
        source.tool_result_indices.assign(s.tool_result_indices,
                                          s.tool_result_indices + s.tool_result_indices_len);
      out.sources.push_back(std::move(source));
    }
  }
  return out;
}

request::Message message(const CMessage& in) {
  request::Message out;
  // Role values 0 to 4 are accepted.
  out.role = enumeration<request::Role>(in.role, 4, "Role");
  if (in.content)
    for (std::size_t i = 0; i < in.content_len; ++i)
      out.content.push_back(content(in.content[i], 0));
  // Each tool call keeps its id, name and parameters text; NULL fields become empty strings.
  if (in.tool_calls)
    for (std::size_t i = 0; i < in.tool_calls_len; ++i) {
      const CToolCall& c = in.tool_calls[i];
      out.tool_calls.push_back({text(c.id), text(c.name), text(c.parameters)});
    }
  // tool_call_id stays absent for NULL, unlike the tool call fields, which become empty strings.
  out.tool_call_id = optional_text(in.tool_call_id);
  if (in.citations)
    for (std::size_t i = 0; i < in.citations_len; ++i)
      out.citations.push_back(citation(in.citations[i]));
  return out;
}

// The members the two configurations share, converted from either C record.
template <class C, class O> void convert_common(const C& in, O& out) {
  // Each array is read only when its pointer is non-NULL, so a NULL array with a nonzero length is
  // taken as empty.
  if (in.messages)
    for (std::size_t i = 0; i < in.messages_len; ++i)
      out.messages.push_back(message(in.messages[i]));
  // Every entry counts: one that is not an object stands as an empty document.
  if (in.documents)
    for (std::size_t i = 0; i < in.documents_len; ++i)
      out.documents.push_back(json_object_or_empty(in.documents[i]));
  if (in.available_tools)
    for (std::size_t i = 0; i < in.available_tools_len; ++i) {
      const CTool& t = in.available_tools[i];
      out.available_tools.push_back(
          {text(t.name), text(t.description), json_object_or_empty(t.parameters)});
    }
  out.additional_template_fields = json_object_or_empty(in.additional_template_fields);
  // Only string replacements are kept. For {"<a>": "x", "<b>": 1}, only <a> maps to x.
  const Json tokens = json_object_or_empty(in.escaped_special_tokens);
  for (const auto& [token, replacement] : tokens.items())
    if (replacement.is_string())
      out.escaped_special_tokens.emplace(token, replacement.template get<std::string>());
  out.template_id = optional_text(in.template_id);
  out.dev_instruction = optional_text(in.dev_instruction);
  out.response_prefix = optional_text(in.response_prefix);
  out.json_schema = optional_text(in.json_schema);
  out.json_mode = in.json_mode;
  // has_reasoning_type separates an unset reasoning type from value 0, which is itself an accepted
  // value.
  if (in.has_reasoning_type)
    out.reasoning_type = enumeration<request::ReasoningType>(in.reasoning_type, 2, "ReasoningType");
}

request::RenderVrl3Options vrl3_options(const CRenderVrl3Options& in) {
  request::RenderVrl3Options out;
  convert_common(in, out);
  out.skip_preamble = in.skip_preamble;
  if (in.has_safety_mode)
    out.safety_mode = enumeration<request::SafetyMode>(in.safety_mode, 3, "SafetyMode");
  if (in.has_citation_quality)
    out.citation_quality =
        enumeration<request::CitationQuality>(in.citation_quality, 2, "CitationQuality");
  // Both templates are validated even when only one is used, so invalid UTF-8 in the unused one
  // still fails the render.
  std::string liquid = template_text(in.template_, "template");
  std::string jinja = template_text(in.template_jinja, "template_jinja");
  // A template is taken only when it matches use_jinja and is not empty. For example, use_jinja
  // with an empty template_jinja keeps use_jinja true and sets neither template.
  if (in.use_jinja && !jinja.empty()) {
    out.use_jinja = true;
    out.template_jinja = std::move(jinja);
  } else if (!in.use_jinja && !liquid.empty()) {
    out.use_jinja = false;
    out.template_ = std::move(liquid);
  } else {
    out.use_jinja = in.use_jinja;
  }
  return out;
}

request::RenderVrl4Options vrl4_options(const CRenderVrl4Options& in) {
  request::RenderVrl4Options out;
  convert_common(in, out);
  out.platform_instruction = optional_text(in.platform_instruction);
  // Unlike vrl3, use_jinja is copied as given, and a non-empty Jinja template is kept even when
  // use_jinja is false. The Liquid template is kept only when use_jinja is false.
  out.use_jinja = in.use_jinja;
  if (in.has_grounding)
    out.grounding = enumeration<request::Grounding>(in.grounding, 2, "Grounding");
  std::string liquid = template_text(in.template_, "template");
  std::string jinja = template_text(in.template_jinja, "template_jinja");
  if (!jinja.empty()) out.template_jinja = std::move(jinja);
  if (!in.use_jinja && !liquid.empty()) out.template_ = std::move(liquid);
  return out;
}

// Converts and renders under one guard; every outcome is a record with one of its fields set.
template <class Render>
CRenderResult* guarded_render(const void* options, Render&& render) noexcept {
  // The record comes from calloc, so result and error start NULL, and every path below sets only
  // one of them.
  auto* record = ffi::new_records<CRenderResult>(1);
  try {
    if (options == nullptr) {
      record->error = ffi::copy_error("null options pointer");
      return record;
    }
    auto rendered = render();
    if (!rendered) {
      record->error = ffi::copy_error(rendered.error().to_string());
    } else if (rendered.value().find('\0') != std::string::npos) {
      record->result = ffi::copy_string("result contained null bytes");
    } else {
      record->result = ffi::copy_string(rendered.value());
    }
  } catch (const InvalidInput& e) {
    record->error = ffi::copy_error(e.what());
  } catch (...) {
    // Freeing result covers a throw after it was set. Otherwise it is NULL, and free(NULL) does
    // nothing.
    std::free(record->result);
    record->result = nullptr;
    record->error = ffi::current_failure_text();
  }
  return record;
}

} // namespace

extern "C" {

// The lambda dereferences options only when called, which guarded_render does after its NULL
// check.
QUENLO_API CRenderResult* quenlo_render_vrl3(const CRenderVrl3Options* options) noexcept {
  return guarded_render(options,
                        [&] { return quenlo::templating::render_vrl3(vrl3_options(*options)); });
}

QUENLO_API CRenderResult* quenlo_render_vrl4(const CRenderVrl4Options* options) noexcept {
  return guarded_render(options,
                        [&] { return quenlo::templating::render_vrl4(vrl4_options(*options)); });
}

// vrl5 reuses the vrl4 record and its conversion; only the renderer differs.
QUENLO_API CRenderResult* quenlo_render_vrl5(const CRenderVrl4Options* options) noexcept {
  return guarded_render(options,
                        [&] { return quenlo::templating::render_vrl5(vrl4_options(*options)); });
}

// Frees both strings and the record; either string may be NULL.
QUENLO_API void quenlo_render_result_free(CRenderResult* result) noexcept {
  if (result == nullptr) return;
  std::free(result->result);
  std::free(result->error);
  std::free(result);
}

} // extern "C"
