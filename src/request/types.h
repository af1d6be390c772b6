// The records of one chat request to be rendered: messages with their content items, tool calls
// and citations, tool definitions, documents, and the two render configurations. Plain values;
// src/request/reader.h reads them from JSON.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/types.h"
#include "json/json.h"

namespace quenlo::request {

// The enumerations keep their values in this order: the C interface passes them as numbers.

enum class Role : std::uint8_t { Unknown, System, User, Chatbot, Tool };
enum class ContentType : std::uint8_t { Unknown, Text, Thinking, Image, Document, Multipart };
enum class CitationQuality : std::uint8_t { Unknown, Off, On };
enum class SafetyMode : std::uint8_t { Unknown, None, Strict, Contextual };
enum class Grounding : std::uint8_t { Unknown, Enabled, Disabled };
enum class ReasoningType : std::uint8_t { Unknown, Enabled, Disabled };

// The text with which a value reaches a template: "USER", "text", "ON", "STRICT", "ENABLED".
// `ReasoningType` has none: templates receive it as booleans.
std::string_view template_text(Role value);
std::string_view template_text(ContentType value);
std::string_view template_text(CitationQuality value);
std::string_view template_text(SafetyMode value);
std::string_view template_text(Grounding value);

// A document: a JSON object whose `id` entry, when a string, identifies it.
using Document = json::Json;

struct Image {
  std::string template_placeholder; // the text that stands for the image in the prompt
  bool operator==(const Image&) const = default;
};

// One content item. Which member carries it follows `type`; the reader does not check that the
// matching member is present (preparation decides what an absent one means).
struct Content {
  ContentType type = ContentType::Unknown;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<Image> image;
  std::optional<Document> document;
  std::optional<std::vector<Content>> multipart;
  bool operator==(const Content&) const = default;
};

// A tool offered to the model.
struct Tool {
  std::string name;
  std::string description;
  json::Json parameters = json::Json::object(); // the JSON schema of the parameters
  bool operator==(const Tool&) const = default;
};

// A call made by the model in an earlier turn.
struct ToolCall {
  std::string id;
  std::string name;
  std::string parameters; // the arguments as JSON text, not parsed
  bool operator==(const ToolCall&) const = default;
};

// One chat turn.
struct Message {
  Role role = Role::Unknown;
  std::vector<Content> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::vector<parsing::FilterCitation> citations;
  bool operator==(const Message&) const = default;
};

// Format 3. Every member not given by the caller keeps the value below.
struct RenderVrl3Options {
  std::vector<Message> messages;
  std::optional<std::string> template_id;
  std::string template_ = default_liquid_template(); // Liquid source, not a name
  std::string template_jinja;                        // empty: the default built-in Jinja template
  bool use_jinja = false;
  std::optional<std::string> dev_instruction;
  std::vector<Document> documents;
  std::vector<Tool> available_tools;
  std::optional<SafetyMode> safety_mode;
  std::optional<CitationQuality> citation_quality = CitationQuality::On;
  std::optional<ReasoningType> reasoning_type;
  bool skip_preamble = false;
  std::optional<std::string> response_prefix;
  std::optional<std::string> json_schema;
  bool json_mode = false;
  json::Json additional_template_fields = json::Json::object();
  // Replacements for user-provided text; std::map iterates in ascending byte order of the keys.
  std::map<std::string, std::string> escaped_special_tokens;
  bool operator==(const RenderVrl3Options&) const = default;

  static std::string default_liquid_template();
};

// Formats 4 and 5.
struct RenderVrl4Options {
  std::vector<Message> messages;
  std::optional<std::string> template_id;
  std::string template_ = default_liquid_template();
  std::string template_jinja;
  bool use_jinja = false;
  std::optional<std::string> dev_instruction;
  std::optional<std::string> platform_instruction;
  std::vector<Document> documents;
  std::vector<Tool> available_tools;
  std::optional<Grounding> grounding = Grounding::Enabled;
  std::optional<ReasoningType> reasoning_type;
  std::optional<std::string> response_prefix;
  std::optional<std::string> json_schema;
  bool json_mode = false;
  json::Json additional_template_fields = json::Json::object();
  std::map<std::string, std::string> escaped_special_tokens;
  // Never read from input: set by the format-5 entry point for the Jinja variables.
  bool xelt_format = false;
  bool operator==(const RenderVrl4Options&) const = default;

  static std::string default_liquid_template();
};

} // namespace quenlo::request
