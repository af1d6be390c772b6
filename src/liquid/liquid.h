// Public interface of the Liquid engine: parse a template once, render it with a JSON object of
// variables. Errors are values carrying the template name, line and column; nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/json.h"

namespace quenlo::liquid {

// Resource limits. Each one, when exceeded, ends the parse or render with an Error.
struct Limits {
  std::size_t max_depth = 100; // nesting of blocks, and of brackets and ranges in an expression
  std::size_t max_output_bytes = 64u * 1024 * 1024; // total rendered text, captures included
  std::size_t max_loop_iterations = 1'000'000;      // `for` and `tablerow` bodies, summed
  std::size_t max_filter_work = 256u * 1024 * 1024; // string bytes and list items filters walk
};

struct Error {
  std::string template_name;
  std::size_t line = 0;   // 1-based; 0 when the error has no place in the source
  std::size_t column = 0; // 1-based, in Unicode scalar values
  std::string message;

  // "name:line:column: message" (the place is left out when unknown).
  std::string to_string() const;
};

template <class T> class Result {
public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

struct TemplateImpl;

// A parsed template. Cheap to copy (shared, immutable); render may be called any number of
// times, from several threads at once.
class Template {
public:
  static Result<Template> parse(std::string name, std::string source, const Limits& limits = {});

  // `variables` must be a JSON object (or null for none). It is borrowed for the call only.
  Result<std::string> render(const json::Json& variables, const Limits& limits = {}) const;

  const std::string& name() const;

private:
  explicit Template(std::shared_ptr<const TemplateImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const TemplateImpl> impl_;
};

// Parse and render in one call.
Result<std::string> render(std::string name, std::string source, const json::Json& variables,
                           const Limits& limits = {});

} // namespace quenlo::liquid
