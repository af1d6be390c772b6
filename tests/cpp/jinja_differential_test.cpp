// Generated differential run against the reference engine (Jinja2, in the library's
// environment): a few thousand templates built from a fixed seed out of literals, variables of
// every kind, operators, tests, filters and string methods with arguments of every kind, and the
// statements chat templates use (if, for with its loop variables and controls, set, set blocks,
// macros, namespaces, filter blocks, whitespace control). Each is rendered by this engine
// in-process and by the reference in one Python process for the whole run; the two must agree on
// the text, or both refuse the template. The few accepted differences are listed in
// `accepted_difference`, each with its reason.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_util.h"
#include "templating/jinja_env.h"
#include "json/json.h"

namespace {

using quenlo::json::Json;
using quenlo::testing::Rng;
namespace fs = std::filesystem;

// The context every template renders against: it is parsed once below and the same data goes to
// the reference. Its top-level names are the variables in ATOMS. It covers non-ASCII and
// numeric-looking strings, negative, huge and tiny numbers, null, mixed and empty lists and
// mappings, records where the third lacks "ok", HTML, deep nesting, and chat messages, one with
// tool_calls and one with empty content.
const char* DATA = R"({
  "s": "héllo Wörld", "w": "a b  c\nd", "num": "3", "fnum": "2.5", "n": 5, "neg": -7, "f": 1.5,
  "big": 1e15, "tiny": 1e-5, "zero": 0, "t": true, "no": false, "z": null,
  "a": [3, 1, 2], "sa": ["b", "a", "C", "a"], "mixed": [1, "1", 2.0, null, [3, 4], true],
  "e": [], "h": {"k": 1, "n": "x", "b": [1, 2]}, "eh": {},
  "hs": [{"n": 2, "ok": true, "s": "b", "g": "x"}, {"n": 1, "ok": false, "s": "a", "g": "y"},
         {"n": 3, "s": "c", "g": "x"}],
  "html": "<p class=\"x\">a &amp; b</p>", "nested": {"a": {"b": {"c": [10, 20]}}},
  "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi!"},
               {"role": "assistant", "content": "Hello.", "tool_calls": [{"name": "f", "arguments": {"x": 1}}]},
               {"role": "user", "content": ""}]
})";

// Expression leaves: literals of each kind (including the capitalised None and True spellings),
// every top-level name in DATA, one name DATA lacks so undefined values are exercised, and range
// calls.
const char* ATOMS[] = {
    "0",
    "1",
    "-3",
    "7",
    "255",
    "2.5",
    "-0.5",
    "0.1",
    "1e3",
    "'abc'",
    "'a b'",
    "''",
    "'Hello'",
    "'3'",
    "\"x'y\"",
    "'%s-%d'",
    "none",
    "true",
    "false",
    "None",
    "True",
    "[]",
    "[1, 'a', none]",
    "[3, 1, 2]",
    "{'k': 1, 'n': 'x'}",
    "{}",
    "(1, 2)",
    "s",
    "w",
    "num",
    "fnum",
    "n",
    "neg",
    "f",
    "big",
    "tiny",
    "zero",
    "t",
    "no",
    "z",
    "a",
    "sa",
    "mixed",
    "e",
    "h",
    "eh",
    "hs",
    "html",
    "nested",
    "messages",
    "undefined_name",
    "range(3)",
    "range(1, 7, 2)",
};

// Suffixes attached to any atom without regard to its type, so many results are undefined or
// errors; those cases only need the two engines to both refuse.
const char* POSTFIX[] = {".k",    ".n",    ".b",   "[0]",   "[-1]",  "[1:]",     "[::-1]",
                         "[1:2]", "['k']", ".a.b", "[0].n", ".role", ".content", "|length"};

// Whole method-call expressions tied to variables of a fitting type, since a method is only
// meaningful on its own kind of value. "s.encode" is named without a call; accepted_difference
// treats that case.
const char* METHODS[] = {
    "s.upper()",         "s.lower()",           "s.title()",         "s.capitalize()",
    "s.split()",         "w.split(' ')",        "w.splitlines()",    "s.replace('l', 'L')",
    "s.startswith('h')", "s.endswith('d')",     "'  x '.strip()",    "'xxaxx'.strip('x')",
    "s.lstrip('h')",     "s.rstrip('d')",       "s.count('l')",      "s.find('o')",
    "'-'.join(sa)",      "h.items()|list",      "h.keys()|list",     "h.values()|list",
    "h.get('k')",        "h.get('q', 0)",       "h.get('q')",        "'{} and {}'.format(n, s)",
    "'{:>5}'.format(n)", "'{0:.2f}'.format(f)", "s.center(15, '*')", "'a,b'.split(',', 1)",
    "s.isupper()",       "num.isdigit()",       "s.encode",          "a.index(2)",
    "'ß'.upper()",       "s.swapcase()",        "'x'.zfill(3)",      "s.partition('l')",
};

// Operators joined between two sub-expressions, including ~ concatenation and the membership and
// logical forms.
const char* BINARY[] = {"+",  "-", "*", "/",  "//", "%",  "**",     "~",   "==",
                        "!=", "<", ">", "<=", ">=", "in", "not in", "and", "or"};

// Test names placed after "is" or "is not"; some carry their own argument list.
const char* TESTS[] = {"defined",         "undefined",  "none",         "number",   "string",
                       "mapping",         "iterable",   "sequence",     "odd",      "even",
                       "divisibleby(3)",  "equalto(1)", "sameas(none)", "lower",    "upper",
                       "boolean",         "integer",    "float",        "true",     "false",
                       "in([1, 2, 'a'])", "gt(2)",      "le(1)",        "callable", "escaped"};

// The inclusive range of argument counts that filters() draws from for this filter.
struct FilterShape {
  const char* name;
  int min_args, max_args;
};

// Besides filters(), statement() takes only a name from here for a filter block, so filters whose
// min_args is above zero are used there without arguments.
const FilterShape FILTERS[] = {
    {"abs", 0, 0},        {"attr", 1, 1},
    {"batch", 1, 2},      {"capitalize", 0, 0},
    {"center", 0, 1},     {"count", 0, 0},
    {"default", 0, 2},    {"dictsort", 0, 1},
    {"escape", 0, 0},     {"first", 0, 0},
    {"float", 0, 1},      {"format", 0, 2},
    {"groupby", 1, 1},    {"indent", 0, 2},
    {"int", 0, 1},        {"items", 0, 0},
    {"join", 0, 1},       {"last", 0, 0},
    {"length", 0, 0},     {"list", 0, 0},
    {"lower", 0, 0},      {"map", 1, 1},
    {"max", 0, 0},        {"min", 0, 0},
    {"reject", 0, 1},     {"rejectattr", 1, 2},
    {"replace", 2, 2},    {"reverse", 0, 0},
    {"round", 0, 2},      {"select", 0, 1},
    {"selectattr", 1, 2}, {"slice", 1, 1},
    {"sort", 0, 1},       {"string", 0, 0},
    {"sum", 0, 1},        {"title", 0, 0},
    {"tojson", 0, 0},     {"trim", 0, 1},
    {"truncate", 0, 2},   {"unique", 0, 0},
    {"upper", 0, 0},      {"wordcount", 0, 0},
    {"e", 0, 0},          {"d", 0, 1},
    {"safe", 0, 0},       {"pprint", 0, 0},
    {"striptags", 0, 0},  {"wordwrap", 1, 1},
    {"urlencode", 0, 0},  {"filesizeformat", 0, 1},
    {"xmlattr", 0, 0},    {"forceescape", 0, 0},
};

// Filter arguments: values, attribute and filter names, and the keyword forms filters take.
const char* ARGS[] = {"1",
                      "2",
                      "3",
                      "-1",
                      "0",
                      "'n'",
                      "'ok'",
                      "'s'",
                      "'-'",
                      "' '",
                      "'x'",
                      "''",
                      "none",
                      "true",
                      "false",
                      "'upper'",
                      "'odd'",
                      "'lower'",
                      "'k'",
                      "a",
                      "attribute='n'",
                      "reverse=true",
                      "case_sensitive=true",
                      "'g'",
                      "2.5",
                      "'%s!'",
                      "first=true",
                      "blank=true",
                      "'floor'",
                      "'ceil'"};

// Builds template text purely from draws on the shared Rng, so the same seed yields the same
// templates in the same order.
class Generator {
public:
  // Keeps a reference, so the Rng must outlive the generator.
  explicit Generator(Rng& rng) : rng_(rng) {}

  // Depth is capped: past 2 only an atom is returned, so nesting stops at depth 3. Only the binary
  // and conditional cases recurse; of ten draws, two give a bare atom and two give an atom with
  // filters.
  std::string expr(int depth = 0) {
    if (depth > 2) return atom();
    switch (rng_.below(10)) {
    case 0:
    case 1:
      return atom();
    case 2:
      return atom() + rng_.pick(POSTFIX);
    case 3:
      return rng_.pick(METHODS);
    case 4:
      return expr(depth + 1) + " " + rng_.pick(BINARY) + " " + expr(depth + 1);
    case 5:
      return "(" + expr(depth + 1) + " if " + expr(depth + 1) + " else " + expr(depth + 1) + ")";
    case 6:
      // A prefix on a single atom, "not" or unary minus with equal odds, so negated strings, lists
      // and none occur too.
      return std::string(rng_.below(2) ? "not " : "-") + atom();
    case 7:
      // One draw in four gives "is not" instead of "is".
      return atom() + " is " + (rng_.below(4) == 0 ? "not " : "") + rng_.pick(TESTS);
    default:
      return atom() + filters();
    }
  }

  // Appends a chain of one or two filters; the result starts with "|" and needs something on its
  // left.
  std::string filters() {
    std::string out;
    const std::size_t n = 1 + rng_.below(2);
    for (std::size_t i = 0; i < n; ++i) {
      const FilterShape& f = rng_.pick(FILTERS);
      out += "|";
      out += f.name;
      // The count starts at min_args and adds a draw bounded by max_args - min_args + 1, the
      // number of allowed counts; replace, with 2 and 2, draws from a bound of 1.
      const int argc = f.min_args + static_cast<int>(rng_.below(f.max_args - f.min_args + 1));
      // No arguments means no parentheses at all, giving "|upper" rather than "|upper()".
      if (argc == 0) continue;
      out += "(";
      for (int k = 0; k < argc; ++k) {
        if (k) out += ", ";
        // Arguments are picked without regard to the filter, so most combinations are ill-typed,
        // and a keyword such as attribute='n' can be picked twice for one call;
        // accepted_difference handles the repeated-keyword case.
        out += rng_.pick(ARGS);
      }
      out += ")";
    }
    return out;
  }

  // Returns one complete template. Plain output takes three of sixteen draws; each other case
  // exercises one statement form.
  std::string statement() {
    // Text pieces placed around tags, mostly whitespace and newlines, so the trimming done by the
    // "-" markers is visible in the output.
    static const char* TEXT[] = {"", " ", "\n", "  \n ", "x", " y\n", "\t\n"};
    // Loop members printed inside generated loops; loop.changed(x) and loop.cycle take arguments,
    // and x is the loop variable in the loops that use this list.
    static const char* LOOP[] = {"loop.index",    "loop.index0",     "loop.revindex",
                                 "loop.first",    "loop.last",       "loop.length",
                                 "loop.previtem", "loop.nextitem",   "loop.cycle('a', 'b')",
                                 "loop.depth",    "loop.changed(x)", "loop.revindex0"};
    // Both expressions are drawn on every call, even when the chosen case uses only x, so the Rng
    // advances by the same two expressions before the switch.
    const std::string x = expr(), y = expr();
    switch (rng_.below(16)) {
    case 0:
    case 1:
    case 2:
      return "{{ " + x + " }}";
    case 3:
      return "{{ " + atom() + filters() + " }}";
    case 4:
      return "{% if " + x + " %}A{% elif " + y + " %}B{% else %}C{% endif %}";
    case 5:
      // The else branch prints "none" when the iterable is empty; previtem and nextitem are
      // undefined at the ends of the loop.
      return "{% for x in " + x + " %}[{{ x }}|{{ " + rng_.pick(LOOP) +
             " }}]{% else %}none{% endfor %}";
    case 6:
      // The inline "if" filters items before the loop runs, so y may refer to the loop variable x,
      // and loop.length and loop.index count only the kept items.
      return "{% for x in " + x + " if " + y + " %}{{ x }}{{ " + rng_.pick(LOOP) +
             " }},{% endfor %}";
    case 7:
      // Prints the assigned value both as it is and through a filter chain, so a filter error
      // after a successful set must also match.
      return "{% set v = " + x + " %}{{ v }}|{{ v" + filters() + " }}";
    case 8:
      // The first block assignment captures rendered text, leading whitespace included; the second
      // sends its body through upper before assigning.
      return "{% set v %}" + std::string(rng_.pick(TEXT)) + "{{ " + x + " }}{% endset %}[{{ v }}]" +
             "{% set u | upper %}{{ " + y + " }}{% endset %}{{ u }}";
    case 9:
      // The macro is called with one positional argument, using the default for q, and again with
      // q passed by keyword.
      return "{% macro m(p, q=" + std::string(atom()) + ") %}<{{ p }}:{{ q }}>{% endmacro %}{{ m(" +
             x + ") }}{{ m(" + y + ", q=" + atom() + ") }}";
    case 10:
      // Assignments to a namespace attribute inside the loop survive the loop's scope, so ns.c
      // ends as the number of iterations; the l attribute is set but never read.
      return "{% set ns = namespace(c=0, l=[]) %}{% for x in " + x +
             " %}{% set ns.c = ns.c + 1 %}{% endfor %}{{ ns.c }}";
    case 11:
      // Only the filter's name is used, with no arguments, so filters that require arguments
      // (attr, batch, replace and others) must fail in both engines.
      return "{% filter " + std::string(rng_.pick(FILTERS).name) + " %}{{ " + x +
             " }}{% endfilter %}";
    case 12:
      // "{%-" strips whitespace before the tag and "-%}" after it; the trailing "{% if true %}"
      // has no markers and serves as the untrimmed control.
      return std::string(rng_.pick(TEXT)) + "{%- if " + x + " -%}" + rng_.pick(TEXT) + "{{ " + y +
             " }}" + rng_.pick(TEXT) + "{%- endif %}" + rng_.pick(TEXT) + "{% if true %}" +
             rng_.pick(TEXT) + "z{% endif %}" + rng_.pick(TEXT);
    case 13:
      // loop.index counts skipped items too, so the break comes at the third item however many odd
      // numbers were skipped.
      return "{% for x in " + x + " %}{% if loop.index > 2 %}{% break %}{% endif %}{% if x " +
             "is number and x is odd %}{% continue %}{% endif %}{{ x }};{% endfor %}";
    case 14:
      // Shaped like a chat template: user content goes through random filters, a message with
      // tool_calls is printed as JSON, and a newline separates messages except after the last; x
      // is appended so the case still varies with the draw.
      return "{% for m in messages %}{% if m.role == 'user' %}U:{{ m.content" + filters() +
             " }}{% elif m.tool_calls is defined %}{{ m.tool_calls|tojson }}{% else %}{{ " +
             "m.role|upper }}:{{ m.content }}{% endif %}{% if not loop.last %}\n{% endif %}" +
             "{% endfor %}{{ " + x + " }}";
    default:
      // In the inner body, loop refers to the inner loop, so loop.index and the picked member
      // describe b, not a.
      return "{% for a in " + x + " %}{% for b in " + y + " %}{{ loop.index }}{{ " +
             rng_.pick(LOOP) + " }}{% endfor %}{% endfor %}";
    }
  }

private:
  std::string atom() { return rng_.pick(ATOMS); }

  Rng& rng_;
};

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Differences from the reference that are accepted, with the reason; empty when there is none.
std::string accepted_difference(const std::string& tmpl, bool ours_ok, const std::string& ours,
                                bool ref_ok, const std::string& ref) {
  // Python's default repr of a method or iterator includes "at 0x" and an address that changes
  // between runs, so such output cannot match; only checked when the reference succeeded.
  static const std::regex MEMORY_ADDRESS(" at 0x[0-9a-f]", std::regex::icase);
  if (ref_ok && std::regex_search(ref, MEMORY_ADDRESS))
    return "the reference prints a method or an iterator with its memory address";
  // -0.5 ** n: the reference writes the folded literal into its generated Python code, where the
  // power binds first; with constant operands it computes (-0.5) ** n.
  // The folded literal may come from an expression around it ((-2.5 if c else x) ** n).
  static const std::regex NEGATIVE_LITERAL(R"((^|[^\w)\]])-([0-9][0-9.e]*|[Tt]rue|[Ff]alse)\b)");
  // The character before the minus may not be a word character, ")" or "]", so "n-3" and "a[0]-1"
  // do not match but "(-2.5" and "-true" do. The literal and the "**" only need to appear
  // somewhere in the same template.
  if (contains(tmpl, "**") && std::regex_search(tmpl, NEGATIVE_LITERAL))
    return "a negative number literal raised to a power that is not constant: the reference "
           "computes -(0.5 ** n) there but (-0.5) ** 2 with constants; this engine always "
           "computes (-0.5) ** n";
  // Letters only: a method printed a character at a time ({% for c in x|attr('upper') %}) still
  // shows its name.
  std::string letters;
  // Keeps only letters, so "<built-in method upper ...>" printed one character per iteration with
  // separators still contains "builtinmethod".
  std::copy_if(ours.begin(), ours.end(), std::back_inserter(letters),
               [](unsigned char c) { return std::isalpha(c) != 0; });
  // A string's method named as an attribute (attr('upper'), groupby('lower'),
  // map(attribute='title')) prints with its address, whatever is left of it.
  static const std::regex STRING_METHOD_ATTR(
      R"(((attr|groupby|sort|unique|sum|min|max|selectattr|rejectattr)\(|attribute=)')"
      R"((upper|lower|title|capitalize|strip|split|replace|format|join|startswith|endswith)')");
  // Each of the three triggers is tested whatever the outcome of either engine.
  if (contains(tmpl, ".encode") ||
      (contains(tmpl, "attr(") && contains(letters, "builtinmethod")) ||
      std::regex_search(tmpl, STRING_METHOD_ATTR))
    return "a method named without a call (s.encode, attr('upper')): this engine has no bound "
           "methods of its own values, so it is undefined or prints without its receiver here";
  // Past this point only one shape is left: this engine refused a template the reference rendered.
  if (ours_ok || !ref_ok) return "";
  if (contains(ours, "integer overflow"))
    return "an integer beyond 64 bits: Python's integers are unbounded, this engine refuses them";
  if (contains(ours, "cannot be raised to a fractional power"))
    return "a complex power (a negative number to a fractional power): Python computes a complex "
           "number, this engine refuses it";
  // 1e3[1:], none[::-1], {}[1:]: a slice of a literal that has no slices.
  static const std::regex LITERAL_SLICE(
      R"((\b(none|None|true|True|false|False|[0-9][0-9.e]*)|\})\[[^\]]*:)");
  // Example: in "none[::-1]" the regex matches "none", the "[" and then a ":" before any "]";
  // "{}[1:]" matches through the brace. "a[0]" has no colon and "x1[1:]" has no word boundary
  // before the digit, so neither matches.
  if (std::regex_search(tmpl, LITERAL_SLICE))
    return "slicing a literal that has no slices: the reference's constant folding makes it "
           "undefined, while the same slice of a variable is a TypeError there; this engine "
           "always raises the TypeError";
  // -3|format(a=1, a=2): the reference folds a filter or test with constant operands while it
  // compiles, through a dict of the keyword arguments, so the repeated name never reaches
  // Python's compiler; with a variable operand it is Python's SyntaxError, as here.
  if (contains(ours, "keyword argument repeated"))
    return "a keyword argument repeated in a filter or test with constant operands: the "
           "reference's constant folding keeps the last value, while with a variable operand it "
           "is the same syntax error as here";
  // What the lazy filters check when they are applied: their input, their counts, and the
  // filter or test they are given by name.
  static const char* LAZY_FILTERS[] = {"|select", "|reject", "|map",   "|batch",
                                       "|slice",  "|items",  "|unique"};
  // Substrings of this engine's error messages that come from checks which the reference makes
  // only when the filter's result is iterated.
  static const char* LAZY_CHECKS[] = {"is not iterable",
                                      "Can only get item pairs",
                                      "'linecount' must",
                                      "'slices' must",
                                      "batch size must",
                                      "slices must be",
                                      "test name must",
                                      "map requires a filter",
                                      "Missing parameter for attribute name",
                                      "is undefined",
                                      "can't multiply sequence",
                                      "needs a number",
                                      "cannot be interpreted as an integer",
                                      "unhashable type"};
  // A filter or test named by an argument (map('x'), select('y')) rather than applied (|x, is y).
  static const std::regex NAMED_BY_ARGUMENT("no (filter|test) named '([^']*)'");
  std::smatch named;
  static const std::regex IDENTIFIER("[A-Za-z_][A-Za-z0-9_]*");
  // True when the unknown name appears in the template as an applied filter ("|name") or test ("is
  // name", "is not name"). The identifier check keeps regex metacharacters out of the built
  // pattern, and a non-identifier such as '-' can only have been passed as an argument, so it
  // returns false.
  const auto applied = [&](const std::string& kind, const std::string& name) {
    if (!std::regex_match(name, IDENTIFIER)) return false;
    const std::string how = kind == "filter" ? "\\|" : "\\bis(\\s+not)?";
    return std::regex_search(tmpl, std::regex(how + "\\s*" + name + "\\b"));
  };
  // Example: "a|map('x')" fails with "no filter named 'x'"; the template has no "|x", so applied
  // is false and the error counts as a lazy check.
  const bool lazy_check = std::any_of(std::begin(LAZY_CHECKS), std::end(LAZY_CHECKS),
                                      [&](const char* m) { return contains(ours, m); }) ||
                          (std::regex_search(ours, named, NAMED_BY_ARGUMENT) &&
                           !applied(named[1].str(), named[2].str()));
  // The lazy filter only needs to appear somewhere in the template; it is not matched to the
  // filter that raised the error.
  if (lazy_check && std::any_of(std::begin(LAZY_FILTERS), std::end(LAZY_FILTERS),
                                [&](const char* f) { return contains(tmpl, f); }))
    return "the reference defers the work of select, reject, map, batch, slice, items and "
           "unique, with their errors, until the result is iterated; this engine checks the "
           "input and the arguments when the filter is applied";
  return "";
}

TEST(JinjaDifferential, GeneratedAgainstJinja2) {
  fs::path runner = quenlo::testing::reference_runner("jinja_reference.py");
  // The runner path comes from the project root named in the message.
  REQUIRE_REFERENCE(fs::exists(runner), "Jinja2 reference",
                    "runner not found at " + runner.string() +
                        " (set QUENLO_SOURCE_DIR to the project root)");
  const Json data = Json::parse(DATA);
  // The reply count from the reference is checked against this same number below.
  constexpr std::size_t CASES = 4000;
  // A fixed seed keeps the run deterministic; QUENLO_JINJA_DIFF_SEED explores others.
  Rng rng(quenlo::testing::seed_from_env("QUENLO_JINJA_DIFF_SEED", 20261213));
  Generator generate(rng);
  std::vector<std::string> templates;
  // All templates are generated before anything renders, so the reference handles the whole batch
  // in one process.
  for (std::size_t i = 0; i < CASES; ++i)
    templates.push_back(generate.statement());
  const auto reference = quenlo::testing::run_reference({"python3", runner.string()}, templates,
                                                        data, "quenlo_jinja_diff");
  const std::vector<Json>& answers = reference.replies;
  // Requiring exactly CASES replies also keeps answers[i] in range for every template below.
  REQUIRE_REFERENCE(reference.status == 0 && answers.size() == CASES, "Jinja2 reference",
                    "`python3 " + runner.string() + "` exited with status " +
                        std::to_string(reference.status) + " (install Jinja2)");

  // QUENLO_JINJA_DIFF_VERBOSE prints each accepted difference too.
  const bool verbose = std::getenv("QUENLO_JINJA_DIFF_VERBOSE") != nullptr;
  // Every case ends in exactly one bucket: an exact match (not counted), refused by both, an
  // accepted difference, or a mismatch.
  std::size_t mismatches = 0, accepted = 0, both_errors = 0;
  std::map<std::string, std::size_t> accepted_by_reason;
  for (std::size_t i = 0; i < CASES; ++i) {
    const std::string& tmpl = templates[i];
    bool ours_ok = false;
    std::string ours;
    // A parse error here counts as this engine refusing the template, the same as a render error.
    auto env = quenlo::templating::get_jinja_env("case", tmpl);
    if (auto* err = std::get_if<quenlo::jinja::Error>(&env)) {
      ours = err->to_string();
    } else {
      // The name passed to render is the one the template was registered under just above.
      auto out = std::get<quenlo::templating::JinjaEnv>(env)->render("case", data);
      ours_ok = out.ok();
      ours = out.ok() ? out.value() : out.error().to_string();
    }
    const Json& ref = answers[i];
    // A reply carries "out" on success and "error" otherwise.
    const bool ref_ok = ref.contains("out");
    const std::string ref_text =
        ref_ok ? ref["out"].get<std::string>() : ref["error"].get<std::string>();
    // Error texts are never compared: if both engines refuse, any two messages count as agreement.
    if (ours_ok && ref_ok && ours == ref_text) continue;
    if (!ours_ok && !ref_ok) {
      ++both_errors;
      continue;
    }
    // Only disagreements reach accepted_difference, so its checks never hide an exact match.
    if (std::string why = accepted_difference(tmpl, ours_ok, ours, ref_ok, ref_text);
        !why.empty()) {
      ++accepted;
      ++accepted_by_reason[why];
      if (verbose)
        std::cout << "accepted: " << tmpl << "\n  ours:      " << ours
                  << "\n  reference: " << ref_text << "\n";
      continue;
    }
    ++mismatches;
    // Non-fatal, so one run reports every mismatching template with both results.
    ADD_FAILURE() << "template: " << tmpl
                  << "\n  ours:      " << (ours_ok ? "\"" + ours + "\"" : "error " + ours)
                  << "\n  reference: " << (ref_ok ? "\"" + ref_text + "\"" : "error " + ref_text);
  }
  std::cout << CASES << " cases: " << both_errors << " refused by both, " << accepted
            << " accepted differences, " << mismatches << " mismatches\n";
  // The map is keyed by the reason text, so each reason prints once with its count.
  for (const auto& [why, n] : accepted_by_reason)
    std::cout << "  accepted " << n << "x: " << why << "\n";
}

} // namespace
