// Template and expression lexers.
#include "liquid/lexer.h"

#include <string>

namespace quenlo::liquid {

namespace {

// The six ASCII whitespace characters only; no locale or Unicode spaces count.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// After the first character a name may also hold digits and '-', so `my-var` and `x2` are one
// word, but neither can start a name.
bool is_word(char c) {
  return is_word_start(c) || is_digit(c) || c == '-';
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  return s;
}
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Splits tag markup into its name and the rest. The inline comment `#` is a name of its own.
void split_tag(std::string_view inner, Token& t) {
  inner = trim_left(inner);
  std::size_t n = 0;
  // A leading '#' is taken alone, so `# note` gives name '#' and markup 'note'; otherwise the name
  // runs over word characters and '?', e.g. `if x > 1` gives 'if' and 'x > 1'.
  if (!inner.empty() && inner[0] == '#')
    n = 1;
  else
    while (n < inner.size() && (is_word(inner[n]) || inner[n] == '?'))
      ++n;
  t.name = inner.substr(0, n);
  t.markup = trim_right(trim_left(inner.substr(n)));
}

// Scans `src` once, left to right, with `pos` as the scan point; `trim_next` carries a closing `-`
// from the last output or tag into the text run that follows it.
struct TemplateLexer {
  std::string_view src;
  std::size_t pos = 0;
  std::vector<Token> out;
  bool trim_next = false;

  // Emits src[from, to) as a Text token, trimmed on the left when the previous delimiter ended
  // with '-' and on the right when the next one starts with '-'. Text that trims to nothing makes
  // no token, and `trim_next` is reset either way, so it applies to one text run only.
  void add_text(std::size_t from, std::size_t to, bool trim_end) {
    std::string_view t = src.substr(from, to - from);
    if (trim_next) t = trim_left(t);
    if (trim_end) t = trim_right(t);
    trim_next = false;
    // `where` starts at the untrimmed text, so error places point at the original source.
    if (!t.empty()) out.push_back({Token::Kind::Text, t, {}, {}, src.substr(from)});
  }

  // Reads a `{% ... %}` at `at`; returns the position after it.
  std::size_t read_tag(std::size_t at, Token& t, bool& trim_l, bool& trim_r) {
    // The search starts after `{%` and takes the first `%}`, whether or not it falls inside a
    // quoted string in the markup.
    std::size_t close = src.find("%}", at + 2);
    if (close == std::string_view::npos)
      throw SyntaxError{src.substr(at), "tag was never closed with '%}'"};
    std::size_t b = at + 2, e = close;
    // The `b < e` and `e > b` checks stop one '-' from counting twice: `{%-%}` gives trim_l true
    // and trim_r false.
    trim_l = b < e && src[b] == '-';
    if (trim_l) ++b;
    trim_r = e > b && src[e - 1] == '-';
    if (trim_r) --e;
    t.kind = Token::Kind::Tag;
    t.where = src.substr(at);
    split_tag(src.substr(b, e - b), t);
    return close + 2;
  }

  // Finds the closing `{% end<name> %}` of a body that is not Liquid (raw, doc); returns the
  // position of its `{%` and sets `after` past it.
  std::size_t find_end(std::size_t from, std::string_view name, std::string_view opener,
                       std::size_t& after, bool& trim_l, bool& trim_r) {
    std::size_t p = from;
    // Each `{%` after `from` is examined, but only a tag whose trimmed markup is exactly `name`
    // matches, so a nested `{% raw %}` is plain text and the first `{% endraw %}` ends the body.
    while ((p = src.find("{%", p)) != std::string_view::npos) {
      std::size_t close = src.find("%}", p + 2);
      if (close == std::string_view::npos) break;
      std::size_t b = p + 2, e = close;
      bool tl = b < e && src[b] == '-';
      if (tl) ++b;
      bool tr = e > b && src[e - 1] == '-';
      if (tr) --e;
      std::string_view inner = trim_right(trim_left(src.substr(b, e - b)));
      if (inner == name) {
        after = close + 2;
        trim_l = tl;
        trim_r = tr;
        return p;
      }
      // Moves on by two bytes, not past the `%}`, so a `{%` that sits inside the markup just read
      // is still examined.
      p += 2;
    }
    // Reached when no end tag matches or a `{%` is never closed; `name.substr(3)` drops the 'end'
    // prefix, so "endraw" is reported as 'raw'.
    throw SyntaxError{opener, "tag '" + std::string(name.substr(3)) + "' was never closed"};
  }

  void run() {
    std::size_t text_from = 0;
    while (pos < src.size()) {
      // Only `{{` and `{%` open something; a lone '{' is text, and a '{' as the last character
      // ends the scan, leaving the rest to the final add_text.
      std::size_t open = src.find('{', pos);
      if (open == std::string_view::npos || open + 1 >= src.size()) break;
      char c = src[open + 1];
      if (c != '{' && c != '%') {
        pos = open + 1;
        continue;
      }
      // Both `{{-` and `{%-` trim the text before them, so this is worked out before the kind is
      // known.
      bool trim_l = open + 2 < src.size() && src[open + 2] == '-';
      add_text(text_from, open, trim_l);
      if (c == '{') {
        std::size_t close = src.find("}}", open + 2);
        if (close == std::string_view::npos)
          throw SyntaxError{src.substr(open), "output was never closed with '}}'"};
        // The markup starts after the optional '-', and a '-' before `}}` trims the following
        // text, e.g. `{{- x -}}` gives markup 'x' and trims on both sides.
        std::size_t b = open + 2 + (trim_l ? 1 : 0), e = close;
        bool trim_r = e > b && src[e - 1] == '-';
        if (trim_r) --e;
        out.push_back({Token::Kind::Output,
                       trim_right(trim_left(src.substr(b, e - b))),
                       {},
                       {},
                       src.substr(open)});
        trim_next = trim_r;
        pos = text_from = close + 2;
        continue;
      }
      Token t{};
      bool tl = false, tr = false;
      pos = read_tag(open, t, tl, tr);
      trim_next = tr;
      text_from = pos;
      // Raw and doc bodies are found by text search, not lexed, since they may hold delimiters
      // that are not Liquid. A doc body is dropped; a raw body becomes one Raw token, trimmed by
      // the opener's closing '-' and by the end tag's opening '-'.
      if (t.name == "raw" || t.name == "doc") {
        if (t.name == "doc" && !t.markup.empty())
          throw SyntaxError{t.where, "the 'doc' tag takes no arguments"};
        std::string end_name = "end" + std::string(t.name);
        std::size_t after = 0;
        bool etl = false, etr = false;
        std::size_t end_at = find_end(pos, end_name, t.where, after, etl, etr);
        if (t.name == "raw") {
          std::string_view body = src.substr(pos, end_at - pos);
          if (tr) body = trim_left(body);
          if (etl) body = trim_right(body);
          if (!body.empty()) out.push_back({Token::Kind::Raw, body, {}, {}, src.substr(pos)});
        }
        // The end tag's closing '-' trims the text after it.
        trim_next = etr;
        pos = text_from = after;
        continue;
      }
      if (t.name == "comment") {
        // skip_comment moves `pos` past the endcomment itself, so `text_from` is synced
        // afterwards.
        skip_comment(t);
        text_from = pos;
        continue;
      }
      // Every other tag is passed on as it is; pairing block tags with their end tags is left to
      // the parser.
      out.push_back(t);
    }
    // The tail after the last delimiter, including any unpaired '{'.
    add_text(text_from, src.size(), false);
  }

  // Skips a comment body: nested comments must balance, raw bodies are skipped whole, and every
  // tag inside must at least be closed.
  void skip_comment(const Token& opener) {
    int depth = 1;
    while (true) {
      std::size_t open = src.find("{%", pos);
      if (open == std::string_view::npos)
        throw SyntaxError{opener.where, "tag 'comment' was never closed"};
      Token t{};
      bool tl = false, tr = false;
      pos = read_tag(open, t, tl, tr);
      // Nested comments raise the depth, so `{% comment %}{% comment %}{% endcomment %}` still
      // needs one more endcomment; any other tag is just read past, and read_tag still throws when
      // its `%}` is missing.
      if (t.name == "comment") {
        ++depth;
      } else if (t.name == "endcomment") {
        if (--depth == 0) {
          trim_next = tr;
          return;
        }
      } else if (t.name == "raw") {
        std::size_t after = 0;
        bool a = false, b = false;
        find_end(pos, "endraw", t.where, after, a, b);
        pos = after;
      }
    }
  }
};

} // namespace

std::vector<Token> lex_template(std::string_view source) {
  TemplateLexer lx;
  lx.src = source;
  lx.run();
  return std::move(lx.out);
}

// Each non-blank line becomes one Tag token. After a trailing '\n', p equals markup.size() and an
// empty line is read and skipped, and the loop ends once p passes the end.
std::vector<Token> lex_liquid_lines(std::string_view markup) {
  std::vector<Token> out;
  std::size_t p = 0;
  while (p <= markup.size()) {
    std::size_t nl = markup.find('\n', p);
    if (nl == std::string_view::npos) nl = markup.size();
    std::string_view line = trim_right(trim_left(markup.substr(p, nl - p)));
    if (!line.empty()) {
      Token t{};
      t.kind = Token::Kind::Tag;
      // `where` is the line itself, so errors point at that line inside the tag markup.
      t.where = line;
      split_tag(line, t);
      out.push_back(t);
    }
    p = nl + 1;
  }
  return out;
}

// All tokens view into `s`, and the list always ends with an End token whose text is the empty
// view at the end of `s`, so the parser can look past the last real token.
std::vector<ExprToken> lex_expression(std::string_view s) {
  using K = ExprToken::Kind;
  std::vector<ExprToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    std::size_t start = i;
    // A string runs to the next identical quote with no escapes; the token holds only the content,
    // so `'a"b'` gives a"b.
    if (c == '\'' || c == '"') {
      std::size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos)
        throw SyntaxError{s.substr(i), "string literal was never closed"};
      out.push_back({K::String, s.substr(i + 1, close - i - 1)});
      i = close + 1;
      continue;
    }
    // A '-' belongs to a number only when a digit follows at once, so `-3` is one Int, while a
    // lone '-' falls through to the unexpected-character error.
    if (is_digit(c) || (c == '-' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      ++i;
      while (i < s.size() && is_digit(s[i]))
        ++i;
      K kind = K::Int;
      // A '.' makes a Float only when a digit follows, so `1..5` lexes as Int, DotDot, Int.
      if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
        kind = K::Float;
        i += 1;
        while (i < s.size() && is_digit(s[i]))
          ++i;
      }
      // A number run into letters is a name made of digits, which `assign` accepts.
      if (i < s.size() && (is_word_start(s[i]) || s[i] == '-') && c != '-') {
        while (i < s.size() && is_word(s[i]))
          ++i;
        kind = K::Ident;
      }
      out.push_back({kind, s.substr(start, i - start)});
      continue;
    }
    if (is_word_start(c)) {
      while (i < s.size() && is_word(s[i]))
        ++i;
      if (i < s.size() && s[i] == '?') ++i;
      out.push_back({K::Ident, s.substr(start, i - start)});
      continue;
    }
    // Two-character operators are matched before one-character ones, so `<=` is not split into `<`
    // and `=`; near the end `two` may hold one character.
    auto two = s.substr(i, 2);
    if (two == "..") {
      out.push_back({K::DotDot, two});
      i += 2;
      continue;
    }
    if (two == "==" || two == "!=" || two == "<>" || two == "<=" || two == ">=") {
      out.push_back({K::Compare, two});
      i += 2;
      continue;
    }
    K k;
    switch (c) {
    case '.':
      k = K::Dot;
      break;
    case '[':
      k = K::LBracket;
      break;
    case ']':
      k = K::RBracket;
      break;
    case '(':
      k = K::LParen;
      break;
    case ')':
      k = K::RParen;
      break;
    case '|':
      k = K::Pipe;
      break;
    case ':':
      k = K::Colon;
      break;
    case ',':
      k = K::Comma;
      break;
    case '=':
      k = K::Assign;
      break;
    case '<':
    case '>':
      k = K::Compare;
      break;
    default:
      throw SyntaxError{s.substr(i), std::string("unexpected character '") + c + "'"};
    }
    out.push_back({k, s.substr(i, 1)});
    ++i;
  }
  out.push_back({K::End, s.substr(s.size())});
  return out;
}

} // namespace quenlo::liquid
