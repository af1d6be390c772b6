// UTF-8 validation and lossy decoding, following the well-formed byte table of the Unicode
// standard (Table 3-7) so that invalid input is replaced exactly as Python and browsers do.
#include "text/utf8.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlo::text {

namespace {

// Bounds of the second byte for a lead byte; later bytes are always 80..BF.
struct LeadInfo {
  std::uint8_t length; // 0 for bytes that cannot start a character
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Number of bytes from `pos` that belong to one maximal subpart: the well-formed prefix of a
// sequence (at least 1 byte). Sets `complete` when the sequence is a whole character.
std::size_t maximal_subpart(std::string_view text, std::size_t pos, bool& complete) {
  auto b = static_cast<unsigned char>(text[pos]);
  LeadInfo info = lead_info(b);
  complete = false;
  if (info.length == 0) return 1;
  if (info.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t n = 1;
  while (n < info.length && pos + n < text.size()) {
    auto c = static_cast<unsigned char>(text[pos + n]);
    bool ok = n == 1 ? (c >= info.lo && c <= info.hi) : is_continuation_byte(c);
    if (!ok) return n;
    ++n;
  }
  complete = n == info.length;
  return n;
}

} // namespace

std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  bool complete = false;
  std::size_t n = maximal_subpart(text, pos, complete);
  return complete ? n : 0;
}

std::size_t valid_prefix_length(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, sixteen bytes at a time, straight to the first other byte.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const auto high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
      if (high != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(high));
        break;
      }
      i += 16;
    }
#else
    while (i + 16 <= n) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, s + i + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
#endif
    while (i < n && s[i] < 0x80)
      ++i;
    if (i >= n) break;
    // Two-byte characters (accented Latin letters and the like) are the common case in text.
    if (s[i] >= 0xC2 && s[i] < 0xE0) {
      if (i + 1 < n && is_continuation_byte(s[i + 1])) {
        i += 2;
        continue;
      }
      return i;
    }
    std::size_t len = valid_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t incomplete_tail_length(std::string_view text) {
  // A character has at most 4 bytes, so only the last 3 can be a cut-off beginning.
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(text[n - back]);
    if (is_continuation_byte(b)) continue;
    bool complete = false;
    std::size_t sub = maximal_subpart(text, n - back, complete);
    return (!complete && sub == back && lead_info(b).length > back) ? back : 0;
  }
  return 0;
}

void append_lossy(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = valid_prefix_length(text.substr(i));
    out.append(text.data() + i, run);
    i += run;
    if (i >= n) break;
    bool complete = false;
    i += maximal_subpart(text, i, complete);
    out.append(REPLACEMENT_CHARACTER);
  }
}

std::size_t count_scalars(std::string_view text) {
  // A continuation byte (80..BF) is, as a signed byte, below -64.
  std::size_t continuation = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: per-lane counts (at most 255 rounds) summed into 64-bit halves.
  const __m128i limit = _mm_set1_epi8(-64);
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= text.size()) {
    __m128i lanes = zero;
    const std::size_t rounds = std::min<std::size_t>((text.size() - i) / 16, 255);
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(bytes, limit)); // a match is -1
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    continuation += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                    static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Eight bytes at a time: a continuation byte has bit 7 set and bit 6 clear.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // One bit per continuation byte, at bit 0 of its byte; the multiply sums the bytes.
    std::uint64_t marks = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    continuation += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < text.size(); ++i)
    continuation += is_continuation_byte(static_cast<unsigned char>(text[i]));
  return text.size() - continuation;
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  len = lead_info(b0).length;
  if (len == 0 || pos + len > text.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

} // namespace quenlo::text
