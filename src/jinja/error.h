// Errors of the Jinja engine: the value returned to callers, and the exception used inside the
// engine to unwind to the public boundary.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace quenlo::jinja {

enum class ErrorKind {
  Syntax,    // the template does not parse
  Undefined, // an operation on an undefined value that is not lenient
  Type,      // an operation on values of the wrong kind
  Runtime,   // a failure raised by the template itself or by a filter
  Security,  // an operation the sandbox refuses
  Limit,     // recursion depth, output size or loop iterations exceeded
  NotFound,  // no template of that name
};

struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;
  std::string template_name;
  std::size_t line = 0;   // 1-based; 0 when unknown
  std::size_t column = 0; // 1-based, in Unicode scalar values; 0 when unknown

  // "message (line L, column C)", the form shown to template authors.
  std::string to_string() const;
};

// Thrown inside the engine only; `offset` is the byte offset in the source, or npos.
struct TemplateError : std::exception {
  ErrorKind kind;
  std::string message;
  std::size_t offset;
  TemplateError(ErrorKind k, std::string m, std::size_t off = std::string::npos)
      : kind(k), message(std::move(m)), offset(off) {}
  const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] inline void fail(ErrorKind kind, std::string message,
                              std::size_t offset = std::string::npos) {
  throw TemplateError(kind, std::move(message), offset);
}

} // namespace quenlo::jinja
