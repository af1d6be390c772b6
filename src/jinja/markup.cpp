// Text helpers of the HTML- and URL-shaped filters. Each follows the Python function the filter is
// defined by (html.unescape, markupsafe's striptags, urllib's quote, Jinja's urlize, textwrap):
// the regular expressions those use are matched by hand here, over code points.
#include "jinja/markup.h"

#include <algorithm>
#include <cmath>

#include "jinja/error.h"
#include "jinja/html_entities_table.h"
#include "jinja/pystr.h"
#include "text/utf8.h"

namespace quenlo::jinja {

namespace {

using U32 = std::u32string;

U32 decode(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = text::valid_sequence_length(s, i);
    if (len == 0) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    out += text::decode_at(s, i, len);
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s)
    text::append_utf8(out, c);
  return out;
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Python's \w: letters and numbers of any script, and '_'.
bool is_word(char32_t c) {
  return c == '_' || py_isalnum(c);
}
char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// ---- html.unescape -----------------------------------------------------------------------------

const std::string_view* find_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(NAMED_ENTITIES), std::end(NAMED_ENTITIES), name,
                             [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(NAMED_ENTITIES) && it->name == name) return &it->text;
  return nullptr;
}

void append_charref(std::string& out, std::string_view digits, int base) {
  // Any number past the last code point is replaced, however long.
  std::uint64_t num = 0;
  bool huge = false;
  for (char c : digits) {
    unsigned d = is_ascii_digit(static_cast<unsigned char>(c))
                     ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    num = num * static_cast<unsigned>(base) + d;
    if (num > 0x10FFFF) {
      huge = true;
      num = 0x110000;
    }
  }
  if (!huge)
    for (const auto& r : INVALID_CHARREFS)
      if (r.code == num) {
        out += r.text;
        return;
      }
  if (huge || (num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    out += "\xEF\xBF\xBD";
    return;
  }
  if (std::binary_search(std::begin(DROPPED_CODEPOINTS), std::end(DROPPED_CODEPOINTS),
                         static_cast<char32_t>(num)))
    return;
  text::append_utf8(out, static_cast<char32_t>(num));
}

} // namespace

std::string html_unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t p = i + 1;
    if (p < s.size() && s[p] == '#') {
      // &#123; or &#x7B; with an optional ';'
      std::size_t q = p + 1;
      bool hex = q < s.size() && (s[q] == 'x' || s[q] == 'X');
      if (hex) ++q;
      std::size_t d = q;
      while (d < s.size() && (hex ? is_hex_digit(static_cast<unsigned char>(s[d]))
                                  : is_ascii_digit(static_cast<unsigned char>(s[d]))))
        ++d;
      if (d > q) {
        append_charref(out, s.substr(q, d - q), hex ? 16 : 10);
        i = d < s.size() && s[d] == ';' ? d + 1 : d;
        continue;
      }
      out += '&';
      ++i;
      continue;
    }
    // A name: up to 32 characters other than tab, newline, form feed, space, '<', '&', '#', ';'.
    std::size_t q = p;
    std::size_t chars = 0;
    while (q < s.size() && chars < 32 &&
           std::string_view("\t\n\f <&#;").find(s[q]) == std::string_view::npos) {
      std::size_t len = text::valid_sequence_length(s, q);
      q += len ? len : 1;
      ++chars;
    }
    if (q == p) {
      out += '&';
      ++i;
      continue;
    }
    if (q < s.size() && s[q] == ';') ++q;
    std::string_view ref = s.substr(p, q - p);
    if (const std::string_view* t = find_entity(ref)) {
      out += *t;
      i = q;
      continue;
    }
    // The longest known prefix of at least two characters (legacy names without ';').
    bool found = false;
    for (std::size_t x = ref.size() - 1; x > 1; --x) {
      if (const std::string_view* t = find_entity(ref.substr(0, x))) {
        out += *t;
        out += ref.substr(x);
        found = true;
        break;
      }
    }
    if (!found) {
      out += '&';
      out += ref;
    }
    i = q;
  }
  return out;
}

std::string strip_tags(std::string_view input) {
  // Comments go first, so that a tag inside a comment cannot end it early. Python removes the
  // first "<!--" up to the first "-->" after it, again and again. Removing one can only form a new
  // "<!--" across the three characters before it, so the text is `value` (done, without a
  // "<!--") followed by `rest`, and each search starts three characters back: one pass in all.
  std::string value;
  value.reserve(input.size());
  std::string_view rest = input;
  // Finds `needle` in value + rest from `from` (an index into that concatenation).
  auto find = [&](std::string_view needle, std::size_t from) {
    const std::size_t base = value.size();
    for (std::size_t k = from; k < base; ++k) {
      bool match = true;
      for (std::size_t m = 0; m < needle.size() && match; ++m) {
        std::size_t at = k + m;
        if (at < base)
          match = value[at] == needle[m];
        else
          match = at - base < rest.size() && rest[at - base] == needle[m];
      }
      if (match) return k;
    }
    std::size_t r = rest.find(needle, from > base ? from - base : 0);
    return r == std::string_view::npos ? std::string::npos : base + r;
  };
  while (true) {
    const std::size_t base = value.size();
    std::size_t start = find("<!--", base >= 3 ? base - 3 : 0);
    if (start == std::string::npos) break;
    std::size_t end = find("-->", start);
    if (end == std::string::npos) break;
    if (start < base)
      value.resize(start);
    else
      value.append(rest.substr(0, start - base));
    rest.remove_prefix(end + 3 - base);
  }
  value.append(rest);
  // Then tags: the first '<' up to the first '>' after it, until a '<' has no '>'.
  std::string stripped;
  stripped.reserve(value.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = value.find('<', pos);
    if (lt == std::string::npos) break;
    std::size_t gt = value.find('>', lt);
    if (gt == std::string::npos) break;
    stripped.append(value, pos, lt - pos);
    pos = gt + 1;
  }
  stripped.append(value, pos, std::string::npos);
  std::string collapsed;
  for (std::string_view word : py_split(stripped, std::nullopt, -1)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  return html_unescape(collapsed);
}

std::string url_quote(std::string_view s, bool for_query) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (c == '/' && !for_query)) {
      out += ch;
    } else if (c == ' ' && for_query) {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// ---- urlize ------------------------------------------------------------------------------------

namespace {

bool starts_with(std::u32string_view s, std::u32string_view p) {
  return s.substr(0, p.size()) == p;
}
bool starts_with_nocase(std::u32string_view s, std::u32string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (ascii_lower(s[k]) != p[k]) return false;
  return true;
}
std::size_t count_of(std::u32string_view s, std::u32string_view needle) {
  std::size_t n = 0, pos = 0;
  while ((pos = s.find(needle, pos)) != std::u32string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

bool is_domain_char(char32_t c) {
  return is_word(c) || c == '%' || c == '-';
}

// What follows the host: an optional ":port" of 1-5 digits, then an optional path, query or
// fragment (one of "/?#" and any non-space characters), then the end.
bool matches_url_tail(std::u32string_view s, std::size_t p) {
  // Words hold no whitespace, so any path runs to the end.
  auto path_to_end = [&](std::size_t q) {
    return q == s.size() || s[q] == '/' || s[q] == '?' || s[q] == '#';
  };
  if (path_to_end(p)) return true;
  if (p < s.size() && s[p] == ':')
    for (std::size_t d = 1; d <= 5 && p + d < s.size() && is_ascii_digit(s[p + d]); ++d)
      if (path_to_end(p + d + 1)) return true;
  return false;
}

// `[a-z]{2,63}` or `xn--[\w%]{2,59}` as the top-level domain at `q`, then the tail.
bool matches_tld_then_tail(std::u32string_view s, std::size_t q) {
  std::size_t letters = 0;
  while (q + letters < s.size() && is_ascii_alpha(s[q + letters]))
    ++letters;
  for (std::size_t k = 2; k <= std::min<std::size_t>(letters, 63); ++k)
    if (matches_url_tail(s, q + k)) return true;
  if (starts_with_nocase(s.substr(q), U"xn--")) {
    std::size_t r = q + 4, run = 0;
    while (r + run < s.size() && (is_word(s[r + run]) || s[r + run] == '%'))
      ++run;
    for (std::size_t k = 2; k <= std::min<std::size_t>(run, 59); ++k)
      if (matches_url_tail(s, r + k)) return true;
  }
  return false;
}

// 1-3 digits at `p`; calls `next` with each possible end.
template <class F> bool digits_1_3(std::u32string_view s, std::size_t p, F next) {
  for (std::size_t k = 1; k <= 3 && p + k <= s.size() && is_ascii_digit(s[p + k - 1]); ++k)
    if (next(p + k)) return true;
  return false;
}

bool matches_ipv4_then_tail(std::u32string_view s, std::size_t p, int groups_left) {
  return digits_1_3(s, p, [&](std::size_t q) {
    if (groups_left == 0) return matches_url_tail(s, q);
    return q < s.size() && s[q] == '.' && matches_ipv4_then_tail(s, q + 1, groups_left - 1);
  });
}

// `\[([\da-f]{0,4}:){2}([\da-f]{0,4}:?){1,6}]` with backtracking, then the tail.
// Positions already known to fail, by group count: at most 6 groups of at most 5 characters
// follow the start, so the search stays small whatever the input.
struct Ipv6Memo {
  std::size_t start;
  bool failed[32][7] = {};
};

bool ipv6_groups(std::u32string_view s, std::size_t p, int done, Ipv6Memo& memo) {
  // The closing bracket may come after any number of groups: a group can match nothing.
  if (p < s.size() && s[p] == ']' && matches_url_tail(s, p + 1)) return true;
  if (done == 6 || p - memo.start >= 32 || memo.failed[p - memo.start][done]) return false;
  memo.failed[p - memo.start][done] = true; // set now: a failing search is all that reads it
  std::size_t run = 0;
  while (run < 4 && p + run < s.size() && is_hex_digit(s[p + run]))
    ++run;
  for (std::size_t k = run + 1; k-- > 0;) {
    std::size_t q = p + k;
    if (q < s.size() && s[q] == ':' && ipv6_groups(s, q + 1, done + 1, memo)) return true;
    if (k > 0 && ipv6_groups(s, q, done + 1, memo)) return true;
  }
  return false;
}

bool matches_ipv6_then_tail(std::u32string_view s, std::size_t p) {
  if (p >= s.size() || s[p] != '[') return false;
  std::size_t q = p + 1;
  for (int g = 0; g < 2; ++g) {
    std::size_t run = 0;
    while (run < 4 && q + run < s.size() && is_hex_digit(s[q + run]))
      ++run;
    // The first two groups end in ':', so the hex run before it is taken whole.
    q += run;
    if (q >= s.size() || s[q] != ':') return false;
    ++q;
  }
  Ipv6Memo memo{q};
  return ipv6_groups(s, q, 0, memo);
}

// Jinja's URL pattern: a scheme or "www." then a host name, a bare name in a common top-level
// domain, or a scheme then an IP address; then port and path.
bool looks_like_url(std::u32string_view s) {
  std::size_t p0 = std::u32string_view::npos;
  if (starts_with_nocase(s, U"https://"))
    p0 = 8;
  else if (starts_with_nocase(s, U"http://"))
    p0 = 7;
  else if (starts_with_nocase(s, U"www."))
    p0 = 4;
  if (p0 != std::u32string_view::npos) {
    // Optional subdomains `([\w%-]+\.)+`, then the top-level domain.
    std::size_t q = p0;
    if (matches_tld_then_tail(s, q)) return true;
    while (true) {
      std::size_t r = q;
      while (r < s.size() && is_domain_char(s[r]))
        ++r;
      if (r == q || r >= s.size() || s[r] != '.') break;
      q = r + 1;
      if (matches_tld_then_tail(s, q)) return true;
    }
    if (p0 != 4) {
      if (matches_ipv4_then_tail(s, p0, 3)) return true;
      if (matches_ipv6_then_tail(s, p0)) return true;
    }
  }
  // `([\w%-]{2,63}\.)+(com|net|int|edu|gov|org|info|mil)`
  static constexpr std::u32string_view TLDS[] = {U"com", U"net", U"int",  U"edu",
                                                 U"gov", U"org", U"info", U"mil"};
  std::size_t q = 0;
  while (true) {
    std::size_t r = q;
    while (r < s.size() && is_domain_char(s[r]))
      ++r;
    if (r - q < 2 || r - q > 63 || r >= s.size() || s[r] != '.') break;
    q = r + 1;
    for (auto tld : TLDS)
      if (starts_with_nocase(s.substr(q), tld) && matches_url_tail(s, q + tld.size())) return true;
  }
  return false;
}

// `^\S+@\w[\w.-]*\.\w+$`
bool looks_like_email(std::u32string_view s) {
  // The domain holds no '@', so only the last '@' can start it. Words hold no whitespace.
  std::size_t at = s.rfind('@');
  if (at == std::u32string_view::npos || at == 0) return false;
  std::u32string_view d = s.substr(at + 1);
  if (d.empty() || !is_word(d[0])) return false;
  std::size_t dot = d.rfind('.');
  if (dot == std::u32string_view::npos || dot == 0 || dot + 1 == d.size()) return false;
  for (std::size_t k = 1; k < dot; ++k)
    if (!(is_word(d[k]) || d[k] == '.' || d[k] == '-')) return false;
  for (std::size_t k = dot + 1; k < d.size(); ++k)
    if (!is_word(d[k])) return false;
  return true;
}

} // namespace

bool is_uri_scheme_prefix(std::string_view scheme) {
  // `[\w.+-]{2,}:(/){0,2}`
  U32 s = decode(scheme);
  std::size_t colon = s.rfind(':');
  if (colon == U32::npos || colon < 2) return false;
  for (std::size_t k = 0; k < colon; ++k)
    if (!(is_word(s[k]) || s[k] == '.' || s[k] == '+' || s[k] == '-')) return false;
  std::size_t slashes = s.size() - colon - 1;
  if (slashes > 2) return false;
  for (std::size_t k = colon + 1; k < s.size(); ++k)
    if (s[k] != '/') return false;
  return true;
}

std::string urlize(std::string_view text_in, const UrlizeOptions& o) {
  U32 text = decode(text_in);
  std::string rel_attr = o.rel.empty() ? "" : " rel=\"" + o.rel + "\"";
  std::string target_attr = o.target.empty() ? "" : " target=\"" + o.target + "\"";
  auto trim_url = [&](std::u32string_view x) {
    if (o.trim_limit && static_cast<std::int64_t>(x.size()) > *o.trim_limit)
      return encode(
                 x.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, *o.trim_limit)))) +
             "...";
    return encode(x);
  };
  std::string out;
  out.reserve(text_in.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Words and the runs of whitespace between them.
    std::size_t j = i;
    bool space = py_isspace(text[i]);
    while (j < text.size() && py_isspace(text[j]) == space)
      ++j;
    std::u32string_view word(text.data() + i, j - i);
    i = j;
    if (space) {
      out += encode(word);
      continue;
    }
    // Leading "(", "<" (escaped as "&lt;") and trailing ")", ">", ".", "," stay outside the link.
    std::u32string_view rest = word;
    std::size_t head_len = 0;
    while (true) {
      if (starts_with(rest.substr(head_len), U"(") || starts_with(rest.substr(head_len), U"<"))
        head_len += 1;
      else if (starts_with(rest.substr(head_len), U"&lt;"))
        head_len += 4;
      else
        break;
    }
    std::u32string_view head = word.substr(0, head_len);
    U32 middle(word.substr(head_len));
    U32 tail;
    {
      std::size_t end = middle.size();
      while (end > 0) {
        if (end >= 4 && std::u32string_view(middle).substr(end - 4, 4) == U"&gt;")
          end -= 4;
        else if (std::u32string_view(U").>,\n").find(middle[end - 1]) != std::u32string_view::npos)
          end -= 1;
        else
          break;
      }
      tail = middle.substr(end);
      middle.resize(end);
    }
    // Closing brackets move back from the tail to balance opening ones in the URL.
    static constexpr std::pair<std::u32string_view, std::u32string_view> PAIRS[] = {
        {U"(", U")"}, {U"<", U">"}, {U"&lt;", U"&gt;"}};
    for (const auto& [open, close] : PAIRS) {
      std::size_t opens = count_of(middle, open);
      if (opens <= count_of(middle, close)) continue;
      std::size_t moves = std::min(opens, count_of(tail, close));
      std::size_t moved = 0; // the tail's prefix that moves to the URL
      for (std::size_t k = 0; k < moves; ++k)
        moved = tail.find(close, moved) + close.size();
      middle += tail.substr(0, moved);
      tail.erase(0, moved);
    }
    std::string linked;
    std::u32string_view m = middle;
    if (looks_like_url(m)) {
      std::string href = starts_with(m, U"https://") || starts_with(m, U"http://")
                             ? encode(m)
                             : "https://" + encode(m);
      linked = "<a href=\"" + href + "\"" + rel_attr + target_attr + ">" + trim_url(m) + "</a>";
    } else if (starts_with(m, U"mailto:") && looks_like_email(m.substr(7))) {
      linked = "<a href=\"" + encode(m) + "\">" + encode(m.substr(7)) + "</a>";
    } else if (m.find('@') != std::u32string_view::npos && !starts_with(m, U"www.") &&
               !starts_with(m, U"@") && m.find(':') == std::u32string_view::npos &&
               looks_like_email(m)) {
      linked = "<a href=\"mailto:" + encode(m) + "\">" + encode(m) + "</a>";
    } else {
      linked = encode(m);
      for (const auto& scheme : o.extra_schemes) {
        if (linked != scheme && linked.compare(0, scheme.size(), scheme) == 0)
          linked = "<a href=\"" + linked + "\"" + rel_attr + target_attr + ">" + linked + "</a>";
      }
    }
    out += encode(head);
    out += linked;
    out += encode(tail);
  }
  return out;
}

// ---- textwrap ----------------------------------------------------------------------------------

namespace {

// textwrap's whitespace: only these six ASCII characters.
bool is_wrap_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_word_punct(char32_t c) {
  return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' ||
         c == '?';
}
// `[^\d\W]`: word characters other than decimal digits.
bool is_letter(char32_t c) {
  return is_word(c) && py_decimal_value(c) < 0;
}
// A run of at least two hyphens at `p` followed by a word character.
bool em_dash_at(std::u32string_view s, std::size_t p) {
  std::size_t q = p;
  while (q < s.size() && s[q] == '-')
    ++q;
  return q - p >= 2 && q < s.size() && is_word(s[q]);
}

// The chunks textwrap splits a line into: runs of whitespace and words, words also broken after
// hyphens between letters (the `break_on_hyphens` pattern).
std::vector<U32> wrap_chunks(std::u32string_view s, bool break_on_hyphens) {
  std::vector<U32> chunks;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (is_wrap_space(s[i])) {
      while (j < s.size() && is_wrap_space(s[j]))
        ++j;
    } else if (!break_on_hyphens) {
      while (j < s.size() && !is_wrap_space(s[j]))
        ++j;
    } else if (i > 0 && is_word_punct(s[i - 1]) && em_dash_at(s, i)) {
      while (j < s.size() && s[j] == '-')
        ++j;
    } else {
      // The shortest run of non-space characters that ends the word, ends after a hyphen
      // between letters, or ends before an em-dash.
      j = i + 1;
      while (true) {
        if (j < s.size() && s[j] == '-') {
          bool after = (j >= 2 && is_letter(s[j - 2]) && is_letter(s[j - 1])) ||
                       (j >= 3 && is_letter(s[j - 3]) && s[j - 2] == '-' && is_letter(s[j - 1]));
          bool before = j + 2 < s.size() + 1 && j + 1 < s.size() && is_letter(s[j + 1]) &&
                        ((j + 2 < s.size() && is_letter(s[j + 2])) ||
                         (j + 3 < s.size() && s[j + 2] == '-' && is_letter(s[j + 3])));
          if (after && before) {
            ++j;
            break;
          }
        }
        if (j == s.size() || is_wrap_space(s[j])) break;
        if (is_word_punct(s[j - 1]) && em_dash_at(s, j)) break;
        ++j;
      }
    }
    chunks.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return chunks;
}

bool is_blank(const U32& chunk) {
  for (char32_t c : chunk)
    if (!py_isspace(c)) return false;
  return true;
}

} // namespace

std::vector<std::string> wrap_line(std::string_view line, double width, bool break_long_words,
                                   bool break_on_hyphens) {
  U32 text = decode(line);
  std::vector<U32> chunks = wrap_chunks(text, break_on_hyphens);
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  const std::size_t w = static_cast<std::size_t>(std::floor(width));
  const bool fractional = width != std::floor(width);
  while (!chunks.empty()) {
    std::vector<U32> cur;
    std::size_t cur_len = 0;
    // Whitespace starting a line is dropped, except at the very beginning.
    if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && cur_len + chunks.back().size() <= w) {
      cur_len += chunks.back().size();
      cur.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && chunks.back().size() > w) {
      // A chunk too long for any line.
      std::size_t space_left = w < 1 ? 1 : w - cur_len;
      if (break_long_words && fractional && width - static_cast<double>(cur_len) >= 1)
        fail(ErrorKind::Type, "slice indices must be integers or None or have an __index__ method");
      if (break_long_words) {
        std::size_t end = space_left;
        U32& chunk = chunks.back();
        if (break_on_hyphens && chunk.size() > space_left) {
          // Break after the last hyphen that has something other than hyphens before it.
          std::size_t hyphen = std::u32string_view(chunk).substr(0, space_left).rfind('-');
          if (hyphen != U32::npos && hyphen > 0 && chunk.find_first_not_of(U'-') < hyphen)
            end = hyphen + 1;
        }
        cur.push_back(chunk.substr(0, end));
        chunk.erase(0, end);
      } else if (cur.empty()) {
        cur.push_back(std::move(chunks.back()));
        chunks.pop_back();
      }
    }
    if (!cur.empty() && is_blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      U32 joined;
      for (const auto& c : cur)
        joined += c;
      lines.push_back(encode(joined));
    }
  }
  return lines;
}

} // namespace quenlo::jinja
