// The lexer. The source is first normalised (every line break becomes "\n"; without
// keep_trailing_newline one final newline is dropped). Then the text is cut at each `{{`, `{%` and
// `{#`: the text before a tag is trimmed by the tag's `-` sign or by lstrip_blocks, the tag's body
// is split into expression tokens, and the tag's end may consume the following whitespace (`-`) or
// newline (trim_blocks). `raw` blocks are recognised here so their bodies are never tokenised.
#include "jinja/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "jinja/error.h"
#include "jinja/pystr.h"
#include "text/unicode_names.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlo::jinja {

namespace {

std::string normalise(std::string_view src, bool keep_trailing_newline) {
  std::string out;
  if (src.find('\r') == std::string_view::npos) {
    out.assign(src);
  } else {
    out.reserve(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
      char c = src[i];
      if (c == '\r') {
        out += '\n';
        if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
      } else {
        out += c;
      }
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Character classes by table: names are scanned a byte at a time, so the test must be one load.
enum : std::uint8_t { NAME_START = 1, NAME_CHAR = 2, ASCII_SPACE = 4 };

constexpr std::array<std::uint8_t, 256> make_char_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (start) t[c] |= NAME_START | NAME_CHAR;
    if (c >= '0' && c <= '9') t[c] |= NAME_CHAR;
  }
  for (char c : std::string_view(" \t\n\r\f\v"))
    t[static_cast<unsigned char>(c)] |= ASCII_SPACE;
  return t;
}
constexpr std::array<std::uint8_t, 256> CHAR_CLASSES = make_char_classes();

// What a byte starts inside a tag.
enum class TagClass : std::uint8_t {
  Other,  // nothing: an error
  Space,  // ASCII whitespace between tokens
  Name,   // [A-Za-z_]
  Digit,  // a number
  Quote,  // a string literal
  MayEnd, // '-', '+', '%', '}': an operator or bracket, or the tag's end
  Open,   // '(', '[', '{'
  Close,  // ')', ']'
  Op,     // another operator, or the first byte of a two-byte one
};

constexpr std::array<TagClass, 256> make_tag_classes() {
  std::array<TagClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (CHAR_CLASSES[c] & NAME_START)
      t[c] = TagClass::Name;
    else if (c >= '0' && c <= '9')
      t[c] = TagClass::Digit;
    else if (CHAR_CLASSES[c] & ASCII_SPACE)
      t[c] = TagClass::Space;
  }
  t['\''] = t['"'] = TagClass::Quote;
  for (char c : std::string_view("-+%}"))
    t[static_cast<unsigned char>(c)] = TagClass::MayEnd;
  for (char c : std::string_view("([{"))
    t[static_cast<unsigned char>(c)] = TagClass::Open;
  for (char c : std::string_view(")]"))
    t[static_cast<unsigned char>(c)] = TagClass::Close;
  for (char c : std::string_view("/*~><=.:|,;!"))
    t[static_cast<unsigned char>(c)] = TagClass::Op;
  return t;
}
constexpr std::array<TagClass, 256> TAG_CLASSES = make_tag_classes();

bool is_name_char(char c) {
  return CHAR_CLASSES[static_cast<unsigned char>(c)] & NAME_CHAR;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_space(char c) {
  return CHAR_CLASSES[static_cast<unsigned char>(c)] & ASCII_SPACE;
}

// The ASCII characters Python's str.isspace accepts. Whitespace control runs around nearly every
// tag, so the ASCII case is decided here and only other bytes go to the Unicode tables.
bool is_py_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Runs of name characters and of whitespace have lengths that vary from one to the next, so a
// loop over their bytes ends in a mispredicted branch nearly every time. Where SSE2 is at hand,
// sixteen bytes are classified at once and the run's end is found by a bit scan; the last bytes
// of the source, and other targets, take the byte loop.
#if defined(__SSE2__)
// Bytes of `v` in [lo, hi], as a mask: shifted so that lo becomes -128, then one signed compare.
inline __m128i in_range(__m128i v, char lo, char hi) {
  const auto shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - lo)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
}
inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline unsigned mask_of(__m128i m) {
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The end of the run of name characters ([A-Za-z0-9_]) at `pos`, at most `n`.
std::size_t name_end(const char* s, std::size_t pos, std::size_t n) {
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    const __m128i v = load16(s + pos);
    const __m128i word =
        _mm_or_si128(_mm_or_si128(in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'),
                                  in_range(v, '0', '9')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const unsigned other = ~mask_of(word) & 0xFFFF;
    if (other) return pos + static_cast<std::size_t>(__builtin_ctz(other));
    pos += 16;
  }
#endif
  while (pos < n && is_name_char(s[pos]))
    ++pos;
  return pos;
}

// The end of the run of ASCII whitespace as Python's str.isspace takes it, at `pos`, at most `n`.
std::size_t py_ascii_space_end(const char* s, std::size_t pos, std::size_t n) {
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    const __m128i v = load16(s + pos);
    const __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), in_range(v, 0x09, 0x0D)),
                     in_range(v, 0x1C, 0x1F));
    const unsigned other = ~mask_of(space) & 0xFFFF;
    if (other) return pos + static_cast<std::size_t>(__builtin_ctz(other));
    pos += 16;
  }
#endif
  while (pos < n && is_py_ascii_space(static_cast<unsigned char>(s[pos])))
    ++pos;
  return pos;
}

// The first `c` at or after `pos`, or `n`. Text between tags is often short (a newline and an
// indent), so sixteen bytes are looked at here before a call to memchr.
std::size_t find_byte(const char* s, std::size_t pos, std::size_t n, char c) {
#if defined(__SSE2__)
  if (pos + 16 <= n) {
    const unsigned m = mask_of(_mm_cmpeq_epi8(load16(s + pos), _mm_set1_epi8(c)));
    if (m) return pos + static_cast<std::size_t>(__builtin_ctz(m));
    pos += 16;
  }
#endif
  const void* p = pos < n ? std::memchr(s + pos, c, n - pos) : nullptr;
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s) : n;
}

// The first `a` or `b` at or after `pos`, or `n`. String literals are mostly short, so their first
// bytes are looked at here; a long one (a whole prompt) goes to memchr, first for `a`, then for
// `b` before it.
std::size_t find_either(const char* s, std::size_t pos, std::size_t n, char a, char b) {
#if defined(__SSE2__)
  for (int k = 0; k < 4 && pos + 16 <= n; ++k, pos += 16) {
    const __m128i v = load16(s + pos);
    const unsigned m = mask_of(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b))));
    if (m) return pos + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  const std::size_t end = find_byte(s, pos, n, a);
  const void* p = end > pos ? std::memchr(s + pos, b, end - pos) : nullptr;
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s) : end;
}

// Bytes of (Unicode) whitespace starting at `pos`, as Python's `\s*` matches them.
std::size_t skip_space(std::string_view s, std::size_t pos) {
  std::size_t e = py_ascii_space_end(s.data(), pos, s.size());
  if (e == s.size() || static_cast<unsigned char>(s[e]) < 0x80) return e - pos;
  std::string_view rest = s.substr(e);
  return e - pos + rest.size() - py_strip(rest, std::nullopt, StripSide::Left).size();
}

// `s` without its trailing whitespace.
std::string_view strip_right_space(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_py_ascii_space(static_cast<unsigned char>(s[e - 1])))
    --e;
  if (e == 0 || static_cast<unsigned char>(s[e - 1]) < 0x80) return s.substr(0, e);
  return py_strip(s.substr(0, e), std::nullopt, StripSide::Right);
}

// A name of 2 to 8 bytes as one integer, its first byte lowest, by two overlapping loads (no
// byte past the name is read).
std::uint64_t name_word(const char* p, std::size_t len) {
  if (len >= 4) {
    std::uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + len - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << ((len - 4) * 8);
  }
  std::uint16_t lo = 0;
  std::memcpy(&lo, p, 2);
  return lo | static_cast<std::uint64_t>(static_cast<unsigned char>(p[len - 1])) << ((len - 1) * 8);
}
static_assert(std::endian::native == std::endian::little, "name words are little-endian");

// The same for a keyword, at compile time.
constexpr std::uint64_t word(std::string_view s) {
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < s.size(); ++k)
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[k])) << (8 * k);
  return w;
}

struct KeywordEntry {
  std::uint64_t word = 0; // 0: an empty slot (no name is all zero bytes)
  Kw kw = Kw::None;
};

constexpr std::pair<std::string_view, Kw> KEYWORDS[] = {
    {"if", Kw::If},         {"in", Kw::In},           {"or", Kw::Or},
    {"is", Kw::Is},         {"for", Kw::For},         {"set", Kw::Set},
    {"and", Kw::And},       {"not", Kw::Not},         {"elif", Kw::Elif},
    {"else", Kw::Else},     {"call", Kw::Call},       {"with", Kw::With},
    {"true", Kw::True},     {"True", Kw::True},       {"none", Kw::Null},
    {"None", Kw::Null},     {"endif", Kw::Endif},     {"macro", Kw::Macro},
    {"break", Kw::Break},   {"false", Kw::False},     {"False", Kw::False},
    {"endfor", Kw::Endfor}, {"filter", Kw::Filter},   {"caller", Kw::Caller},
    {"kwargs", Kw::Kwargs}, {"varargs", Kw::Varargs}, {"continue", Kw::Continue},
};

// Keywords of up to 8 bytes by a perfect hash of their word: a multiply, a load and a compare,
// where a chain of comparisons costs a mispredicted branch on many names.
constexpr std::uint64_t KEYWORD_HASH = 0x25b413f8a9a021f;
constexpr std::size_t KEYWORD_SLOTS = 64;
constexpr std::size_t keyword_slot(std::uint64_t w) {
  return static_cast<std::size_t>((w * KEYWORD_HASH) >> 58);
}

constexpr std::array<KeywordEntry, KEYWORD_SLOTS> make_keyword_table() {
  std::array<KeywordEntry, KEYWORD_SLOTS> t{};
  for (const auto& [name, kw] : KEYWORDS) {
    KeywordEntry& e = t[keyword_slot(word(name))];
    if (e.word != 0) throw "keyword hash collision"; // stops the compilation
    e = {word(name), kw};
  }
  return t;
}
constexpr std::array<KeywordEntry, KEYWORD_SLOTS> KEYWORD_TABLE = make_keyword_table();

// The keyword code of a name (Kw::None for other names).
Kw keyword(std::string_view n) {
  if (n.size() - 2 > 6) // unsigned: 2 to 8 bytes go to the table
    return n == "recursive" ? Kw::Recursive : Kw::None;
  std::uint64_t w = name_word(n.data(), n.size());
  const KeywordEntry& e = KEYWORD_TABLE[keyword_slot(w)];
  return e.word == w ? e.kw : Kw::None;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a string literal with Python's escape sequences.
// Appends the decoded text to `out`.
void decode_string(std::string_view body, std::size_t offset, std::string& out) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Copy the run up to the next backslash in one go.
    std::size_t next = body.find('\\', i);
    if (next == std::string_view::npos || next + 1 >= body.size()) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, next - i));
    i = next;
    char e = body[++i];
    switch (e) {
    case '\n':
      break; // line continuation
    case '\\':
      out += '\\';
      break;
    case '\'':
      out += '\'';
      break;
    case '"':
      out += '"';
      break;
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      char32_t cp = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int h = i + 1 + k < body.size() ? hex_value(body[i + 1 + k]) : -1;
        if (h < 0)
          fail(ErrorKind::Syntax, std::string("truncated \\") + e + " escape in string literal",
               offset);
        cp = cp * 16 + static_cast<char32_t>(h);
      }
      if (cp > 0x10FFFF)
        fail(ErrorKind::Syntax, "illegal Unicode character in string literal", offset);
      i += n;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD; // lone surrogates cannot be UTF-8
      text::append_utf8(out, cp);
      break;
    }
    case 'N': {
      // `\N{NAME}`: a character by its Unicode name or alias.
      std::size_t close = body.find('}', i + 1);
      if (i + 1 >= body.size() || body[i + 1] != '{' || close == std::string_view::npos ||
          close == i + 2)
        fail(ErrorKind::Syntax, "malformed \\N character escape", offset);
      auto cp = text::lookup_unicode_name(body.substr(i + 2, close - i - 2));
      if (!cp) fail(ErrorKind::Syntax, "unknown Unicode character name", offset);
      text::append_utf8(out, *cp);
      i = close;
      break;
    }
    default:
      if (e >= '0' && e <= '7') {
        unsigned v = static_cast<unsigned>(e - '0');
        for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
             ++k)
          v = v * 8 + static_cast<unsigned>(body[++i] - '0');
        text::append_utf8(out, static_cast<char32_t>(v));
      } else if (static_cast<unsigned char>(e) >= 0x80 && text::valid_sequence_length(body, i)) {
        // Jinja2 turns non-ASCII characters into Python escapes before decoding, so a backslash
        // before one keeps that escape's text: a backslash and é give the four characters \xe9.
        std::size_t len = 0;
        append_py_escape(out, text::decode_at(body, i, len));
        i += len - 1;
      } else {
        // Unknown escapes are kept as written.
        out += '\\';
        out += e;
      }
    }
  }
}

class Lexer {
public:
  Lexer(std::string_view src, const LexOptions& opt, Tokens& out)
      : src_(src), opt_(opt), out_(out.list), decoded_(out.decoded) {}

  void run() {
    decoded_.clear();
    count_ = 0;
    std::size_t pos = 0;
    bool line_starting = true;
    const std::size_t n = src_.size();
    while (pos < n) {
      std::size_t p = find_tag(pos);
      if (p == std::string_view::npos) {
        emit_data(src_.substr(pos), pos);
        break;
      }
      std::string_view text = src_.substr(pos, p - pos);
      char kind = src_[p + 1];
      std::size_t q = p + 2;
      char sign = 0;
      if (q < n && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
      text = strip_before(text, sign, kind != '{', line_starting);
      emit_data(text, pos);
      if (kind == '#') {
        pos = end_comment(q, p);
      } else if (kind == '%' && is_raw(q)) {
        pos = raw_block(q, p);
      } else {
        pos = tag(kind, q, p);
      }
      line_starting = pos > 0 && src_[pos - 1] == '\n';
    }
    Token& eof = new_token();
    eof.type = Tok::Eof;
    eof.offset = n;
    out_.resize(count_);
  }

private:
  std::string_view src_;
  const LexOptions& opt_;
  std::vector<Token>& out_;
  std::size_t count_ = 0; // tokens of this run; out_ may hold more, left from an earlier run

  // The next token, cleared. The list is grown ahead of use and written by index, so that adding a
  // token is a store, not a call (and built in place: copying a finished token costs
  // store-forwarding stalls).
  Token& new_token() {
    if (count_ == out_.size()) [[unlikely]]
      out_.resize(std::max(out_.size() * 2, src_.size() / 4 + 32));
    Token& t = out_[count_++];
    t = Token{};
    return t;
  }
  std::string& decoded_;
  std::vector<char> balance_; // open brackets of the current tag, kept to reuse its capacity

  std::size_t find_tag(std::size_t from) const {
    while (true) {
      std::size_t p = find_byte(src_.data(), from, src_.size(), '{');
      if (p + 1 >= src_.size()) return std::string_view::npos;
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      from = p + 1;
    }
  }

  std::string_view strip_before(std::string_view text, char sign, bool block_like,
                                bool line_starting) const {
    if (sign == '-') return strip_right_space(text);
    if (sign != '+' && block_like && opt_.lstrip_blocks) {
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      // Whitespace is anything str.isspace accepts, as Python's `\s` matches it.
      if ((l_pos > 0 || line_starting) && skip_space(text, l_pos) == text.size() - l_pos)
        return text.substr(0, l_pos);
    }
    return text;
  }

  void emit_data(std::string_view text, std::size_t offset) {
    if (text.empty()) return;
    Token& t = new_token();
    t.type = Tok::Data;
    t.text = text;
    t.offset = offset;
  }

  void push(Tok type, std::size_t from, std::size_t to) {
    Token& t = new_token();
    t.type = type;
    t.text = std::string_view(src_.data() + from, to - from);
    if (type == Tok::Op) t.op = op_code(t.text);
    t.offset = from;
  }

  // After a block or comment end: `-` eats all whitespace, `+` nothing, else trim_blocks one "\n".
  std::size_t after_end(std::size_t pos, char sign, bool block_like) const {
    if (sign == '-') return pos + skip_space(src_, pos);
    if (sign == '+' || !block_like) return pos;
    if (opt_.trim_blocks && pos < src_.size() && src_[pos] == '\n') return pos + 1;
    return pos;
  }

  std::size_t end_comment(std::size_t q, std::size_t start) {
    std::size_t e = src_.find("#}", q);
    if (e == std::string_view::npos) fail(ErrorKind::Syntax, "missing end of comment tag", start);
    char sign = 0;
    if (e > q && (src_[e - 1] == '-' || src_[e - 1] == '+')) sign = src_[e - 1];
    return after_end(e + 2, sign, true);
  }

  // Matches `\s*raw\s*(-%}|%})` right after `{%` and its sign.
  bool is_raw(std::size_t q) const {
    std::size_t k = q;
    while (k < src_.size() && is_ascii_space(src_[k]))
      ++k;
    if (k >= src_.size() || src_[k] != 'r' || src_.compare(k, 3, "raw") != 0) return false;
    k += 3;
    if (k < src_.size() && is_name_char(src_[k])) return false;
    while (k < src_.size() && is_ascii_space(src_[k]))
      ++k;
    if (src_.compare(k, 2, "%}") == 0) return true;
    return src_.compare(k, 3, "-%}") == 0;
  }

  std::size_t raw_block(std::size_t q, std::size_t start) {
    std::size_t k = src_.find("raw", q) + 3;
    while (is_ascii_space(src_[k]))
      ++k;
    std::size_t body;
    if (src_[k] == '-')
      body = k + 3 + skip_space(src_, k + 3);
    else
      body = k + 2; // the opening tag does not trim a newline
    // Find `{%[-+]?\s*endraw\s*(+%}|-%}|%})`.
    std::size_t search = body;
    while (true) {
      std::size_t p = src_.find("{%", search);
      if (p == std::string_view::npos)
        fail(ErrorKind::Syntax, "missing end of raw directive", start);
      std::size_t m = p + 2;
      char sign = 0;
      if (m < src_.size() && (src_[m] == '-' || src_[m] == '+')) sign = src_[m++];
      while (m < src_.size() && is_ascii_space(src_[m]))
        ++m;
      if (src_.compare(m, 6, "endraw") != 0 || (m + 6 < src_.size() && is_name_char(src_[m + 6]))) {
        search = p + 2;
        continue;
      }
      m += 6;
      while (m < src_.size() && is_ascii_space(src_[m]))
        ++m;
      char end_sign = 0;
      if (m < src_.size() && (src_[m] == '-' || src_[m] == '+')) end_sign = src_[m++];
      if (src_.compare(m, 2, "%}") != 0) {
        search = p + 2;
        continue;
      }
      std::string_view text = src_.substr(body, p - body);
      text = strip_before(text, sign, true, false);
      emit_data(text, body);
      return after_end(m + 2, end_sign, true);
    }
  }

  // A tag's body, token by token, with one dispatch on the class of each token's first byte: the
  // kinds follow one another with little pattern, and a chain of tests would mispredict at
  // several of its links where a single indexed jump mispredicts at most once.
  std::size_t tag(char kind, std::size_t q, std::size_t start) {
    const bool block = kind == '%';
    const char close = block ? '%' : '}';
    push(block ? Tok::BlockBegin : Tok::VarBegin, start, q);
    std::vector<char>& balance = balance_;
    balance.clear();
    std::size_t pos = q;
    const std::size_t n = src_.size();
    const char* s = src_.data();
    while (true) {
      if (pos >= n)
        fail(ErrorKind::Syntax,
             block ? "unexpected end of template, expected '%}'"
                   : "unexpected end of template, expected '}}'",
             start);
      const char c = s[pos];
      switch (TAG_CLASSES[static_cast<unsigned char>(c)]) {
      case TagClass::Space:
        ++pos;
        break;
      case TagClass::Name: {
        std::size_t e = name_end(s, pos + 1, n);
        Token& t = new_token();
        t.type = Tok::Name;
        t.text = std::string_view(s + pos, e - pos);
        t.kw = keyword(t.text);
        t.offset = pos;
        pos = e;
        break;
      }
      case TagClass::Digit:
        pos = number(pos);
        break;
      case TagClass::Quote:
        pos = string_literal(pos, c);
        break;
      case TagClass::MayEnd:
        // '-', '+', '%' or '}': the end of the tag when no bracket is open, else an operator.
        if (balance.empty()) {
          if ((c == '-' || (c == '+' && block)) && pos + 2 < n && s[pos + 1] == close &&
              s[pos + 2] == '}') {
            push(block ? Tok::BlockEnd : Tok::VarEnd, pos, pos + 3);
            return after_end(pos + 3, c, block);
          }
          if (c == close && pos + 1 < n && s[pos + 1] == '}') {
            push(block ? Tok::BlockEnd : Tok::VarEnd, pos, pos + 2);
            return after_end(pos + 2, 0, block);
          }
        }
        if (c == '}') {
          close_bracket(pos, c, balance);
        } else {
          push(Tok::Op, pos, pos + 1);
          ++pos;
        }
        break;
      case TagClass::Open:
        balance.push_back(c);
        push(Tok::Op, pos, pos + 1);
        ++pos;
        break;
      case TagClass::Close:
        close_bracket(pos, c, balance);
        break;
      case TagClass::Op: {
        // `//`, `**`, `==`, `!=`, `>=` and `<=` are one token.
        const char c2 = pos + 1 < n ? s[pos + 1] : '\0';
        if (((c == '/' || c == '*') && c2 == c) ||
            ((c == '=' || c == '!' || c == '>' || c == '<') && c2 == '=')) {
          push(Tok::Op, pos, pos + 2);
          pos += 2;
        } else if (c == '!') {
          unexpected_char(pos);
        } else {
          push(Tok::Op, pos, pos + 1);
          ++pos;
        }
        break;
      }
      case TagClass::Other:
        unexpected_char(pos);
      }
    }
  }

  [[noreturn]] void unexpected_char(std::size_t pos) const {
    std::size_t len = text::valid_sequence_length(src_, pos);
    fail(ErrorKind::Syntax,
         "unexpected char '" + std::string(src_.substr(pos, len ? len : 1)) + "'", pos);
  }

  // A closing bracket at `pos`: it must match the innermost open one.
  void close_bracket(std::size_t& pos, char c, std::vector<char>& balance) {
    char want = c == ')' ? '(' : (c == ']' ? '[' : '{');
    if (balance.empty()) fail(ErrorKind::Syntax, std::string("unexpected '") + c + "'", pos);
    if (balance.back() != want) {
      // Say which bracket is still open, as the reader will want to close it.
      char open = balance.back();
      char closing = open == '(' ? ')' : (open == '[' ? ']' : '}');
      fail(ErrorKind::Syntax, std::string("unexpected '") + c + "', expected '" + closing + "'",
           pos);
    }
    balance.pop_back();
    push(Tok::Op, pos, pos + 1);
    ++pos;
  }

  // A string literal opened by the quote `c` at `pos`; returns the position after it.
  std::size_t string_literal(std::size_t pos, char c) {
    const std::size_t n = src_.size();
    // To the closing quote; a backslash takes the next character with it.
    const char* base = src_.data();
    std::size_t e = pos + 1;
    bool escaped = false;
    while (true) {
      e = find_either(base, e, n, c, '\\');
      if (e >= n || base[e] == c) break;
      escaped = true;
      e += 2;
      if (e >= n) {
        e = n;
        break;
      }
    }
    if (e >= n) fail(ErrorKind::Syntax, "unexpected end of string literal", pos);
    Token& t = new_token();
    t.type = Tok::String;
    std::string_view body = src_.substr(pos + 1, e - pos - 1);
    if (!escaped) {
      t.text = body; // nothing to decode: view the source
    } else {
      t.ival = static_cast<std::int64_t>(decoded_.size());
      decode_string(body, pos, decoded_);
      t.text = std::string_view(nullptr, decoded_.size() - static_cast<std::size_t>(t.ival));
      t.decoded = true;
    }
    t.offset = pos;
    return e + 1;
  }

  std::size_t digits(std::size_t pos, bool (*ok)(char)) const {
    // digits with single underscores between them
    std::size_t e = pos;
    while (e < src_.size() &&
           (ok(src_[e]) || (src_[e] == '_' && e + 1 < src_.size() && ok(src_[e + 1]) && e > pos)))
      ++e;
    return e;
  }

  std::size_t number(std::size_t pos) {
    const std::size_t n = src_.size();
    auto clean = [](std::string_view s) {
      std::string r;
      for (char c : s)
        if (c != '_') r += c;
      return r;
    };
    if (src_[pos] == '0' && pos + 1 < n &&
        (src_[pos + 1] == 'x' || src_[pos + 1] == 'X' || src_[pos + 1] == 'o' ||
         src_[pos + 1] == 'O' || src_[pos + 1] == 'b' || src_[pos + 1] == 'B')) {
      char k = static_cast<char>(src_[pos + 1] | 0x20);
      int base = k == 'x' ? 16 : (k == 'o' ? 8 : 2);
      std::size_t e = pos + 2;
      while (e < n && (src_[e] == '_' || (hex_value(src_[e]) >= 0 && hex_value(src_[e]) < base)))
        ++e;
      std::string digits_only = clean(src_.substr(pos + 2, e - pos - 2));
      if (!digits_only.empty()) {
        Token& t = new_token();
        t.type = Tok::Int;
        t.text = src_.substr(pos, e - pos);
        t.offset = pos;
        auto r = std::from_chars(digits_only.data(), digits_only.data() + digits_only.size(),
                                 t.ival, base);
        if (r.ec != std::errc()) fail(ErrorKind::Syntax, "integer literal too large", pos);
        return e;
      }
    }
    std::size_t e = digits(pos, is_digit);
    bool is_float = false;
    bool after_dot = pos > 0 && src_[pos - 1] == '.';
    std::size_t fe = e;
    if (!after_dot) {
      if (fe + 1 < n && src_[fe] == '.' && is_digit(src_[fe + 1])) {
        fe = digits(fe + 1, is_digit);
        is_float = true;
      }
      if (fe < n && (src_[fe] == 'e' || src_[fe] == 'E')) {
        std::size_t x = fe + 1;
        if (x < n && (src_[x] == '+' || src_[x] == '-')) ++x;
        if (x < n && is_digit(src_[x])) {
          fe = digits(x, is_digit);
          is_float = true;
        }
      }
    }
    Token& t = new_token();
    t.offset = pos;
    if (is_float) {
      std::string s = clean(src_.substr(pos, fe - pos));
      t.type = Tok::Float;
      t.text = src_.substr(pos, fe - pos);
      t.fval = std::strtod(s.c_str(), nullptr);
      return fe;
    }
    std::string s = clean(src_.substr(pos, e - pos));
    t.type = Tok::Int;
    t.text = src_.substr(pos, e - pos);
    auto r = std::from_chars(s.data(), s.data() + s.size(), t.ival);
    if (r.ec != std::errc()) fail(ErrorKind::Syntax, "integer literal too large", pos);
    return e;
  }
};

} // namespace

std::string normalise_source(std::string_view source, const LexOptions& options) {
  return normalise(source, options.keep_trailing_newline);
}

void tokenize(std::string_view source, const LexOptions& options, Tokens& out) {
  Lexer(source, options, out).run();
}

} // namespace quenlo::jinja
