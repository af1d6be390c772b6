// Display texts of QuenloError.
#include "templating/error.h"

namespace quenlo::templating {

// The engine error is moved to the heap, so the variant's active alternative, and thus kind(),
// becomes the matching Kind.
QuenloError::QuenloError(json::JsonError error)
    : error_(std::make_unique<json::JsonError>(std::move(error))) {}
QuenloError::QuenloError(liquid::Error error)
    : error_(std::make_unique<liquid::Error>(std::move(error))) {}
QuenloError::QuenloError(jinja::Error error)
    : error_(std::make_unique<jinja::Error>(std::move(error))) {}

// The error starts as monostate (Unknown) and becomes TemplateValidation once the string is
// emplaced; the string is the whole message.
QuenloError QuenloError::template_validation(std::string message) {
  QuenloError e;
  e.error_.emplace<std::string>(std::move(message));
  return e;
}

// std::get_if yields null whenever the variant holds another alternative, so each accessor answers
// only for its own kind.
const json::JsonError* QuenloError::json_error() const {
  auto* p = std::get_if<std::unique_ptr<json::JsonError>>(&error_);
  return p ? p->get() : nullptr;
}
const liquid::Error* QuenloError::liquid_error() const {
  auto* p = std::get_if<std::unique_ptr<liquid::Error>>(&error_);
  return p ? p->get() : nullptr;
}
const jinja::Error* QuenloError::jinja_error() const {
  auto* p = std::get_if<std::unique_ptr<jinja::Error>>(&error_);
  return p ? p->get() : nullptr;
}
const std::string* QuenloError::validation_message() const {
  return std::get_if<std::string>(&error_);
}

// kind() is the variant's index, so the accessor used in each case is non-null there; Unknown
// breaks out to the fallback text below.
std::string QuenloError::to_string() const {
  switch (kind()) {
  case Kind::Unknown:
    break;
  case Kind::JsonSerialization:
    return "JSON serialization error: " + json_error()->to_string();
  case Kind::LiquidTemplate:
    return "Template parsing error: " + liquid_error()->to_string();
  case Kind::JinjaTemplate:
    return "Template parsing error: " + jinja_error()->to_string();
  case Kind::TemplateValidation:
    return "Template validation error: " + *validation_message();
  }
  return "unknown quenlo error";
}

} // namespace quenlo::templating
