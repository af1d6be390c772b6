// The environment published chat templates are written for (`quenlo jinja --hf`): an immutable
// sandbox, loop controls, the `generation` block, the clock, raise_exception and a `tojson` with
// json.dumps' options.
#include "templating/hf_env.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "jinja/eval.h"
#include "text/utf8.h"

namespace quenlo::templating {

using jinja::CallArgs;
using jinja::Context;
using jinja::ErrorKind;
using jinja::Kind;
using jinja::Value;

namespace {

// Python's json.dumps with ensure_ascii, indent, separators and sort_keys.
struct PyJson {
  // The defaults give json.dumps' compact single-line output: no indentation, ", " between items
  // and ": " after keys.
  bool ensure_ascii = false;
  bool sort_keys = false;
  bool pretty = false;
  std::string indent;
  std::string item_sep = ", ";
  std::string key_sep = ": ";

  void string(std::string& out, std::string_view s) const {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      char buf[16];
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c >= 0x80 && ensure_ascii) {
          std::size_t len = text::valid_sequence_length(s, i);
          char32_t cp = 0xFFFD;
          if (len)
            cp = text::decode_at(s, i, len);
          else
            len = 1;
          if (cp >= 0x10000) {
            cp -= 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                          0xD800 + (static_cast<unsigned>(cp) >> 10),
                          0xDC00 + (static_cast<unsigned>(cp) & 0x3FF));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          }
          out += buf;
          // The continue skips the single-byte step below, because the whole sequence has already
          // been consumed.
          i += len;
          continue;
        } else {
          // Without ensure_ascii, bytes from 0x80 up are copied unchanged, including invalid ones.
          out += static_cast<char>(c);
        }
      }
      ++i;
    }
    out += '"';
  }

  // Each level adds one copy of the indent text; a compact writer adds nothing.
  void newline(std::string& out, std::size_t level) const {
    if (!pretty) return;
    out += '\n';
    for (std::size_t k = 0; k < level; ++k)
      out += indent;
  }

  // Keys are converted to text as json.dumps converts them; any other key kind is reported as a
  // type error.
  std::string key_text(const Value& k) const {
    if (k.kind == Kind::String) return std::string(k.s);
    if (k.kind == Kind::Bool) return k.b ? "true" : "false";
    if (k.kind == Kind::None) return "null";
    if (k.kind == Kind::Int || k.kind == Kind::Float) return jinja::to_str(k);
    jinja::fail(ErrorKind::Type, "keys must be str, int, float, bool or None, not " +
                                     std::string(jinja::type_name(k)));
  }

  void write(std::string& out, const Value& v, std::size_t level) const {
    // The depth is checked before a value is written, so nesting deeper than TOJSON_MAX_DEPTH
    // stops with the recursion error.
    if (level > TOJSON_MAX_DEPTH) tojson_too_deep();
    switch (v.kind) {
    case Kind::None:
      out += "null";
      return;
    case Kind::Bool:
      out += v.b ? "true" : "false";
      return;
    case Kind::Int:
      jinja::append_str(out, v);
      return;
    case Kind::Float:
      // Non-finite floats are written as Python writes them by default: NaN, Infinity and
      // -Infinity, not null.
      if (std::isnan(v.f))
        out += "NaN";
      else if (std::isinf(v.f))
        out += v.f > 0 ? "Infinity" : "-Infinity";
      else
        jinja::append_float_repr(out, v.f);
      return;
    case Kind::String:
      string(out, v.s);
      return;
    default:
      break;
    }
    // Ranges and dict views are sequences but not JSON, as in Python.
    if (v.is_list() && !(v.kind == Kind::List && v.list_heap().special())) {
      auto items = jinja::iterate(v);
      // Empty containers are written as [] or {} without line breaks, even when output is pretty.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < items.size(); ++k) {
        // The item separator comes before the line break, so pretty output ends lines with the
        // separator and indents the next item.
        if (k) out += item_sep;
        newline(out, level + 1);
        write(out, items[k], level + 1);
      }
      newline(out, level);
      out += ']';
      return;
    }
    if (v.is_dict()) {
      auto items = jinja::dict_items(v);
      if (items.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<std::string, Value>> entries;
      for (auto& [k, x] : items)
        entries.emplace_back(key_text(k), x);
      // Keys are sorted by their converted text in byte order; the stable sort keeps dict order
      // among keys whose texts are equal.
      if (sort_keys)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) out += item_sep;
        newline(out, level + 1);
        string(out, entries[k].first);
        out += key_sep;
        write(out, entries[k].second, level + 1);
      }
      newline(out, level);
      out += '}';
      return;
    }
    jinja::fail(ErrorKind::Type,
                "Object of type " + std::string(jinja::type_name(v)) + " is not JSON serializable");
  }
};

// The options are found by position or by name: ensure_ascii 0, indent 1, separators 2, sort_keys
// 3.
Value hf_tojson(Context&, const Value& v, CallArgs& a) {
  PyJson pj;
  if (const Value* ind = a.get(1, "indent"); ind && !ind->is_none()) {
    pj.pretty = true;
    // A string indent is used literally, and an integer is clamped to 0 through 1000 spaces; any
    // other non-None kind gives an empty indent, which still breaks lines.
    if (ind->kind == Kind::String)
      pj.indent = std::string(ind->s);
    else
      pj.indent.assign(static_cast<std::size_t>(
                           std::clamp<std::int64_t>(ind->kind == Kind::Int ? ind->i : 0, 0, 1000)),
                       ' ');
    // Pretty output drops the space after items, as json.dumps does; separators given explicitly
    // are applied afterwards and win.
    pj.item_sep = ",";
  }
  if (const Value* ea = a.get(0, "ensure_ascii")) pj.ensure_ascii = jinja::truthy(*ea);
  if (const Value* sk = a.get(3, "sort_keys")) pj.sort_keys = jinja::truthy(*sk);
  if (const Value* sep = a.get(2, "separators"); sep && !sep->is_none()) {
    auto parts = jinja::iterate(*sep);
    if (parts.size() != 2 || !parts[0].is_string() || !parts[1].is_string())
      jinja::fail(ErrorKind::Type, "separators must be a pair of strings");
    pj.item_sep = std::string(parts[0].s);
    pj.key_sep = std::string(parts[1].s);
  }
  std::string out;
  pj.write(out, v, 0);
  // transformers' filter returns a plain str, so a later `|e` escapes it.
  return Value::string(std::move(out));
}

// Options of the published templates' environment: an immutable sandbox that trims blocks.
jinja::Options hf_options() {
  jinja::Options opt;
  opt.trim_blocks = true;
  opt.lstrip_blocks = true;
  opt.sandboxed = true;
  return opt;
}

// The environment's filters, functions and tags, registered once and shared read-only by every
// environment get_hf_jinja_env makes, so that each parse + render does not register them anew.
const jinja::Environment& hf_base() {
  // The local static is built on first use only, and the language makes that first initialization
  // thread-safe.
  static const std::unique_ptr<const jinja::Environment> base = [] {
    auto env = std::make_unique<jinja::Environment>(hf_options());
    env->add_filter("tojson", hf_tojson);
    env->add_passthrough_tag("generation");
    env->add_function("raise_exception", [](Context&, CallArgs& a) -> Value {
      // An empty message would leave the caller an error that says nothing: it reads as the
      // missing one does.
      const Value* msg = a.get(0, "message");
      // A missing message and one whose text is empty both give "template error".
      std::string text = msg ? jinja::to_str(*msg) : std::string();
      jinja::fail(ErrorKind::Runtime, text.empty() ? std::string("template error") : text);
    });
    env->add_function("strftime_now", [](Context&, CallArgs& a) {
      const Value* fmt = a.get(0, "format");
      if (!fmt || !fmt->is_string()) jinja::fail(ErrorKind::Type, "strftime_now needs a format");
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      // The time is taken in the process's local time zone at each call.
      localtime_r(&now, &tm);
      std::string f(fmt->s);
      char buf[512];
      // An empty format skips strftime and yields an empty string; a zero count from a non-empty
      // format is reported as too long for the 512-byte buffer.
      std::size_t n = f.empty() ? 0 : std::strftime(buf, sizeof buf, f.c_str(), &tm);
      if (n == 0 && !f.empty()) jinja::fail(ErrorKind::Runtime, "strftime_now: format too long");
      return Value::string(std::string(buf, n));
    });
    return env;
  }();
  return *base;
}

} // namespace

std::variant<JinjaEnv, jinja::Error> get_hf_jinja_env(std::string_view name,
                                                      std::string_view source) {
  // Each call makes a new environment layered over the shared base, so templates added to one
  // environment do not reach another.
  return with_template(std::make_unique<jinja::Environment>(hf_options(), hf_base()), name, source);
}

} // namespace quenlo::templating
