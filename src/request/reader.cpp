// The readers of the request records, one function per record, each with its key table.
#include "request/reader.h"

#include <array>
#include <string>

namespace quenlo::request {

namespace {

using json::Json;
using json::Reader;
using json::RecordShape;

// Bit mask of required fields from their positions.
constexpr std::uint64_t required(std::initializer_list<unsigned> positions) {
  std::uint64_t mask = 0;
  for (unsigned p : positions)
    mask |= std::uint64_t{1} << p;
  return mask;
}

// ---- enumerations -------------------------------------------------------------------------------

struct EnumWords {
  std::string_view name;
  std::span<const std::string_view> words; // in the order of the enumeration's values
};

constexpr std::array<std::string_view, 5> ROLE_WORDS{"unknown", "system", "user", "chatbot",
                                                     "tool"};
constexpr std::array<std::string_view, 6> CONTENT_TYPE_WORDS{"unknown", "text",     "thinking",
                                                             "image",   "document", "multipart"};
constexpr std::array<std::string_view, 3> CITATION_QUALITY_WORDS{"unknown", "off", "on"};
constexpr std::array<std::string_view, 4> SAFETY_MODE_WORDS{"unknown", "none", "strict",
                                                            "contextual"};
constexpr std::array<std::string_view, 3> GROUNDING_WORDS{"unknown", "enabled", "disabled"};
constexpr std::array<std::string_view, 3> REASONING_TYPE_WORDS{"unknown", "enabled", "disabled"};

constexpr EnumWords ROLE{"Role", ROLE_WORDS};
constexpr EnumWords CONTENT_TYPE{"ContentType", CONTENT_TYPE_WORDS};
constexpr EnumWords CITATION_QUALITY{"CitationQuality", CITATION_QUALITY_WORDS};
constexpr EnumWords SAFETY_MODE{"SafetyMode", SAFETY_MODE_WORDS};
constexpr EnumWords GROUNDING{"Grounding", GROUNDING_WORDS};
constexpr EnumWords REASONING_TYPE{"ReasoningType", REASONING_TYPE_WORDS};

// Only A to Z are lowered: other bytes, UTF-8 sequences included, are compared as they are.
std::string ascii_lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::size_t> word_position(const EnumWords& e, std::string_view lowered) {
  for (std::size_t i = 0; i < e.words.size(); ++i) {
    if (e.words[i] == lowered) return i;
  }
  return std::nullopt;
}

template <class E> E read_enum(const Reader& r, const Json& value, const EnumWords& e) {
  const std::string lowered = ascii_lower(r.string(value));
  if (auto position = word_position(e, lowered)) return static_cast<E>(*position);
  std::string message = "invalid ";
  message += e.name;
  message += " '";
  message += lowered;
  message += "', expected one of: ";
  for (std::size_t i = 0; i < e.words.size(); ++i) {
    if (i > 0) message += ", ";
    message += e.words[i];
  }
  r.fail(std::move(message));
}

// ---- values -------------------------------------------------------------------------------------

std::string read_string(const Reader& r, const Json& value) {
  return r.string(value);
}

std::optional<std::string> read_optional_string(Reader& r, const Json& value) {
  return r.optional(value, [&](const Json& v) { return r.string(v); });
}

Json read_map(const Reader& r, const Json& value) {
  return r.map(value);
}

std::vector<Document> read_document_list(Reader& r, const Json& value) {
  return r.list(value, [&](const Json& v) { return read_map(r, v); });
}

std::map<std::string, std::string> read_string_map(Reader& r, const Json& value) {
  std::map<std::string, std::string> out;
  r.entries(value, [&](const std::string& key, const Json& v) { out[key] = r.string(v); });
  return out;
}

// ---- citations ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> SOURCE_FIELDS{"tool_call_index", "tool_result_indices",
                                                        "document_ids"};
constexpr RecordShape SOURCE{"struct Source", SOURCE_FIELDS, required({0, 1}), true};

parsing::Source read_source(Reader& r, const Json& value) {
  parsing::Source out;
  r.record(value, SOURCE, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.tool_call_index = r.unsigned_integer(v);
      break;
    case 1:
      out.tool_result_indices = r.list(v, [&](const Json& i) { return r.unsigned_integer(i); });
      break;
    default:
      out.document_ids = r.list(v, [&](const Json& s) { return read_string(r, s); });
      break;
    }
  });
  return out;
}

constexpr std::array<std::string_view, 5> CITATION_FIELDS{"start_index", "end_index", "text",
                                                          "sources", "is_thinking"};
constexpr RecordShape CITATION{"struct FilterCitation", CITATION_FIELDS, required({0, 1, 2, 3, 4}),
                               true};

parsing::FilterCitation read_citation(Reader& r, const Json& value) {
  parsing::FilterCitation out;
  r.record(value, CITATION, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.start_index = r.unsigned_integer(v);
      break;
    case 1:
      out.end_index = r.unsigned_integer(v);
      break;
    case 2:
      out.text = r.string(v);
      break;
    case 3:
      out.sources = r.list(v, [&](const Json& s) { return read_source(r, s); });
      break;
    default:
      out.is_thinking = r.boolean(v);
      break;
    }
  });
  return out;
}

// ---- messages -----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 1> IMAGE_FIELDS{"template_placeholder"};
constexpr RecordShape IMAGE{"struct Image", IMAGE_FIELDS, required({0})};

Image read_image(Reader& r, const Json& value) {
  Image out;
  r.record(value, IMAGE,
           [&](std::size_t, const Json& v) { out.template_placeholder = r.string(v); });
  return out;
}

constexpr std::array<std::string_view, 6> CONTENT_FIELDS{"type",  "text",     "thinking",
                                                         "image", "document", "multipart"};
constexpr RecordShape CONTENT{"struct Content", CONTENT_FIELDS, required({0})};

Content read_content(Reader& r, const Json& value) {
  Content out;
  r.record(value, CONTENT, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.type = read_enum<ContentType>(r, v, CONTENT_TYPE);
      break;
    case 1:
      out.text = read_optional_string(r, v);
      break;
    case 2:
      out.thinking = read_optional_string(r, v);
      break;
    case 3:
      out.image = r.optional(v, [&](const Json& i) { return read_image(r, i); });
      break;
    case 4:
      out.document = r.optional(v, [&](const Json& d) { return read_map(r, d); });
      break;
    default:
      out.multipart = r.optional(v, [&](const Json& parts) {
        return r.list(parts, [&](const Json& part) { return read_content(r, part); });
      });
      break;
    }
  });
  return out;
}

constexpr std::array<std::string_view, 3> TOOL_CALL_FIELDS{"id", "name", "parameters"};
constexpr RecordShape TOOL_CALL{"struct ToolCall", TOOL_CALL_FIELDS, required({0, 1, 2})};

ToolCall read_tool_call(Reader& r, const Json& value) {
  ToolCall out;
  r.record(value, TOOL_CALL, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.id = r.string(v);
      break;
    case 1:
      out.name = r.string(v);
      break;
    default:
      out.parameters = r.string(v);
      break;
    }
  });
  return out;
}

constexpr std::array<std::string_view, 5> MESSAGE_FIELDS{"role", "content", "tool_calls",
                                                         "tool_call_id", "citations"};
constexpr RecordShape MESSAGE{"struct Message", MESSAGE_FIELDS, required({0})};

Message read_message(Reader& r, const Json& value) {
  Message out;
  r.record(value, MESSAGE, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.role = read_enum<Role>(r, v, ROLE);
      break;
    case 1:
      out.content = r.list(v, [&](const Json& c) { return read_content(r, c); });
      break;
    case 2:
      out.tool_calls = r.list(v, [&](const Json& c) { return read_tool_call(r, c); });
      break;
    case 3:
      out.tool_call_id = read_optional_string(r, v);
      break;
    default:
      out.citations = r.list(v, [&](const Json& c) { return read_citation(r, c); });
      break;
    }
  });
  return out;
}

std::vector<Message> read_message_list(Reader& r, const Json& value) {
  return r.list(value, [&](const Json& m) { return read_message(r, m); });
}

// ---- tools --------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> TOOL_FIELDS{"name", "description", "parameters"};
constexpr RecordShape TOOL{"struct Tool", TOOL_FIELDS, required({0, 1, 2})};

Tool read_tool(Reader& r, const Json& value) {
  Tool out;
  r.record(value, TOOL, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.name = r.string(v);
      break;
    case 1:
      out.description = r.string(v);
      break;
    default:
      out.parameters = read_map(r, v);
      break;
    }
  });
  return out;
}

std::vector<Tool> read_tool_list(Reader& r, const Json& value) {
  return r.list(value, [&](const Json& t) { return read_tool(r, t); });
}

// ---- configurations -----------------------------------------------------------------------------
// Every key is optional: what is not given keeps the default of the record.

constexpr std::array<std::string_view, 17> VRL3_FIELDS{"messages",
                                                       "template_id",
                                                       "template",
                                                       "template_jinja",
                                                       "use_jinja",
                                                       "dev_instruction",
                                                       "documents",
                                                       "available_tools",
                                                       "safety_mode",
                                                       "citation_quality",
                                                       "reasoning_type",
                                                       "skip_preamble",
                                                       "response_prefix",
                                                       "json_schema",
                                                       "json_mode",
                                                       "additional_template_fields",
                                                       "escaped_special_tokens"};
constexpr RecordShape VRL3{"struct RenderVrl3Options", VRL3_FIELDS, 0};

RenderVrl3Options read_vrl3(Reader& r, const Json& value) {
  RenderVrl3Options out;
  r.record(value, VRL3, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.messages = read_message_list(r, v);
      break;
    case 1:
      out.template_id = read_optional_string(r, v);
      break;
    case 2:
      out.template_ = r.string(v);
      break;
    case 3:
      out.template_jinja = r.string(v);
      break;
    case 4:
      out.use_jinja = r.boolean(v);
      break;
    case 5:
      out.dev_instruction = read_optional_string(r, v);
      break;
    case 6:
      out.documents = read_document_list(r, v);
      break;
    case 7:
      out.available_tools = read_tool_list(r, v);
      break;
    case 8:
      out.safety_mode =
          r.optional(v, [&](const Json& e) { return read_enum<SafetyMode>(r, e, SAFETY_MODE); });
      break;
    case 9:
      out.citation_quality = r.optional(
          v, [&](const Json& e) { return read_enum<CitationQuality>(r, e, CITATION_QUALITY); });
      break;
    case 10:
      out.reasoning_type = r.optional(
          v, [&](const Json& e) { return read_enum<ReasoningType>(r, e, REASONING_TYPE); });
      break;
    case 11:
      out.skip_preamble = r.boolean(v);
      break;
    case 12:
      out.response_prefix = read_optional_string(r, v);
      break;
    case 13:
      out.json_schema = read_optional_string(r, v);
      break;
    case 14:
      out.json_mode = r.boolean(v);
      break;
    case 15:
      out.additional_template_fields = read_map(r, v);
      break;
    default:
      out.escaped_special_tokens = read_string_map(r, v);
      break;
    }
  });
  return out;
}

constexpr std::array<std::string_view, 16> VRL4_FIELDS{"messages",
                                                       "template_id",
                                                       "template",
                                                       "template_jinja",
                                                       "use_jinja",
                                                       "dev_instruction",
                                                       "platform_instruction",
                                                       "documents",
                                                       "available_tools",
                                                       "grounding",
                                                       "reasoning_type",
                                                       "response_prefix",
                                                       "json_schema",
                                                       "json_mode",
                                                       "additional_template_fields",
                                                       "escaped_special_tokens"};
constexpr RecordShape VRL4{"struct RenderVrl4Options", VRL4_FIELDS, 0};

RenderVrl4Options read_vrl4(Reader& r, const Json& value) {
  RenderVrl4Options out;
  r.record(value, VRL4, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      out.messages = read_message_list(r, v);
      break;
    case 1:
      out.template_id = read_optional_string(r, v);
      break;
    case 2:
      out.template_ = r.string(v);
      break;
    case 3:
      out.template_jinja = r.string(v);
      break;
    case 4:
      out.use_jinja = r.boolean(v);
      break;
    case 5:
      out.dev_instruction = read_optional_string(r, v);
      break;
    case 6:
      out.platform_instruction = read_optional_string(r, v);
      break;
    case 7:
      out.documents = read_document_list(r, v);
      break;
    case 8:
      out.available_tools = read_tool_list(r, v);
      break;
    case 9:
      out.grounding =
          r.optional(v, [&](const Json& e) { return read_enum<Grounding>(r, e, GROUNDING); });
      break;
    case 10:
      out.reasoning_type = r.optional(
          v, [&](const Json& e) { return read_enum<ReasoningType>(r, e, REASONING_TYPE); });
      break;
    case 11:
      out.response_prefix = read_optional_string(r, v);
      break;
    case 12:
      out.json_schema = read_optional_string(r, v);
      break;
    case 13:
      out.json_mode = r.boolean(v);
      break;
    case 14:
      out.additional_template_fields = read_map(r, v);
      break;
    default:
      out.escaped_special_tokens = read_string_map(r, v);
      break;
    }
  });
  return out;
}

} // namespace

json::ReadResult<RenderVrl3Options> read_render_vrl3_options(const Json& value) {
  return Reader::run([&](Reader& r) { return read_vrl3(r, value); });
}

json::ReadResult<RenderVrl4Options> read_render_vrl4_options(const Json& value) {
  return Reader::run([&](Reader& r) { return read_vrl4(r, value); });
}

json::ReadResult<std::vector<Message>> read_messages(const Json& value) {
  return Reader::run([&](Reader& r) { return read_message_list(r, value); });
}

json::ReadResult<std::vector<Document>> read_documents(const Json& value) {
  return Reader::run([&](Reader& r) { return read_document_list(r, value); });
}

json::ReadResult<parsing::Source> read_source(const Json& value) {
  return Reader::run([&](Reader& r) { return read_source(r, value); });
}

json::ReadResult<parsing::FilterCitation> read_filter_citation(const Json& value) {
  return Reader::run([&](Reader& r) { return read_citation(r, value); });
}

std::optional<Role> role_from_word(std::string_view word) {
  if (auto p = word_position(ROLE, ascii_lower(word))) return static_cast<Role>(*p);
  return std::nullopt;
}

std::optional<ContentType> content_type_from_word(std::string_view word) {
  if (auto p = word_position(CONTENT_TYPE, ascii_lower(word))) {
    return static_cast<ContentType>(*p);
  }
  return std::nullopt;
}

} // namespace quenlo::request
