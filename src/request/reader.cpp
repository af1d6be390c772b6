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
  // Sets one bit per listed field position, so required({0, 1}) gives 0b11 (3) and required({0, 1,
  // 2, 3, 4}) gives 31; a position must be below 64 for the shift to stay defined.
  std::uint64_t mask = 0;
  for (unsigned p : positions)
    mask |= std::uint64_t{1} << p;
  return mask;
}

// ---- enumerations -------------------------------------------------------------------------------

struct EnumWords {
  // The enumeration's name as error messages print it, e.g. "Role".
  std::string_view name;
  std::span<const std::string_view> words; // in the order of the enumeration's values
};

// A word's index in its array is the value it reads as, so each array must list its words in the
// enumeration's declared order, with "unknown" first as value 0.
constexpr std::array<std::string_view, 5> ROLE_WORDS{"unknown", "system", "user", "chatbot",
                                                     "tool"};
constexpr std::array<std::string_view, 6> CONTENT_TYPE_WORDS{"unknown", "text",     "thinking",
                                                             "image",   "document", "multipart"};
constexpr std::array<std::string_view, 3> CITATION_QUALITY_WORDS{"unknown", "off", "on"};
constexpr std::array<std::string_view, 4> SAFETY_MODE_WORDS{"unknown", "none", "strict",
                                                            "contextual"};
constexpr std::array<std::string_view, 3> GROUNDING_WORDS{"unknown", "enabled", "disabled"};
constexpr std::array<std::string_view, 3> REASONING_TYPE_WORDS{"unknown", "enabled", "disabled"};

// Each EnumWords pairs a printed name with its word array; the span views a namespace-scope
// constexpr array, which lives for the whole program.
constexpr EnumWords ROLE{"Role", ROLE_WORDS};
constexpr EnumWords CONTENT_TYPE{"ContentType", CONTENT_TYPE_WORDS};
constexpr EnumWords CITATION_QUALITY{"CitationQuality", CITATION_QUALITY_WORDS};
constexpr EnumWords SAFETY_MODE{"SafetyMode", SAFETY_MODE_WORDS};
constexpr EnumWords GROUNDING{"Grounding", GROUNDING_WORDS};
constexpr EnumWords REASONING_TYPE{"ReasoningType", REASONING_TYPE_WORDS};

// Only A to Z are lowered: other bytes, UTF-8 sequences included, are compared as they are.
std::string ascii_lower(std::string_view word) {
  // A copy is lowered, leaving the caller's view untouched; "ChatBot" becomes "chatbot".
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Linear search over at most six words; the input must already be lowered, since the tables hold
// only lowercase words.
std::optional<std::size_t> word_position(const EnumWords& e, std::string_view lowered) {
  for (std::size_t i = 0; i < e.words.size(); ++i) {
    if (e.words[i] == lowered) return i;
  }
  return std::nullopt;
}

// Reads a string, lowers it and casts its table position to E: "USER" becomes "user", position 2,
// the Role with value 2.
template <class E> E read_enum(const Reader& r, const Json& value, const EnumWords& e) {
  const std::string lowered = ascii_lower(r.string(value));
  if (auto position = word_position(e, lowered)) return static_cast<E>(*position);
  // On no match the message quotes the lowered word and lists every word, e.g. invalid Role
  // 'admin', expected one of: unknown, system, user, chatbot, tool.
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
  // The presence test is left to r.optional; any value it passes on is read as a string.
  return r.optional(value, [&](const Json& v) { return r.string(v); });
}

Json read_map(const Reader& r, const Json& value) {
  return r.map(value);
}

std::vector<Document> read_document_list(Reader& r, const Json& value) {
  // Every document must be a map; its content is kept as a Json value with no check of its keys.
  return r.list(value, [&](const Json& v) { return read_map(r, v); });
}

std::map<std::string, std::string> read_string_map(Reader& r, const Json& value) {
  std::map<std::string, std::string> out;
  // Assignment rather than insert, so if a key were reported twice its last value would win;
  // std::map keeps the keys sorted.
  r.entries(value, [&](const std::string& key, const Json& v) { out[key] = r.string(v); });
  return out;
}

// ---- citations ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> SOURCE_FIELDS{"tool_call_index", "tool_result_indices",
                                                        "document_ids"};
// Only tool_call_index and tool_result_indices are required (mask 3); document_ids may be left
// out.
constexpr RecordShape SOURCE{"struct Source", SOURCE_FIELDS, required({0, 1}), true};

parsing::Source read_source(Reader& r, const Json& value) {
  parsing::Source out;
  r.record(value, SOURCE, [&](std::size_t field, const Json& v) {
    // field is the key's index in SOURCE_FIELDS, so default stands for position 2, document_ids.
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
// All five keys are required (mask 31), is_thinking included.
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
      // Each source is read with the same rules as read_source, its required keys included.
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
// One required key, template_placeholder.
constexpr RecordShape IMAGE{"struct Image", IMAGE_FIELDS, required({0})};

Image read_image(Reader& r, const Json& value) {
  Image out;
  // The field index is ignored because the shape has only one key.
  r.record(value, IMAGE,
           [&](std::size_t, const Json& v) { out.template_placeholder = r.string(v); });
  return out;
}

constexpr std::array<std::string_view, 6> CONTENT_FIELDS{"type",  "text",     "thinking",
                                                         "image", "document", "multipart"};
// Only type is required; read_content does not check that the keys present match type, so a text
// item may still carry an image.
constexpr RecordShape CONTENT{"struct Content", CONTENT_FIELDS, required({0})};

Content read_content(Reader& r, const Json& value) {
  Content out;
  r.record(value, CONTENT, [&](std::size_t field, const Json& v) {
    switch (field) {
    case 0:
      // type accepts its words in any ASCII case.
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
      // Parts are read by read_content itself, so multipart items may nest to any depth, each
      // level under the same rules.
      out.multipart = r.optional(v, [&](const Json& parts) {
        return r.list(parts, [&](const Json& part) { return read_content(r, part); });
      });
      break;
    }
  });
  return out;
}

constexpr std::array<std::string_view, 3> TOOL_CALL_FIELDS{"id", "name", "parameters"};
// All three keys are required, and parameters is read as a string, unlike a Tool's parameters,
// which must be a map.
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
// Only role is required; a message without content, tool_calls or citations keeps those members as
// Message's defaults.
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
      // tool_call_id is read like the other optional strings; which roles need it is not checked
      // here.
      out.tool_call_id = read_optional_string(r, v);
      break;
    default:
      // Citations follow the same record rules as read_filter_citation.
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
// All three keys are required; parameters must be a map and is kept as JSON.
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
// Every key is optional: what is not given keeps the default of the record. The two configurations
// share most keys, so each key's reader is written once and each configuration is a table of them
// in its key order (the order error messages and the record shape use).

template <class Options> struct OptionField {
  // The JSON key; option_names copies these into the record shape, so a key's table index is also
  // its field number.
  std::string_view name;
  // A plain function pointer: the capture-less lambdas below convert to it, which lets the tables
  // be constexpr.
  void (*read)(Reader& r, const Json& v, Options& out);
};

// Builds the key list from the table itself, so names and readers cannot fall out of step:
// names[i] belongs to fields[i].
template <class Options, std::size_t N>
constexpr std::array<std::string_view, N>
option_names(const std::array<OptionField<Options>, N>& fields) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i)
    names[i] = fields[i].name;
  return names;
}

// Starts from a default-constructed Options, so absent keys keep its defaults, and dispatches each
// present key by its index into fields.
template <class Options, std::size_t N>
Options read_options(Reader& r, const Json& value, const RecordShape& shape,
                     const std::array<OptionField<Options>, N>& fields) {
  Options out;
  r.record(value, shape, [&](std::size_t field, const Json& v) { fields[field].read(r, v, out); });
  return out;
}

// Each shared key is one variable template, instantiated per configuration type; the lambda needs
// a member of that name on O.
template <class O>
constexpr OptionField<O> MESSAGES{
    "messages", [](Reader& r, const Json& v, O& o) { o.messages = read_message_list(r, v); }};
template <class O>
constexpr OptionField<O> TEMPLATE_ID{"template_id", [](Reader& r, const Json& v, O& o) {
                                       o.template_id = read_optional_string(r, v);
                                     }};
template <class O>
constexpr OptionField<O> TEMPLATE{
    "template", [](Reader& r, const Json& v, O& o) { o.template_ = r.string(v); }};
template <class O>
constexpr OptionField<O> TEMPLATE_JINJA{
    "template_jinja", [](Reader& r, const Json& v, O& o) { o.template_jinja = r.string(v); }};
template <class O>
constexpr OptionField<O> USE_JINJA{
    "use_jinja", [](Reader& r, const Json& v, O& o) { o.use_jinja = r.boolean(v); }};
template <class O>
constexpr OptionField<O> DEV_INSTRUCTION{"dev_instruction", [](Reader& r, const Json& v, O& o) {
                                           o.dev_instruction = read_optional_string(r, v);
                                         }};
template <class O>
constexpr OptionField<O> DOCUMENTS{
    "documents", [](Reader& r, const Json& v, O& o) { o.documents = read_document_list(r, v); }};
template <class O>
constexpr OptionField<O> AVAILABLE_TOOLS{"available_tools", [](Reader& r, const Json& v, O& o) {
                                           o.available_tools = read_tool_list(r, v);
                                         }};
template <class O>
constexpr OptionField<O> REASONING_TYPE_FIELD{
    "reasoning_type", [](Reader& r, const Json& v, O& o) {
      // A reasoning_type value is matched case-insensitively; r.optional decides whether a value
      // is present at all.
      o.reasoning_type = r.optional(
          v, [&](const Json& e) { return read_enum<ReasoningType>(r, e, REASONING_TYPE); });
    }};
template <class O>
constexpr OptionField<O> RESPONSE_PREFIX{"response_prefix", [](Reader& r, const Json& v, O& o) {
                                           o.response_prefix = read_optional_string(r, v);
                                         }};
template <class O>
constexpr OptionField<O> JSON_SCHEMA{"json_schema", [](Reader& r, const Json& v, O& o) {
                                       o.json_schema = read_optional_string(r, v);
                                     }};
template <class O>
constexpr OptionField<O> JSON_MODE{
    "json_mode", [](Reader& r, const Json& v, O& o) { o.json_mode = r.boolean(v); }};
template <class O>
constexpr OptionField<O> ADDITIONAL_TEMPLATE_FIELDS{
    "additional_template_fields",
    [](Reader& r, const Json& v, O& o) { o.additional_template_fields = read_map(r, v); }};
// Each entry's value under escaped_special_tokens is read as a string.
template <class O>
constexpr OptionField<O> ESCAPED_SPECIAL_TOKENS{
    "escaped_special_tokens",
    [](Reader& r, const Json& v, O& o) { o.escaped_special_tokens = read_string_map(r, v); }};

using Vrl3 = RenderVrl3Options;
// Fourteen keys are shared with VRL4_OPTIONS; safety_mode, citation_quality and skip_preamble
// exist only here.
constexpr std::array<OptionField<Vrl3>, 17> VRL3_OPTIONS{
    MESSAGES<Vrl3>,
    TEMPLATE_ID<Vrl3>,
    TEMPLATE<Vrl3>,
    TEMPLATE_JINJA<Vrl3>,
    USE_JINJA<Vrl3>,
    DEV_INSTRUCTION<Vrl3>,
    DOCUMENTS<Vrl3>,
    AVAILABLE_TOOLS<Vrl3>,
    OptionField<Vrl3>{"safety_mode",
                      [](Reader& r, const Json& v, Vrl3& o) {
                        // safety_mode takes unknown, none, strict or contextual, in any ASCII
                        // case.
                        o.safety_mode = r.optional(v, [&](const Json& e) {
                          return read_enum<SafetyMode>(r, e, SAFETY_MODE);
                        });
                      }},
    OptionField<Vrl3>{"citation_quality",
                      [](Reader& r, const Json& v, Vrl3& o) {
                        // citation_quality takes unknown, off or on.
                        o.citation_quality = r.optional(v, [&](const Json& e) {
                          return read_enum<CitationQuality>(r, e, CITATION_QUALITY);
                        });
                      }},
    REASONING_TYPE_FIELD<Vrl3>,
    OptionField<Vrl3>{"skip_preamble",
                      [](Reader& r, const Json& v, Vrl3& o) { o.skip_preamble = r.boolean(v); }},
    RESPONSE_PREFIX<Vrl3>,
    JSON_SCHEMA<Vrl3>,
    JSON_MODE<Vrl3>,
    ADDITIONAL_TEMPLATE_FIELDS<Vrl3>,
    ESCAPED_SPECIAL_TOKENS<Vrl3>,
};
// Computed at compile time from the table, so adding an entry adds its key with no second list to
// edit; the array size must still match the entry count.
constexpr auto VRL3_FIELDS = option_names(VRL3_OPTIONS);
constexpr RecordShape VRL3{"struct RenderVrl3Options", VRL3_FIELDS, 0};

using Vrl4 = RenderVrl4Options;
// Sixteen keys: the fourteen shared ones plus platform_instruction and grounding, which only this
// configuration reads.
constexpr std::array<OptionField<Vrl4>, 16> VRL4_OPTIONS{
    MESSAGES<Vrl4>,
    TEMPLATE_ID<Vrl4>,
    TEMPLATE<Vrl4>,
    TEMPLATE_JINJA<Vrl4>,
    USE_JINJA<Vrl4>,
    DEV_INSTRUCTION<Vrl4>,
    OptionField<Vrl4>{"platform_instruction",
                      [](Reader& r, const Json& v, Vrl4& o) {
                        // platform_instruction is an optional string, read like dev_instruction.
                        o.platform_instruction = read_optional_string(r, v);
                      }},
    DOCUMENTS<Vrl4>,
    AVAILABLE_TOOLS<Vrl4>,
    OptionField<Vrl4>{"grounding",
                      [](Reader& r, const Json& v, Vrl4& o) {
                        // grounding takes unknown, enabled or disabled, in any ASCII case.
                        o.grounding = r.optional(v, [&](const Json& e) {
                          return read_enum<Grounding>(r, e, GROUNDING);
                        });
                      }},
    REASONING_TYPE_FIELD<Vrl4>,
    RESPONSE_PREFIX<Vrl4>,
    JSON_SCHEMA<Vrl4>,
    JSON_MODE<Vrl4>,
    ADDITIONAL_TEMPLATE_FIELDS<Vrl4>,
    ESCAPED_SPECIAL_TOKENS<Vrl4>,
};
constexpr auto VRL4_FIELDS = option_names(VRL4_OPTIONS);
constexpr RecordShape VRL4{"struct RenderVrl4Options", VRL4_FIELDS, 0};

// The shape and the table both come from VRL3_OPTIONS, so their indexes agree.
RenderVrl3Options read_vrl3(Reader& r, const Json& value) {
  return read_options(r, value, VRL3, VRL3_OPTIONS);
}

RenderVrl4Options read_vrl4(Reader& r, const Json& value) {
  return read_options(r, value, VRL4, VRL4_OPTIONS);
}

} // namespace

// Entry for a whole Vrl3 configuration; the messages, documents, tools and citations inside it go
// through the same record readers as the narrower entries below.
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

// The inner call passes two arguments, so it resolves to the internal read_source overload rather
// than recursing into this one.
json::ReadResult<parsing::Source> read_source(const Json& value) {
  return Reader::run([&](Reader& r) { return read_source(r, value); });
}

json::ReadResult<parsing::FilterCitation> read_filter_citation(const Json& value) {
  return Reader::run([&](Reader& r) { return read_citation(r, value); });
}

// Same lookup as read_enum but yields nullopt instead of failing: "Chatbot" gives the Role with
// value 3, and "unknown" is accepted as value 0.
std::optional<Role> role_from_word(std::string_view word) {
  if (auto p = word_position(ROLE, ascii_lower(word))) return static_cast<Role>(*p);
  return std::nullopt;
}

// Same case-insensitive lookup over the content-type words; "Multipart" gives value 5.
std::optional<ContentType> content_type_from_word(std::string_view word) {
  if (auto p = word_position(CONTENT_TYPE, ascii_lower(word))) {
    return static_cast<ContentType>(*p);
  }
  return std::nullopt;
}

} // namespace quenlo::request
