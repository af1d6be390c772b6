// The environment: registration, template parsing, and the render boundary where engine
// exceptions become Error values with a line and column.
#include "jinja/environment.h"

#include <algorithm>
#include <new>

#include "jinja/builtins.h"
#include "jinja/eval.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/scopes.h"
#include "text/utf8.h"

namespace quenlo::jinja {

std::string Error::to_string() const {
  std::string s = message;
  if (line > 0) {
    s += " (";
    if (!template_name.empty()) s += template_name + ", ";
    s += "line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  } else if (!template_name.empty()) {
    s += " (" + template_name + ")";
  }
  return s;
}

namespace {

// Above this many tokens the scratch list is freed after use rather than kept for the next parse.
constexpr std::size_t MAX_KEPT_TOKENS = std::size_t{1} << 16;

Error make_error(const TemplateError& e, std::string_view name, std::string_view source) {
  Error err;
  err.kind = e.kind;
  err.message = e.message;
  err.template_name = std::string(name);
  if (e.offset != std::string::npos && e.offset <= source.size()) {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < e.offset; ++i)
      if (source[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    err.line = line;
    err.column = text::count_scalars(source.substr(line_start, e.offset - line_start)) + 1;
  }
  return err;
}

} // namespace

Environment::Environment(Options options) : options_(options) {}

Environment::Environment(BuiltinTag) {
  register_builtin_filters(*this);
  register_builtin_tests(*this);
  register_builtin_globals(*this);
}

const Environment& Environment::builtins() {
  static const Environment b{BuiltinTag{}};
  return b;
}

Environment::~Environment() = default;

void Environment::add_filter(std::string name, FilterFn fn) {
  filters_[std::move(name)] = std::move(fn);
}

void Environment::add_test(std::string name, TestFn fn) {
  tests_[std::move(name)] = std::move(fn);
}

void Environment::add_function(std::string name, FunctionFn fn) {
  Value v = make_function(name, std::move(fn));
  note_global(name);
  globals_[std::move(name)] = std::move(v);
}

void Environment::add_global(std::string name, Json value) {
  global_json_.push_back(std::make_unique<Json>(std::move(value)));
  note_global(name);
  globals_[std::move(name)] = Value::from_json(*global_json_.back());
}

void Environment::add_global_value(std::string name, Value value) {
  note_global(name);
  globals_[std::move(name)] = std::move(value);
}

namespace {

std::size_t first_byte_slot(std::string_view name) {
  return name.empty() ? 0 : static_cast<unsigned char>(name[0]) & 63;
}
std::uint32_t length_bit(std::string_view name) {
  return std::uint32_t{1} << std::min<std::size_t>(name.size(), 31);
}

} // namespace

void Environment::note_global(std::string_view name) {
  global_lengths_[first_byte_slot(name)] |= length_bit(name);
}

bool Environment::may_be_global(std::string_view name) const {
  return (global_lengths_[first_byte_slot(name)] & length_bit(name)) != 0;
}

void Environment::add_passthrough_tag(std::string name) {
  passthrough_tags_.push_back(std::move(name));
}

std::optional<Error> Environment::add_template(std::string name, std::string_view source) {
  auto t = std::make_unique<Template>();
  t->name = name;
  LexOptions lex{options_.trim_blocks, options_.lstrip_blocks, options_.keep_trailing_newline};
  try {
    t->source = normalise_source(source, lex);
    // The token list is scratch, one per thread, kept between templates: a fresh list for each
    // would be allocated and faulted in on every call, and cost as much as the parse itself.
    thread_local Tokens tokens;
    struct Release {
      ~Release() {
        if (tokens.list.capacity() > MAX_KEPT_TOKENS) tokens.list = {};
      }
    } release;
    tokenize(t->source, lex, tokens);
    t->pool.strings = std::move(tokens.decoded); // the tree's literals view them
    ParseOptions popt;
    popt.find_filter = [this](std::string_view n) { return find_filter(n); };
    popt.find_test = [this](std::string_view n) { return find_test(n); };
    popt.passthrough_tags = passthrough_tags_;
    popt.max_depth = options_.max_depth;
    popt.source = t->source;
    t->body = parse(tokens.list, popt, t->pool);
    t->locals = analyze_scopes(t->body);
  } catch (const TemplateError& e) {
    return make_error(e, name, t->source);
  } catch (const std::bad_alloc&) {
    Error err;
    err.kind = ErrorKind::Limit;
    err.message = "out of memory while parsing the template";
    err.template_name = name;
    return err;
  }
  templates_[std::move(name)] = std::move(t);
  return std::nullopt;
}

Result Environment::render(std::string_view name, const Json& vars) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    Error err;
    err.kind = ErrorKind::NotFound;
    err.message = "no template named '" + std::string(name) + "'";
    return err;
  }
  const Template& t = *it->second;
  try {
    Context ctx(*this, t, vars);
    return ctx.render();
  } catch (const TemplateError& e) {
    return make_error(e, t.name, t.source);
  } catch (const std::bad_alloc&) {
    Error err;
    err.kind = ErrorKind::Limit;
    err.message = "out of memory while rendering";
    err.template_name = t.name;
    return err;
  } catch (const std::exception& e) {
    Error err;
    err.kind = ErrorKind::Runtime;
    err.message = e.what();
    err.template_name = t.name;
    return err;
  }
}

namespace {

template <class Map> auto find_in(const Map& map, std::string_view name) {
  using Ptr = const typename Map::mapped_type*;
  if (map.empty()) return Ptr{nullptr};
  auto it = map.find(name);
  return it == map.end() ? Ptr{nullptr} : &it->second;
}

} // namespace

const FilterFn* Environment::find_filter(std::string_view name) const {
  if (auto* f = find_in(filters_, name)) return f;
  const Environment& b = builtins();
  return this == &b ? nullptr : find_in(b.filters_, name);
}

const TestFn* Environment::find_test(std::string_view name) const {
  if (auto* t = find_in(tests_, name)) return t;
  const Environment& b = builtins();
  return this == &b ? nullptr : find_in(b.tests_, name);
}

const Value* Environment::find_global(std::string_view name) const {
  if (may_be_global(name))
    if (auto* g = find_in(globals_, name)) return g;
  const Environment& b = builtins();
  return this == &b || !b.may_be_global(name) ? nullptr : find_in(b.globals_, name);
}

// ---- Context entry points that need the environment --------------------------------------------

Value Context::filter(std::string_view name, const Value& input, CallArgs& args) {
  const FilterFn* f = env_.find_filter(name);
  if (!f) fail(ErrorKind::Runtime, "no filter named '" + std::string(name) + "'");
  Value r = (*f)(*this, input, args);
  charge_result(r);
  return r;
}

bool Context::test(std::string_view name, const Value& input, CallArgs& args) {
  const TestFn* t = env_.find_test(name);
  if (!t) fail(ErrorKind::Runtime, "no test named '" + std::string(name) + "'");
  return (*t)(*this, input, args);
}

} // namespace quenlo::jinja
