// The methods of strings, lists and dicts that templates call (`text.strip()`, `d.items()`...),
// with Python's behaviour. Mutating methods work on lists and dicts the template built; values
// borrowed from the render variables are read-only, and a sandboxed environment refuses
// mutation altogether.
#include <algorithm>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"
#include "jinja/pystr.h"
#include "text/case_map.h"
#include "text/utf8.h"

namespace quenlo::jinja {

namespace {

[[noreturn]] void bad_arg(std::string_view method, std::string_view what) {
  fail(ErrorKind::Type, std::string(method) + "() " + std::string(what));
}

std::optional<std::string_view> opt_str(const CallArgs& a, std::size_t pos, std::string_view name,
                                        std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v || v->is_none()) return std::nullopt;
  if (v->kind != Kind::String) bad_arg(method, "argument must be str or None");
  return v->s;
}

std::string_view req_str(const CallArgs& a, std::size_t pos, std::string_view name,
                         std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v) bad_arg(method, "missing required argument '" + std::string(name) + "'");
  if (v->kind != Kind::String)
    bad_arg(method, "argument must be str, not " + std::string(type_name(*v)));
  return v->s;
}

long long opt_int(const CallArgs& a, std::size_t pos, std::string_view name, long long dflt,
                  std::string_view method) {
  const Value* v = a.get(pos, name);
  if (!v || v->is_none()) return dflt;
  if (v->kind == Kind::Int) return v->i;
  if (v->kind == Kind::Bool) return v->b;
  bad_arg(method, "argument must be an integer");
}

Value str_list(const std::vector<std::string_view>& parts, const Value& owner) {
  std::vector<Value> items;
  items.reserve(parts.size());
  for (auto p : parts) {
    Value v = Value::borrowed(p);
    v.heap = owner.heap;
    items.push_back(std::move(v));
  }
  return Value::list(std::move(items));
}

Value sub_view(const Value& owner, std::string_view part) {
  Value v = Value::borrowed(part);
  v.heap = owner.heap;
  return v;
}

// startswith/endswith accept a string or a tuple of strings.
bool affix_match(const Value& arg, std::string_view s, bool start, std::string_view method) {
  auto one = [&](const Value& p) {
    if (p.kind != Kind::String)
      bad_arg(method, "first arg must be str or a tuple of str, not " + std::string(type_name(p)));
    return start ? s.starts_with(p.s) : s.ends_with(p.s);
  };
  if (arg.kind == Kind::List && arg.tuple) {
    for (const auto& p : arg.list_heap().items)
      if (one(p)) return true;
    return false;
  }
  return one(arg);
}

template <class Pred> Value str_all(std::string_view s, Pred pred) {
  if (s.empty()) return Value::boolean(false);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = text::valid_sequence_length(s, i);
    if (!len) return Value::boolean(false);
    char32_t c = text::decode_at(s, i, len);
    if (!pred(c)) return Value::boolean(false);
    i += len;
  }
  return Value::boolean(true);
}

Value string_method(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  std::string_view s = self.s;
  if (n == "strip" || n == "lstrip" || n == "rstrip") {
    StripSide side = n == "strip"    ? StripSide::Both
                     : n == "lstrip" ? StripSide::Left
                                     : StripSide::Right;
    return sub_view(self, py_strip(s, opt_str(a, 0, "chars", n), side));
  }
  if (n == "split" || n == "rsplit") {
    auto sep = opt_str(a, 0, "sep", n);
    long long maxsplit = opt_int(a, 1, "maxsplit", -1, n);
    return str_list(n == "split" ? py_split(s, sep, maxsplit) : py_rsplit(s, sep, maxsplit), self);
  }
  if (n == "splitlines") {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool keep = a.get(0, "keepends") && truthy(*a.get(0, "keepends"));
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\r') {
        std::size_t end = i;
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        parts.push_back(s.substr(start, (keep ? i + 1 : end) - start));
        start = i + 1;
      }
    }
    if (start < s.size()) parts.push_back(s.substr(start));
    return str_list(parts, self);
  }
  if (n == "startswith" || n == "endswith") {
    const Value* p = a.get(0, "prefix");
    if (!p) bad_arg(n, "takes at least 1 argument");
    return Value::boolean(affix_match(*p, s, n == "startswith", n));
  }
  if (n == "upper") return Value::string(text::to_upper(s));
  if (n == "lower") return Value::string(text::to_lower(s));
  if (n == "casefold") return Value::string(text::to_casefold(s));
  if (n == "title") return Value::string(text::to_title(s));
  if (n == "capitalize") return Value::string(text::to_capitalized(s));
  if (n == "swapcase") return Value::string(text::to_swapcase(s));
  if (n == "replace") {
    std::string_view old = req_str(a, 0, "old", n);
    std::string_view repl = req_str(a, 1, "new", n);
    long long count = opt_int(a, 2, "count", -1, n);
    std::string r = py_replace(s, old, repl, count);
    ctx.check_size(r.size());
    return Value::string(std::move(r));
  }
  if (n == "find" || n == "rfind" || n == "index") {
    std::string_view sub = req_str(a, 0, "sub", n);
    std::size_t p = n == "rfind" ? s.rfind(sub) : s.find(sub);
    if (p == std::string_view::npos) {
      if (n == "index") fail(ErrorKind::Runtime, "substring not found");
      return Value::integer(-1);
    }
    return Value::integer(static_cast<std::int64_t>(scalar_index(s, p)));
  }
  if (n == "count")
    return Value::integer(static_cast<std::int64_t>(py_count(s, req_str(a, 0, "sub", n))));
  if (n == "join") {
    const Value* it = a.get(0, "iterable");
    if (!it) bad_arg(n, "takes exactly one argument");
    std::string out;
    bool first = true;
    for (const auto& x : iterate(*it)) {
      if (x.kind != Kind::String)
        fail(ErrorKind::Type,
             "sequence item: expected str instance, " + std::string(type_name(x)) + " found");
      if (!first) out += s;
      first = false;
      out += x.s;
      ctx.check_size(out.size());
    }
    return Value::string(std::move(out));
  }
  if (n == "format") return Value::string(brace_format(s, a));
  if (n == "isdigit" || n == "isnumeric" || n == "isdecimal")
    return str_all(s, [](char32_t c) { return c >= '0' && c <= '9'; });
  if (n == "isalpha")
    return str_all(s, [](char32_t c) {
      return c >= 0x80 ? !py_isspace(c) : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    });
  if (n == "isalnum")
    return str_all(s, [](char32_t c) {
      return c >= 0x80 ? !py_isspace(c)
                       : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    });
  if (n == "isspace") return str_all(s, py_isspace);
  if (n == "isupper") return Value::boolean(text::is_upper_text(s));
  if (n == "islower") return Value::boolean(text::is_lower_text(s));
  if (n == "istitle") return Value::boolean(text::is_title_text(s));
  if (n == "removeprefix") {
    std::string_view p = req_str(a, 0, "prefix", n);
    return sub_view(self, s.starts_with(p) ? s.substr(p.size()) : s);
  }
  if (n == "removesuffix") {
    std::string_view p = req_str(a, 0, "suffix", n);
    return sub_view(self, s.ends_with(p) && !p.empty() ? s.substr(0, s.size() - p.size()) : s);
  }
  if (n == "partition" || n == "rpartition") {
    std::string_view sep = req_str(a, 0, "sep", n);
    if (sep.empty()) fail(ErrorKind::Runtime, "empty separator");
    std::size_t p = n == "partition" ? s.find(sep) : s.rfind(sep);
    std::vector<std::string_view> parts;
    if (p == std::string_view::npos) {
      if (n == "partition")
        parts = {s, s.substr(0, 0), s.substr(0, 0)};
      else
        parts = {s.substr(0, 0), s.substr(0, 0), s};
    } else {
      parts = {s.substr(0, p), s.substr(p, sep.size()), s.substr(p + sep.size())};
    }
    Value r = str_list(parts, self);
    r.tuple = true;
    return r;
  }
  if (n == "zfill" || n == "center" || n == "ljust" || n == "rjust") {
    long long width = opt_int(a, 0, "width", 0, n);
    ctx.check_size(static_cast<std::size_t>(std::max(0LL, width)));
    std::string fill = " ";
    if (n != "zfill")
      if (auto f = opt_str(a, 1, "fillchar", n)) fill = std::string(*f);
    long long len = static_cast<long long>(text::count_scalars(s));
    if (width <= len) return self;
    long long pad = width - len;
    auto rep = [&](long long k) {
      std::string r;
      for (long long x = 0; x < k; ++x)
        r += fill;
      return r;
    };
    if (n == "zfill") {
      std::string r(s);
      std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      r.insert(at, std::string(static_cast<std::size_t>(pad), '0'));
      return Value::string(std::move(r));
    }
    if (n == "ljust") return Value::string(std::string(s) + rep(pad));
    if (n == "rjust") return Value::string(rep(pad) + std::string(s));
    long long left = pad / 2 + (pad & width & 1);
    return Value::string(rep(left) + std::string(s) + rep(pad - left));
  }
  fail(ErrorKind::Type, "'str' object has no attribute '" + std::string(n) + "'");
}

[[noreturn]] void refuse(std::string_view n, const Value& self) {
  fail(ErrorKind::Security, "access to attribute '" + std::string(n) + "' of '" +
                                std::string(type_name(self)) + "' object is unsafe.");
}

bool mutates(std::string_view n) {
  return n == "append" || n == "pop" || n == "insert" || n == "extend" || n == "remove" ||
         n == "reverse" || n == "sort" || n == "clear" || n == "update" || n == "setdefault" ||
         n == "popitem";
}

Value list_method(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  if (n == "index" || n == "count") {
    const Value* x = a.get(0, "value");
    if (!x) bad_arg(n, "takes exactly one argument");
    auto items = iterate(self);
    std::int64_t count = 0;
    for (std::size_t k = 0; k < items.size(); ++k)
      if (equals(items[k], *x)) {
        if (n == "index") return Value::integer(static_cast<std::int64_t>(k));
        ++count;
      }
    if (n == "index") fail(ErrorKind::Runtime, "value is not in list");
    return Value::integer(count);
  }
  if (n == "copy") return Value::list(iterate(self));
  if (self.kind != Kind::List)
    fail(ErrorKind::Type,
         "cannot modify a list passed to the template with '" + std::string(n) + "'");
  auto& items = self.list_heap().items;
  if (n == "append") {
    const Value* x = a.get(0, "object");
    if (!x) bad_arg(n, "takes exactly one argument");
    ctx.check_size((items.size() + 1) * sizeof(Value));
    self.list_heap().absorb_into_existing(*x);
    items.push_back(*x);
    return Value::none();
  }
  if (n == "extend") {
    const Value* x = a.get(0, "iterable");
    if (!x) bad_arg(n, "takes exactly one argument");
    auto more = iterate(*x);
    ctx.check_size((items.size() + more.size()) * sizeof(Value));
    for (const auto& m : more)
      self.list_heap().absorb_into_existing(m);
    items.insert(items.end(), more.begin(), more.end());
    return Value::none();
  }
  if (n == "insert") {
    long long at = opt_int(a, 0, "index", 0, n);
    const Value* x = a.get(1, "object");
    if (!x) bad_arg(n, "expected 2 arguments");
    long long len = static_cast<long long>(items.size());
    if (at < 0) at = std::max(0LL, at + len);
    at = std::min(at, len);
    self.list_heap().absorb_into_existing(*x);
    items.insert(items.begin() + at, *x);
    return Value::none();
  }
  if (n == "pop") {
    if (items.empty()) fail(ErrorKind::Runtime, "pop from empty list");
    long long len = static_cast<long long>(items.size());
    long long at = opt_int(a, 0, "index", -1, n);
    if (at < 0) at += len;
    if (at < 0 || at >= len) fail(ErrorKind::Runtime, "pop index out of range");
    Value v = items[static_cast<std::size_t>(at)];
    items.erase(items.begin() + at);
    return v;
  }
  if (n == "remove") {
    const Value* x = a.get(0, "value");
    if (!x) bad_arg(n, "takes exactly one argument");
    for (auto it = items.begin(); it != items.end(); ++it)
      if (equals(*it, *x)) {
        items.erase(it);
        return Value::none();
      }
    fail(ErrorKind::Runtime, "list.remove(x): x not in list");
  }
  if (n == "reverse") {
    std::reverse(items.begin(), items.end());
    return Value::none();
  }
  if (n == "clear") {
    items.clear();
    return Value::none();
  }
  if (n == "sort") {
    bool reverse = a.get(1, "reverse") && truthy(*a.get(1, "reverse"));
    std::stable_sort(items.begin(), items.end(),
                     [](const Value& x, const Value& y) { return compare(x, y) < 0; });
    if (reverse) std::reverse(items.begin(), items.end());
    return Value::none();
  }
  fail(ErrorKind::Type, "'list' object has no attribute '" + std::string(n) + "'");
}

Value dict_method(Context& ctx, const Value& self, std::string_view n, CallArgs& a) {
  if (n == "items" || n == "keys" || n == "values") {
    std::vector<Value> out;
    for (auto& [k, v] : dict_items(self)) {
      if (n == "items")
        out.push_back(Value::list({k, v}, true));
      else
        out.push_back(n == "keys" ? k : v);
    }
    return Value::list(std::move(out));
  }
  if (n == "get") {
    const Value* key = a.get(0, "key");
    if (!key) bad_arg(n, "expected at least 1 argument");
    Value v = get_item(self, *key);
    if (!v.is_undefined()) return v;
    const Value* dflt = a.get(1, "default");
    return dflt ? *dflt : Value::none();
  }
  if (n == "copy") {
    Value d = Value::dict();
    for (auto& [k, v] : dict_items(self))
      d.dict_heap().set(k, v);
    return d;
  }
  if (self.kind != Kind::Dict)
    fail(ErrorKind::Type,
         "cannot modify a dict passed to the template with '" + std::string(n) + "'");
  auto& h = self.dict_heap();
  if (n == "pop") {
    const Value* key = a.get(0, "key");
    if (!key) bad_arg(n, "expected at least 1 argument");
    for (auto it = h.items.begin(); it != h.items.end(); ++it)
      if (equals(it->first, *key)) {
        Value v = it->second;
        h.items.erase(it);
        return v;
      }
    if (const Value* dflt = a.get(1, "default")) return *dflt;
    std::string msg;
    append_repr(msg, *key);
    fail(ErrorKind::Runtime, "KeyError: " + msg);
  }
  if (n == "popitem") {
    if (h.items.empty()) fail(ErrorKind::Runtime, "popitem(): dictionary is empty");
    auto kv = h.items.back();
    h.items.pop_back();
    return Value::list({kv.first, kv.second}, true);
  }
  if (n == "setdefault") {
    const Value* key = a.get(0, "key");
    if (!key) bad_arg(n, "expected at least 1 argument");
    if (const Value* v = h.find(*key)) return *v;
    const Value* dflt = a.get(1, "default");
    Value v = dflt ? *dflt : Value::none();
    h.absorb_into_existing(v);
    h.set(*key, v);
    return v;
  }
  if (n == "update") {
    if (const Value* other = a.get(0, "other"))
      for (auto& [k, v] : dict_items(*other)) {
        h.absorb_into_existing(v);
        h.set(k, v);
      }
    for (auto& [k, v] : a.kwargs) {
      h.absorb_into_existing(v);
      h.set(Value::string(std::string(k)), v);
    }
    ctx.check_size(h.items.size() * sizeof(Value) * 2);
    return Value::none();
  }
  if (n == "clear") {
    h.items.clear();
    return Value::none();
  }
  fail(ErrorKind::Type, "'dict' object has no attribute '" + std::string(n) + "'");
}

} // namespace

Value Context::call_method(const Value& obj, std::string_view name, CallArgs& args) {
  if (obj.kind == Kind::Object) return obj.obj().call_method(*this, name, args);
  if (obj.kind == Kind::String) return string_method(*this, obj, name, args);
  if (env().options().sandboxed && mutates(name) && (obj.is_list() || obj.is_dict()))
    refuse(name, obj);
  if (obj.is_list()) return list_method(*this, obj, name, args);
  if (obj.is_dict()) return dict_method(*this, obj, name, args);
  std::string msg(1, '\'');
  if (obj.is_undefined()) fail(ErrorKind::Undefined, msg.append(obj.s).append("' is undefined"));
  msg.append(type_name(obj)).append("' object has no attribute '").append(name).append("'");
  fail(ErrorKind::Type, msg);
}

} // namespace quenlo::jinja
