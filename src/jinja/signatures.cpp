/*
 * Holds the parameter lists of the built-in filters and tests, and the check that a call's
 * arguments bind to them the way a Python call would. Each table entry's spec string is parsed by
 * Signature's constexpr constructor, so the tables are built at compile time. filter_signature and
 * test_signature find an entry by a linear scan. check_arguments applies Python's binding rules in
 * Python's order: too many positional arguments first, then unknown or duplicated keywords, then
 * missing required parameters. An open signature ("*") accepts any call.
 */
#include "jinja/signatures.h"

#include <string>

#include "jinja/error.h"

namespace quenlo::jinja {

namespace {

// Each spec becomes the parameter list. For example "replace" with "old new count=" gives count 3
// and required 2, since only `count` ends in '='. A "*" entry skips every check.
constexpr Signature FILTERS[] = {
    {"abs", ""},
    {"attr", "name"},
    {"batch", "linecount fill_with="},
    {"capitalize", ""},
    {"center", "width="},
    {"count", ""},
    {"d", "default_value= boolean="},
    {"default", "default_value= boolean="},
    {"dictsort", "case_sensitive= by= reverse="},
    {"e", ""},
    {"escape", ""},
    {"filesizeformat", "binary="},
    {"first", ""},
    {"float", "default="},
    {"forceescape", ""},
    {"format", "*"},
    {"groupby", "attribute default= case_sensitive="},
    {"indent", "width= first= blank="},
    {"int", "default= base="},
    {"items", ""},
    {"join", "d= attribute="},
    {"last", ""},
    {"length", ""},
    {"list", ""},
    {"lower", ""},
    {"map", "*"},
    {"max", "case_sensitive= attribute="},
    {"min", "case_sensitive= attribute="},
    {"pprint", ""},
    {"random", ""},
    {"reject", "*"},
    {"rejectattr", "*"},
    {"replace", "old new count="},
    {"reverse", ""},
    {"round", "precision= method="},
    {"safe", ""},
    {"select", "*"},
    {"selectattr", "*"},
    {"slice", "slices fill_with="},
    {"sort", "reverse= case_sensitive= attribute="},
    {"string", ""},
    {"striptags", ""},
    {"sum", "attribute= start="},
    {"title", ""},
    {"trim", "chars="},
    {"truncate", "length= killwords= end= leeway="},
    {"unique", "case_sensitive= attribute="},
    {"upper", ""},
    {"urlencode", ""},
    {"urlize", "trim_url_limit= nofollow= target= rel= extra_schemes="},
    {"wordcount", ""},
    {"wordwrap", "width= break_long_words= wrapstring= break_on_hyphens="},
    {"xmlattr", "autospace="},
};

// The comparison tests are Python's operator functions, which take their second operand by
// position; it is named `other` here for the messages.
constexpr Signature TESTS[] = {
    {"!=", "other"},
    {"<", "other"},
    {"<=", "other"},
    {"==", "other"},
    {">", "other"},
    {">=", "other"},
    {"boolean", ""},
    {"callable", ""},
    {"defined", ""},
    {"divisibleby", "num"},
    {"eq", "other"},
    {"equalto", "other"},
    {"escaped", ""},
    {"even", ""},
    {"false", ""},
    {"filter", ""},
    {"float", ""},
    {"ge", "other"},
    {"greaterthan", "other"},
    {"gt", "other"},
    {"in", "seq"},
    {"integer", ""},
    {"iterable", ""},
    {"le", "other"},
    {"lessthan", "other"},
    {"lower", ""},
    {"lt", "other"},
    {"mapping", ""},
    {"ne", "other"},
    {"none", ""},
    {"number", ""},
    {"odd", ""},
    {"sameas", "other"},
    {"sequence", ""},
    {"string", ""},
    {"test", ""},
    {"true", ""},
    {"undefined", ""},
    {"upper", ""},
};

// Exact byte comparison, and the first match wins; returns null when no entry has the name.
template <std::size_t N> const Signature* find(const Signature (&table)[N], std::string_view name) {
  for (const Signature& s : table)
    if (s.name == name) return &s;
  return nullptr;
}

std::string quoted(std::string_view word) {
  return "'" + std::string(word) + "'";
}

// plural(1, "argument") gives "1 argument" and plural(2, "argument") gives "2 arguments".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

} // namespace

const Signature* filter_signature(std::string_view name) {
  return find(FILTERS, name);
}

const Signature* test_signature(std::string_view name) {
  return find(TESTS, name);
}

// The checks run in Python's order, so the first failure gives the message Python would give. A
// call that passes every check returns normally.
void check_arguments(std::string_view kind, const Signature& signature, const CallArgs& args) {
  if (signature.open) return;
  // Named only in messages: built when a call fails, not on every call.
  auto callee = [&] { return std::string(kind) + " " + quoted(signature.name); };
  const std::size_t given = args.args.size();
  // For example `center` declares one parameter, so two positional arguments give "filter 'center'
  // takes at most 1 argument (2 given)".
  if (given > signature.count) {
    fail(ErrorKind::Type,
         callee() +
             (signature.count == 0 ? " takes no arguments"
                                   : " takes at most " + plural(signature.count, "argument")) +
             " (" + std::to_string(given) + " given)");
  }
  for (const auto& [key, value] : args.kwargs) {
    (void)value;
    std::size_t i = 0;
    // Finds the keyword's slot among the declared parameters; i equal to count means the signature
    // has no such name.
    while (i < signature.count && signature.params[i] != key)
      ++i;
    if (i == signature.count)
      fail(ErrorKind::Type, callee() + " got an unexpected keyword argument " + quoted(key));
    // The keyword's slot is already filled by position. For example replace('a', 'b', old='c')
    // fails with "multiple values for argument 'old'".
    if (i < given)
      fail(ErrorKind::Type, callee() + " got multiple values for argument " + quoted(key));
  }
  // Every required parameter is already filled by position, so none can be missing.
  if (given >= signature.required) return;
  std::string missing;
  std::size_t count = 0;
  // Only the required slots left unfilled by position are checked, and a slot filled by keyword is
  // skipped. For replace with no arguments this gives "missing 2 required arguments: 'old' and
  // 'new'"; with 'a' alone it gives "missing 1 required argument: 'new'".
  for (std::size_t i = given; i < signature.required; ++i) {
    bool by_keyword = false;
    for (const auto& kw : args.kwargs)
      by_keyword = by_keyword || kw.first == signature.params[i];
    if (by_keyword) continue;
    missing += (missing.empty() ? "" : " and ") + quoted(signature.params[i]);
    ++count;
  }
  if (count > 0)
    fail(ErrorKind::Type,
         callee() + " missing " + plural(count, "required argument") + ": " + missing);
}

} // namespace quenlo::jinja
