// Text codecs of the string filters: HTML escaping and tag stripping, URL (form) encoding and
// decoding, and base64 in its standard and URL-safe alphabets.
#include "liquid/codecs.h"

#include <cctype>
#include <string>

#include "text/utf8.h"

namespace quenlo::liquid {

// With `once`, an '&' is copied bare only when it starts an entity as described below; every other
// '&' becomes "&amp;", and the other four characters are always replaced, so "a<b" gives "a&lt;b".
std::string html_escape(std::string_view s, bool once) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
    case '&': {
      if (once) {
        // What the reference takes for an existing entity stays as it is: letters or '#' and
        // decimal digits, then ';' (&amp; &#123;). Anything else, &#x1f; and &a1; included,
        // is a bare '&'.
        std::size_t j = i + 1;
        const bool numeric = j < s.size() && s[j] == '#';
        if (numeric) ++j;
        std::size_t k = j;
        while (k < s.size() && (numeric ? std::isdigit(static_cast<unsigned char>(s[k]))
                                        : std::isalpha(static_cast<unsigned char>(s[k]))))
          ++k;
        // At least one letter or digit must come before the ';', so "&;" and "&#;" are escaped.
        // Only the '&' is written here; the entity's remaining characters are copied unchanged by
        // later turns of the loop.
        if (k > j && k < s.size() && s[k] == ';') {
          out += '&';
          break;
        }
      }
      out += "&amp;";
      break;
    }
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string strip_html(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto ci_starts = [&](std::size_t at, std::string_view w) {
    if (at + w.size() > s.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(s[at + k])) != w[k]) return false;
    return true;
  };
  auto ci_find = [&](std::size_t from, std::string_view w) {
    for (std::size_t p = from; p + w.size() <= s.size(); ++p)
      if (ci_starts(p, w)) return p;
    return std::string_view::npos;
  };
  while (i < s.size()) {
    if (s[i] == '<') {
      // A "<!--" with no "-->" after it is not dropped here; it falls through to the generic tag
      // rule, which removes up to the next '>'.
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i + 4);
        if (e != std::string_view::npos) {
          i = e + 3;
          continue;
        }
      }
      // The tag name is matched case-insensitively as a prefix of the text after '<'. Everything
      // up to the first "</script" or "</style" and that closing tag's '>' is removed; if either
      // is missing, only the opening tag goes.
      for (std::string_view blk : {"script", "style"}) {
        if (ci_starts(i + 1, blk)) {
          std::string close = "</" + std::string(blk);
          std::size_t e = ci_find(i, close);
          if (e != std::string_view::npos) {
            std::size_t gt = s.find('>', e);
            if (gt != std::string_view::npos) {
              i = gt + 1;
              goto next;
            }
          }
        }
      }
      {
        // A '<' with no '>' after it is kept as text, together with everything following it.
        std::size_t gt = s.find('>', i + 1);
        if (gt != std::string_view::npos) {
          i = gt + 1;
          continue;
        }
      }
    }
    out += s[i++];
  // Reached by the goto after a script or style element is skipped, so that the copy above is
  // bypassed.
  next:;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // For example, a space gives "+" and "/" gives "%2F".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      // The high nibble is written first, then the low nibble, both in uppercase hex.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view s) {
  std::string out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() + 0 && hexval(s[i + 1]) >= 0 &&
             hexval(s[i + 2]) >= 0) {
      // For example, "%41" decodes to 'A'. The index then skips the two digits it used.
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else
      out += s[i];
  }
  // Decoded bytes that are not UTF-8 would corrupt the output; replace them.
  return text::decode_lossy(out);
}

namespace {
const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64_encode(std::string_view s, bool url) {
  std::string out;
  std::size_t i = 0;
  // Works in groups of three input bytes. `n` counts how many of the group's bytes exist (1 to 3).
  while (i + 2 < s.size() + 2 && i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    std::size_t n = 1;
    if (i + 1 < s.size()) {
      v |= static_cast<unsigned char>(s[i + 1]) << 8;
      ++n;
    }
    if (i + 2 < s.size()) {
      v |= static_cast<unsigned char>(s[i + 2]);
      ++n;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 characters and is padded to four with '='. One byte "M"
      // gives "TQ==". URL-safe output keeps the padding and only swaps '+' and '/'.
      if (k <= n) {
        char c = B64[(v >> (18 - 6 * k)) & 63];
        if (url && c == '+') c = '-';
        if (url && c == '/') c = '_';
        out += c;
      } else {
        out += '=';
      }
    }
    i += 3;
  }
  return out;
}

// `buf` collects six bits per character and `bits` counts those not yet emitted. Each time eight
// are available, the top byte is written. For example, "QQ" gives 'A'.
const char* base64_decode(std::string_view s, bool url, std::string& out) {
  out.clear();
  unsigned buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == (url ? '-' : '+'))
      v = 62;
    else if (c == (url ? '_' : '/'))
      v = 63;
    else if (c == '=') {
      // At most two '=' are accepted.
      if (++pad > 2) return "invalid base64 input";
      continue;
    } else
      return "invalid base64 input";
    // A data character after any '=' is refused.
    if (pad) return "invalid base64 input";
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  // The standard alphabet needs padded groups of four. URL-safe input may leave out the padding,
  // but not when one character would remain in a group, since six bits cannot make a byte.
  if ((!url && (s.size() % 4 != 0)) || (s.size() - pad) % 4 == 1) return "invalid base64 input";
  // Even well-formed base64 fails when the bytes it gives are not UTF-8.
  if (!text::is_valid_utf8(out)) return "decoded text is not UTF-8";
  return nullptr;
}

} // namespace quenlo::liquid
