// QuenloError: the one error type of preparation and rendering, and Result, the value-or-error
// those operations return. Callers see an error only through its display text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "jinja/error.h"
#include "liquid/liquid.h"
#include "json/write.h"

namespace quenlo::templating {

class QuenloError {
public:
  enum class Kind : unsigned char {
    Unknown,            // "unknown quenlo error"
    JsonSerialization,  // a value that could not be written as JSON, or text that is not JSON
    LiquidTemplate,     // the Liquid engine failed to parse or render
    JinjaTemplate,      // the Jinja engine failed to add, find or render the template
    TemplateValidation, // the request does not fit the template's expectations
  };

  QuenloError() = default; // Unknown

  // The engine and writer errors are kept whole, so that their place in the source (line,
  // column, template name) reaches the caller. Implicit, so code returns them as they come.
  QuenloError(json::JsonError error);
  QuenloError(liquid::Error error);
  QuenloError(jinja::Error error);

  static QuenloError template_validation(std::string message);

  Kind kind() const { return static_cast<Kind>(error_.index()); }

  // The carried value, or null when the error is of another kind.
  const json::JsonError* json_error() const;
  const liquid::Error* liquid_error() const;
  const jinja::Error* jinja_error() const;
  const std::string* validation_message() const;

  // "Template validation error: ...", "Template parsing error: ...", "JSON serialization
  // error: ..." followed by the carried error's own display text, or "unknown quenlo error".
  std::string to_string() const;

private:
  // One owned pointer per engine error keeps the error (and every Result holding one) small.
  std::variant<std::monostate, std::unique_ptr<json::JsonError>, std::unique_ptr<liquid::Error>,
               std::unique_ptr<jinja::Error>, std::string>
      error_;
};

// A value or the QuenloError that prevented it.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(QuenloError error) : v_(std::in_place_index<1>, std::move(error)) {}
  Result(json::JsonError error) : Result(QuenloError(std::move(error))) {}
  Result(liquid::Error error) : Result(QuenloError(std::move(error))) {}
  Result(jinja::Error error) : Result(QuenloError(std::move(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const QuenloError& error() const& { return std::get<1>(v_); }
  QuenloError&& error() && { return std::get<1>(std::move(v_)); }

private:
  std::variant<T, QuenloError> v_;
};

} // namespace quenlo::templating
