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

// Above this many tokens (or bytes of decoded literals) the scratch storage is freed after use
// rather than kept for the next parse.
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

Environment::Environment(Options options) : options_(options), base_(&builtins()) {}

Environment::Environment(Options options, const Environment& base)
    : options_(options), base_(&base) {}

Environment::Environment(BuiltinTag) {
  register_builtin_filters(*this);
  register_builtin_tests(*this);
  register_builtin_globals(*this);
}

// A function-local static, so the built-in environment is built once, on first use, even when
// several threads ask at the same time.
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

// note_global runs before the last line because that line moves name out.
void Environment::add_function(std::string name, FunctionFn fn) {
  Value v = make_function(name, std::move(fn));
  note_global(name);
  globals_[std::move(name)] = std::move(v);
}

void Environment::add_global(std::string name, Json value) {
  // Each Json is boxed, so growing global_json_ never moves one that an earlier Value::from_json
  // call was given.
  global_json_.push_back(std::make_unique<Json>(std::move(value)));
  note_global(name);
  globals_[std::move(name)] = Value::from_json(*global_json_.back());
}

void Environment::add_global_value(std::string name, Value value) {
  note_global(name);
  globals_[std::move(name)] = std::move(value);
}

namespace {

// Together with length_bit, this forms a coarse filter of registered global names: 64 slots keyed
// by the low six bits of the first byte, each holding a bit per length, with lengths capped at 31.
// For example, "range" sets bit 5 in slot 50 ('r' is 0x72).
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

// False means the name is surely not among this environment's globals. True can be a false hit for
// another name with the same first-byte slot and length, such as "abc" after "azz" is registered.
bool Environment::may_be_global(std::string_view name) const {
  return (global_lengths_[first_byte_slot(name)] & length_bit(name)) != 0;
}

void Environment::add_passthrough_tag(std::string name) {
  passthrough_tags_.push_back(std::move(name));
}

// On any error, nothing is stored and an existing template of the same name stays. On success, the
// new template replaces it. Exceptions other than TemplateError and bad_alloc propagate to the
// caller.
std::optional<Error> Environment::add_template(std::string name, std::string_view source) {
  auto t = std::make_unique<Template>();
  // name is copied here because it is moved into templates_ only after the parse, and the error
  // paths still use it.
  t->name = name;
  LexOptions lex{options_.trim_blocks, options_.lstrip_blocks, options_.keep_trailing_newline};
  try {
    t->source = normalise_source(source, lex);
    // The token list is scratch, one per thread, kept between templates: a fresh list for each
    // would be allocated and faulted in on every call, and cost as much as the parse itself.
    thread_local Tokens tokens;
    // The destructor runs at scope exit on both success and throw, dropping scratch buffers whose
    // capacity has grown past 65536.
    struct Release {
      ~Release() {
        if (tokens.list.capacity() > MAX_KEPT_TOKENS) tokens.list = {};
        if (tokens.decoded.capacity() > MAX_KEPT_TOKENS) tokens.decoded = {};
      }
    } release;
    tokenize(t->source, lex, tokens);
    // A tree takes about 110-130 bytes per token, so most parses fit the arena's first block.
    t->pool.arena.reserve(tokens.list.size() * 128 + 1024);
    ParseOptions popt;
    // Filters, tests and passthrough tags are resolved through this environment and its base chain
    // at parse time.
    popt.find_filter = [this](std::string_view n) { return find_filter(n); };
    popt.find_test = [this](std::string_view n) { return find_test(n); };
    popt.is_passthrough_tag = [this](std::string_view n) { return is_passthrough_tag(n); };
    popt.max_depth = options_.max_depth;
    popt.source = t->source;
    ScopeLog scopes;
    t->body = parse(tokens, popt, t->pool, scopes);
    t->locals = scopes.resolve(t->pool.arena);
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

// Only this environment's own templates are searched, not its base's. Each render builds a fresh
// Context. Exceptions outside the std::exception hierarchy are not caught.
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

// Both branches return Ptr, so auto deduces a single return type.
template <class Map> auto find_in(const Map& map, std::string_view name) {
  using Ptr = const typename Map::mapped_type*;
  // Environments layered on the built-in one mostly register a handful of names, which a scan
  // finds sooner than hashing the name does.
  if (map.size() <= 4) {
    for (const auto& [key, value] : map)
      if (key == name) return &value;
    return Ptr{nullptr};
  }
  auto it = map.find(name);
  return it == map.end() ? Ptr{nullptr} : &it->second;
}

} // namespace

const FilterFn* Environment::find_filter(std::string_view name) const {
  if (auto* f = find_in(filters_, name)) return f;
  return base_ ? base_->find_filter(name) : nullptr;
}

const TestFn* Environment::find_test(std::string_view name) const {
  if (auto* t = find_in(tests_, name)) return t;
  return base_ ? base_->find_test(name) : nullptr;
}

const Value* Environment::find_global(std::string_view name) const {
  // A miss in the length filter skips this environment's map, but the base chain is still
  // searched.
  if (may_be_global(name))
    if (auto* g = find_in(globals_, name)) return g;
  return base_ ? base_->find_global(name) : nullptr;
}

bool Environment::is_passthrough_tag(std::string_view name) const {
  for (const auto& tag : passthrough_tags_)
    if (tag == name) return true;
  return base_ && base_->is_passthrough_tag(name);
}

// ---- Context entry points that need the environment --------------------------------------------

Value Context::filter(std::string_view name, const Value& input, CallArgs& args) {
  const FilterFn* f = env_.find_filter(name);
  if (!f) fail(ErrorKind::Runtime, "no filter named '" + std::string(name) + "'");
  Value r = (*f)(*this, input, args);
  // Test results are booleans and go through no such charge.
  charge_result(r);
  return r;
}

bool Context::test(std::string_view name, const Value& input, CallArgs& args) {
  const TestFn* t = env_.find_test(name);
  if (!t) fail(ErrorKind::Runtime, "no test named '" + std::string(name) + "'");
  return (*t)(*this, input, args);
}

} // namespace quenlo::jinja
