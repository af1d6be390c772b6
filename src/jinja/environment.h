// The public face of the Jinja engine: an environment holds options, filters, tests, globals and
// parsed templates, and renders a template with a JSON object of variables. Nothing thrown inside
// the engine leaves these functions; failures come back as `Error` values.
//
//   jinja::Environment env({.trim_blocks = true, .lstrip_blocks = true});
//   env.add_filter("shout", [](jinja::Context&, const jinja::Value& v, jinja::CallArgs&) {
//     return jinja::Value::string(jinja::to_str(v) + "!");
//   });
//   if (auto err = env.add_template("t", "{{ name|shout }}")) { /* err->to_string() */ }
//   auto out = env.render("t", {{"name", "Ada"}}); // out.ok() ? out.value() : out.error()
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jinja/callables.h"
#include "jinja/error.h"
#include "jinja/value.h"
#include "text/name_map.h"
#include "json/json.h"

namespace quenlo::jinja {

struct Options {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
  // Refuse methods that mutate lists and dicts, attributes starting with "_", and ranges of more
  // than 100000 items (the behaviour of an immutable sandbox).
  bool sandboxed = false;
  // Limits that turn into errors instead of exhausting the stack or memory.
  std::size_t max_depth = 200;                    // macro calls, recursive loops, nesting
  std::size_t max_output = std::size_t{64} << 20; // bytes of any rendered or computed text
  std::size_t max_iterations = 10'000'000;        // loop iterations of one render
  // The work budget of one render: one unit per statement and expression evaluated, plus one per
  // WORK_BYTES_PER_UNIT bytes of text and one per item that filters, methods and operators build.
  // Real chat templates stay far below the default; runaway templates end within seconds.
  std::uint64_t max_work = 50'000'000;
  // Seeds the choices of the `random` filter and `lipsum`: each render starts from this seed, so
  // its output is reproducible. Unset, each render draws a fresh seed from the system.
  std::optional<std::uint64_t> random_seed;
};

struct Template;

using text::NameMap;

class Result {
public:
  Result(std::string text) : v_(std::move(text)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  const std::string& value() const { return std::get<0>(v_); }
  std::string& value() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

private:
  std::variant<std::string, Error> v_;
};

class Environment {
public:
  explicit Environment(Options options = {});
  // An environment that falls back to `base` (which must outlive it) for the filters, tests,
  // globals and passthrough tags it does not register itself: a configuration built once and
  // shared, read-only, by environments that differ only in their templates and options.
  Environment(Options options, const Environment& base);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  const Options& options() const { return options_; }

  // Registering a name again replaces the earlier entry. Register before adding templates:
  // filter and test names are resolved when a template is parsed.
  void add_filter(std::string name, FilterFn fn);
  void add_test(std::string name, TestFn fn);
  void add_function(std::string name, FunctionFn fn);
  void add_global(std::string name, Json value);
  // A global that is already a template value (an object or a callable).
  void add_global_value(std::string name, Value value);
  // A block tag that renders its body unchanged (`{% name %}...{% endname %}`).
  void add_passthrough_tag(std::string name);

  // Parses `source` and keeps it under `name`; returns the syntax error if it does not parse.
  std::optional<Error> add_template(std::string name, std::string_view source);

  // Renders a template with `vars` (a JSON object; other values count as no variables). The
  // variables are borrowed for the duration of the call.
  Result render(std::string_view name, const Json& vars) const;

  // Lookups used by the evaluator.
  const FilterFn* find_filter(std::string_view name) const;
  const TestFn* find_test(std::string_view name) const;
  const Value* find_global(std::string_view name) const;
  bool is_passthrough_tag(std::string_view name) const;

private:
  // The built-in filters, tests and globals live in one shared, immutable environment built on
  // first use; every other environment holds only what its owner registers and falls back to its
  // base, which is that one unless given.
  struct BuiltinTag {};
  explicit Environment(BuiltinTag);
  static const Environment& builtins();

  Options options_;
  const Environment* base_ = nullptr; // null only for the built-in environment
  NameMap<FilterFn> filters_;
  NameMap<TestFn> tests_;
  NameMap<Value> globals_;
  // Most names a template looks up are render variables, not globals. Per first byte, a mask of
  // the lengths of the global names registered (lengths from 31 up share the last bit) answers
  // most of those lookups without hashing the name.
  std::array<std::uint32_t, 64> global_lengths_{};
  void note_global(std::string_view name);
  bool may_be_global(std::string_view name) const;
  std::vector<std::unique_ptr<Json>> global_json_; // storage that global values borrow
  std::vector<std::string> passthrough_tags_;
  NameMap<std::unique_ptr<Template>> templates_;
};

} // namespace quenlo::jinja
