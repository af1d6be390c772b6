// The global functions (range, dict, namespace, joiner, cycler, lipsum) and the objects they make.
#include <algorithm>
#include <cmath>
#include <random>

#include "jinja/builtins.h"
#include "jinja/environment.h"
#include "jinja/eval.h"

namespace quenlo::jinja {

namespace {

// The object behind namespace(): attributes live in an ordered map, may be set after creation, and
// a name that was never set reads as undefined under that name.
struct Namespace final : Object {
  DictHeap attrs;
  std::string_view type_name() const override { return "Namespace"; }
  Value get_attr(std::string_view n) override {
    const Value* v = attrs.find(n);
    return v ? *v : Value::undefined(n);
  }
  void each_child(const std::function<void(const Value&)>& f) const override {
    attrs.each_child(f);
  }
  // Assignment always succeeds. A new owned string key is made only for a name not yet present; an
  // existing name is passed as a borrowed value.
  bool set_attr(std::string_view n, const Value& v) override {
    absorb_into_existing(v);
    if (attrs.find(n))
      attrs.set(Value::borrowed(n), v);
    else
      attrs.set(Value::string(std::string(n)), v);
    // Keeps the object's depth at least the depth recorded by its attribute map.
    depth = std::max(depth, attrs.depth);
    return true;
  }
  // Set while this namespace is being printed, so meeting it again inside its own attributes
  // prints the short form instead of recursing without end.
  mutable bool printing = false; // a namespace holding itself prints as {...} there
  void repr(std::string& out) const override {
    if (printing) {
      out += "<Namespace {...}>";
      return;
    }
    printing = true;
    // The guard clears the flag on every exit from repr, including when a nested append_repr
    // throws, so a later print is not stuck on the short form.
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{printing};
    out += "<Namespace {";
    bool first = true;
    for (const auto& [k, v] : attrs.items) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, k);
      out += ": ";
      append_repr(out, v);
    }
    out += "}>";
  }
};

// A native callable with a name. is_class only changes how it presents itself: range prints as
// <class 'range'> with type name "type", a plain function as <function name>.
struct Function final : Object {
  FunctionFn fn;
  std::string name;
  bool is_class; // a Python type called as a function (range, dict): printed as a class
  Function(std::string n, FunctionFn f, bool cls = false)
      : fn(std::move(f)), name(std::move(n)), is_class(cls) {}
  std::string_view type_name() const override { return is_class ? "type" : "function"; }
  bool is_callable() const override { return true; }
  Value call(Context& ctx, CallArgs& args) override { return fn(ctx, args); }
  void repr(std::string& out) const override {
    out += is_class ? "<class '" : "<function ";
    out += name;
    out += is_class ? "'>" : ">";
  }
};

// The first call returns an empty string and every later call returns sep, so joiner(", ") called
// three times gives "", ", ", ", ".
struct Joiner final : Object {
  Value sep;
  bool used = false;
  std::string_view type_name() const override { return "Joiner"; }
  bool is_callable() const override { return true; }
  Value call(Context&, CallArgs&) override {
    if (!used) {
      used = true;
      return Value::borrowed("");
    }
    return sep;
  }
};

// Steps through items by pos. current reads items[pos] without moving. next returns items[pos] and
// advances modulo the count, so with three items pos goes 0, 1, 2, 0. reset sets pos back to 0.
// The cycler global refuses an empty argument list, so the modulo never divides by zero for
// cyclers it makes.
struct Cycler final : Object {
  std::vector<Value> items;
  void each_child(const std::function<void(const Value&)>& f) const override {
    for (const auto& v : items)
      f(v);
  }
  std::size_t pos = 0;
  std::string_view type_name() const override { return "Cycler"; }
  Value get_attr(std::string_view n) override {
    if (n == "current") return items[pos];
    return Value::undefined(n);
  }
  bool has_method(std::string_view n) const override { return n == "next" || n == "reset"; }
  // Only "next" and "reset" pass has_method, so any name other than "reset" reaching here is
  // handled as next.
  Value call_method(Context&, std::string_view n, CallArgs&) override {
    if (n == "reset") {
      pos = 0;
      return Value::none();
    }
    Value v = items[pos];
    pos = (pos + 1) % items.size();
    return v;
  }
};

// The words lipsum draws from.
constexpr std::string_view LOREM_WORDS[] = {
    "a",          "ac",          "accumsan",     "ad",           "adipiscing",  "aenean",
    "aliquam",    "aliquet",     "amet",         "ante",         "aptent",      "arcu",
    "at",         "auctor",      "augue",        "bibendum",     "blandit",     "class",
    "commodo",    "condimentum", "congue",       "consectetuer", "consequat",   "conubia",
    "convallis",  "cras",        "cubilia",      "cum",          "curabitur",   "curae",
    "cursus",     "dapibus",     "diam",         "dictum",       "dictumst",    "dignissim",
    "dis",        "dolor",       "donec",        "dui",          "duis",        "egestas",
    "eget",       "eleifend",    "elementum",    "elit",         "enim",        "erat",
    "eros",       "est",         "et",           "etiam",        "eu",          "euismod",
    "facilisi",   "facilisis",   "fames",        "faucibus",     "felis",       "fermentum",
    "feugiat",    "fringilla",   "fusce",        "gravida",      "habitant",    "habitasse",
    "hac",        "hendrerit",   "hymenaeos",    "iaculis",      "id",          "imperdiet",
    "in",         "inceptos",    "integer",      "interdum",     "ipsum",       "justo",
    "lacinia",    "lacus",       "laoreet",      "lectus",       "leo",         "libero",
    "ligula",     "litora",      "lobortis",     "lorem",        "luctus",      "maecenas",
    "magna",      "magnis",      "malesuada",    "massa",        "mattis",      "mauris",
    "metus",      "mi",          "molestie",     "mollis",       "montes",      "morbi",
    "mus",        "nam",         "nascetur",     "natoque",      "nec",         "neque",
    "netus",      "nibh",        "nisi",         "nisl",         "non",         "nonummy",
    "nostra",     "nulla",       "nullam",       "nunc",         "odio",        "orci",
    "ornare",     "parturient",  "pede",         "pellentesque", "penatibus",   "per",
    "pharetra",   "phasellus",   "placerat",     "platea",       "porta",       "porttitor",
    "posuere",    "potenti",     "praesent",     "pretium",      "primis",      "proin",
    "pulvinar",   "purus",       "quam",         "quis",         "quisque",     "rhoncus",
    "ridiculus",  "risus",       "rutrum",       "sagittis",     "sapien",      "scelerisque",
    "sed",        "sem",         "semper",       "senectus",     "sit",         "sociis",
    "sociosqu",   "sodales",     "sollicitudin", "suscipit",     "suspendisse", "taciti",
    "tellus",     "tempor",      "tempus",       "tincidunt",    "torquent",    "tortor",
    "tristique",  "turpis",      "ullamcorper",  "ultrices",     "ultricies",   "urna",
    "ut",         "varius",      "vehicula",     "vel",          "velit",       "venenatis",
    "vestibulum", "vitae",       "vivamus",      "viverra",      "volutpat",    "vulputate",
};

// Python's random.randrange(lo, hi) for lo < hi.
std::int64_t randrange(Context& ctx, std::int64_t lo, std::int64_t hi) {
  // The span and the sum are taken in unsigned arithmetic, which wraps where signed would overflow.
  std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  // The offset is added to lo with unsigned wraparound and cast back. For lo = -3 and hi = 5 the
  // span is 8, so the result lies in -3 to 4.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + ctx.random_below(span));
}

// lipsum(n=5, html=True, min=20, max=100): n paragraphs of min to max-1 words, with commas and
// sentence ends at random places, as HTML paragraphs or separated by blank lines.
Value lipsum(Context& ctx, CallArgs& a) {
  // Only the positional count is limited here; each parameter can also come by keyword through
  // arg_int and get.
  if (a.args.size() > 4) fail(ErrorKind::Type, "lipsum() takes at most 4 arguments");
  std::int64_t n = arg_int(a, 0, "n", 5);
  const Value* html_arg = a.get(1, "html");
  bool html = html_arg ? truthy(*html_arg) : true;
  std::int64_t lo = arg_int(a, 2, "min", 20);
  std::int64_t hi = arg_int(a, 3, "max", 100);
  std::string out;
  for (std::int64_t p = 0; p < n; ++p) {
    // The range is checked inside the loop, so with n of zero or less a bad min and max raise
    // nothing and the result is empty.
    if (lo >= hi)
      fail(ErrorKind::Runtime, "empty range for randrange() (" + std::to_string(lo) + ", " +
                                   std::to_string(hi) + ", " + std::to_string(hi - lo) + ")");
    std::int64_t words = randrange(ctx, lo, hi);
    // Words are at most 12 characters with their punctuation and space.
    std::uint64_t planned = static_cast<std::uint64_t>(std::max<std::int64_t>(words, 0));
    ctx.charge(1 + planned);
    ctx.check_size(out.size() +
                   static_cast<std::size_t>(std::min<std::uint64_t>(planned, SIZE_MAX / 16)) * 13);
    std::string para;
    bool capitalize = true;
    std::int64_t last_comma = 0, last_fullstop = 0;
    std::string_view last;
    for (std::int64_t idx = 0; idx < words; ++idx) {
      std::string_view word;
      // Redraws until the word differs from the one before it, so no word appears twice in a row.
      do
        word = LOREM_WORDS[ctx.random_below(std::size(LOREM_WORDS))];
      while (word == last);
      last = word;
      if (!para.empty()) para += ' ';
      if (capitalize) {
        // Capitalises by ASCII offset, which holds because every entry of LOREM_WORDS starts with
        // a lowercase ASCII letter.
        para += static_cast<char>(word[0] - 'a' + 'A');
        para += word.substr(1);
        capitalize = false;
      } else {
        para += word;
      }
      // A comma goes in once the index passes the last comma by more than a fresh draw of 3 to 7.
      // With idx 10, last_comma 0 and a draw of 5, 5 > 0 adds a comma. Moving last_fullstop on by
      // 2 delays the next sentence end.
      if (idx - randrange(ctx, 3, 8) > last_comma) {
        last_comma = idx;
        last_fullstop += 2;
        para += ',';
      }
      // A sentence ends once the index passes the last full stop by more than a draw of 10 to 19.
      // Both markers reset there and the next word is capitalised.
      if (idx - randrange(ctx, 10, 20) > last_fullstop) {
        last_comma = last_fullstop = idx;
        para += '.';
        capitalize = true;
      }
    }
    // Every paragraph ends with a full stop.
    if (!para.empty() && para.back() == ',')
      para.back() = '.';
    else if (para.empty() || para.back() != '.')
      para += '.';
    // HTML paragraphs are separated by one newline, plain ones by a blank line.
    if (p > 0) out += html ? "\n" : "\n\n";
    if (html) out += "<p>";
    out += para;
    if (html) out += "</p>";
    ctx.check_size(out.size());
  }
  Value r = Value::string(std::move(out));
  // Only the HTML result carries the safe flag; the plain text form does not.
  r.safe = html;
  return r;
}

} // namespace

// The generator is seeded on first use: from the random_seed option when it is set, which makes
// output repeatable, otherwise from two random_device draws combined into 64 bits.
std::uint64_t Context::random_below(std::uint64_t n) {
  // splitmix64 outputs, with rejection of the top partial range so every value is equally likely.
  if (!random_state_) {
    if (env_.options().random_seed)
      random_state_ = *env_.options().random_seed;
    else
      random_state_ = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  }
  // limit is the largest multiple of n not above UINT64_MAX. Outputs at or above it are drawn
  // again, so every remainder is equally likely. For n = 10, UINT64_MAX % 10 is 5, so the top six
  // values are rejected.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    // The state advances on every draw, rejected ones included.
    std::uint64_t z = (*random_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (z < limit) return z % n;
  }
}

// Accepts at most one positional mapping, whose keys must be strings, and then the keyword
// arguments. Keywords are set last, so a keyword overrides a mapping key of the same name.
Value make_namespace(const CallArgs& args) {
  auto ns = std::make_shared<Namespace>();
  if (!args.args.empty()) {
    if (args.args.size() > 1 || !args.args[0].is_dict())
      fail(ErrorKind::Type, "namespace() takes at most one mapping argument");
    for (auto& [k, v] : dict_items(args.args[0])) {
      if (k.kind != Kind::String) fail(ErrorKind::Type, "namespace keys must be strings");
      ns->set_attr(k.s, v);
    }
  }
  for (auto& [k, v] : args.kwargs)
    ns->set_attr(k, v);
  return Value::object(ns);
}

Value make_function(std::string name, FunctionFn fn) {
  return Value::object(std::make_shared<Function>(std::move(name), std::move(fn)));
}

void register_builtin_globals(Environment& env) {
  auto add_class = [&env](std::string name, FunctionFn fn) {
    env.add_global_value(name,
                         Value::object(std::make_shared<Function>(name, std::move(fn), true)));
  };
  // One argument is the stop; two or three give start, stop and an optional step. Bools pass the
  // type check as integers.
  add_class("range", [](Context& ctx, CallArgs& a) {
    if (!a.kwargs.empty()) fail(ErrorKind::Type, "range() takes no keyword arguments");
    if (a.args.empty() || a.args.size() > 3)
      fail(ErrorKind::Type,
           "range expected 1 to 3 arguments, got " + std::to_string(a.args.size()));
    for (auto& x : a.args)
      if (x.kind != Kind::Int && x.kind != Kind::Bool)
        fail(ErrorKind::Type, std::string(1, '\'')
                                  .append(type_name(x))
                                  .append("' object cannot be interpreted as an integer"));
    std::int64_t start = 0, stop, step = 1;
    if (a.args.size() == 1)
      stop = arg_int(a, 0, "stop", 0);
    else {
      start = arg_int(a, 0, "start", 0);
      stop = arg_int(a, 1, "stop", 0);
      if (a.args.size() == 3) step = arg_int(a, 2, "step", 1);
    }
    if (step == 0) fail(ErrorKind::Runtime, "range() arg 3 must not be zero");
    // The span and count are taken in long double so stop - start cannot overflow int64. The count
    // is ceil(span / |step|): range(1, 10, 3) has span 9 and count 3, giving 1, 4, 7; range(10, 0,
    // -3) has span 10 and count 4, giving 10, 7, 4, 1.
    long double span =
        step > 0 ? static_cast<long double>(stop) - start : static_cast<long double>(start) - stop;
    long double count_ld =
        span <= 0 ? 0 : std::ceil(span / std::fabs(static_cast<long double>(step)));
    if (ctx.env().options().sandboxed && count_ld > 100000)
      fail(ErrorKind::Security,
           "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
    // When the list's Value storage alone would exceed max_output, check_size is passed SIZE_MAX
    // before anything is reserved.
    if (count_ld * sizeof(Value) > static_cast<long double>(ctx.env().options().max_output))
      ctx.check_size(SIZE_MAX);
    std::size_t count = static_cast<std::size_t>(count_ld);
    std::vector<Value> items;
    items.reserve(count);
    std::int64_t x = start;
    for (std::size_t k = 0; k < count; ++k, x += step)
      items.push_back(Value::integer(x));
    Value r = Value::list(std::move(items));
    // The start, stop and step are stored on the list beside its items.
    r.list_heap().range = std::make_unique<RangeArgs>(RangeArgs{start, stop, step});
    return r;
  });
  // A mapping argument is copied entry by entry. Any other argument is iterated, and each element
  // must itself iterate to exactly two values, a key and a value. Keywords are applied last, so
  // they override earlier keys.
  add_class("dict", [](Context&, CallArgs& a) {
    Value d = Value::dict();
    if (!a.args.empty()) {
      if (a.args.size() > 1) fail(ErrorKind::Type, "dict expected at most 1 argument");
      if (a.args[0].is_dict())
        for (auto& [k, v] : dict_items(a.args[0]))
          d.dict_heap().set(k, v);
      else
        for (auto& pair : iterate(a.args[0])) {
          auto kv = iterate(pair);
          if (kv.size() != 2)
            fail(ErrorKind::Type, "dictionary update sequence element has wrong length");
          d.dict_heap().set(kv[0], kv[1]);
        }
    }
    for (auto& [k, v] : a.kwargs)
      d.dict_heap().set(Value::string(std::string(k)), v);
    return d;
  });
  env.add_function("namespace", [](Context&, CallArgs& a) { return make_namespace(a); });
  env.add_function("joiner", [](Context&, CallArgs& a) {
    auto j = std::make_shared<Joiner>();
    const Value* sep = a.get(0, "sep");
    // Without a sep argument, by position or by name, the separator is ", ".
    j->sep = sep ? *sep : Value::borrowed(", ");
    return Value::object(j);
  });
  env.add_function("cycler", [](Context&, CallArgs& a) {
    // Requires at least one item, so Cycler's modulo by items.size() is never zero.
    if (a.args.empty()) fail(ErrorKind::Runtime, "at least one item has to be provided");
    auto c = std::make_shared<Cycler>();
    // Each item is passed to absorb before the items are copied into the cycler.
    for (const auto& x : a.args)
      c->absorb(x);
    c->items = a.args;
    return Value::object(c);
  });
  env.add_function("lipsum", lipsum);
}

} // namespace quenlo::jinja
