// Name lookup over the compressed tables. On first use an index is built (the words sorted, and
// every encoded name sorted with its code point); a lookup then encodes the query into the tables'
// word codes and finds it by binary search. Templates that never use `\N{...}` pay nothing.
#include "text/unicode_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/unicode_names_table.h"

namespace quenlo::text {

namespace {

namespace nt = names_table;

constexpr std::string_view CJK_PREFIX = "CJK UNIFIED IDEOGRAPH-";
constexpr std::string_view HANGUL_PREFIX = "HANGUL SYLLABLE ";
constexpr char32_t HANGUL_BASE = 0xAC00;

// Position of each byte in the alphabet, or 0xFF for bytes outside it.
struct SymbolValues {
  std::array<std::uint8_t, 256> of{};
  unsigned base = 0;
  SymbolValues() {
    of.fill(0xFF);
    for (const char* p = nt::alphabet; *p; ++p)
      of[static_cast<unsigned char>(*p)] = static_cast<std::uint8_t>(base++);
  }
};
const SymbolValues& symbols() {
  static const SymbolValues values;
  return values;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10; // upper case only, as Python reads these names
  return -1;
}

// "XXXX" or "XXXXX" in upper-case hex.
std::optional<char32_t> parse_hex(std::string_view s) {
  if (s.size() != 4 && s.size() != 5) return std::nullopt;
  char32_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

std::optional<char32_t> cjk_unified(std::string_view hex) {
  auto cp = parse_hex(hex);
  if (!cp) return std::nullopt;
  for (std::size_t k = 0; k < nt::cjk_unified_count; ++k)
    if (*cp >= nt::cjk_unified[k].first && *cp <= nt::cjk_unified[k].last) return cp;
  return std::nullopt;
}

// The longest jamo short name of `table` that starts `s`, as an index, and its length.
int longest_jamo(std::string_view s, const char* const* table, int count, std::size_t& len) {
  int found = -1;
  std::size_t best = 0;
  for (int k = 0; k < count; ++k) {
    std::string_view j = table[k];
    if ((found < 0 || j.size() > best) && s.substr(0, j.size()) == j) {
      found = k;
      best = j.size();
    }
  }
  len = best;
  return found;
}

std::optional<char32_t> hangul(std::string_view rest) {
  std::size_t len = 0;
  int l = longest_jamo(rest, nt::jamo_l, 19, len);
  rest.remove_prefix(len);
  int v = longest_jamo(rest, nt::jamo_v, 21, len);
  rest.remove_prefix(len);
  int t = longest_jamo(rest, nt::jamo_t, 28, len);
  rest.remove_prefix(len);
  if (l < 0 || v < 0 || t < 0 || !rest.empty()) return std::nullopt;
  return HANGUL_BASE + static_cast<char32_t>((l * 21 + v) * 28 + t);
}

// The encoded entry of one name or alias.
struct Entry {
  std::string_view code;
  char32_t cp;
};

struct Index {
  std::vector<std::pair<std::string_view, std::uint32_t>> words; // sorted by word
  std::vector<Entry> entries;                                    // sorted by code
  Index();
};

const Index& name_index() {
  static const Index built;
  return built;
}

// Appends the code of the dictionary word `w`; false when the word is not in the dictionary.
bool append_word_code(std::string& out, std::string_view w) {
  const auto& words = name_index().words;
  auto it =
      std::lower_bound(words.begin(), words.end(), w,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == words.end() || it->first != w) return false;
  const unsigned base = symbols().base;
  std::size_t i = it->second;
  auto sym = [&](std::size_t v) { out += nt::alphabet[v]; };
  if (i < nt::one_symbol_words) {
    sym(nt::FIRST_WORD + i);
    return true;
  }
  i -= nt::one_symbol_words;
  if (i < std::size_t{nt::two_symbol_leads} * base) {
    sym(nt::FIRST_WORD + nt::one_symbol_words + i / base);
    sym(i % base);
    return true;
  }
  i -= std::size_t{nt::two_symbol_leads} * base;
  sym(nt::FIRST_WORD + nt::one_symbol_words + nt::two_symbol_leads + i / (base * base));
  sym(i / base % base);
  sym(i % base);
  return true;
}

// Encodes space-separated words; false when a word is empty or unknown.
bool encode_words(std::string& out, std::string_view s) {
  while (true) {
    std::size_t sp = s.find(' ');
    if (!append_word_code(out, s.substr(0, sp))) return false;
    if (sp == std::string_view::npos) return true;
    s.remove_prefix(sp + 1);
  }
}

// Length in symbols of the code that starts with symbol value `v`.
std::size_t code_length(unsigned v) {
  if (v == nt::JUMP) return 5;
  if (v < nt::FIRST_WORD + nt::one_symbol_words) return 1;
  if (v < nt::FIRST_WORD + nt::one_symbol_words + nt::two_symbol_leads) return 2;
  return 3;
}

std::string hex4(char32_t cp) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (char32_t v = cp; v || s.size() < 4; v >>= 4)
    s.insert(s.begin(), digits[v & 15]);
  return s;
}

// Appends the entries of an encoded list.
void decode_entries(const char* list, std::vector<Entry>& out) {
  const SymbolValues& sv = symbols();
  char32_t cp = 0;
  bool first = true;
  const char* p = list;
  while (*p) {
    if (sv.of[static_cast<unsigned char>(*p)] == nt::JUMP) {
      cp = 0;
      for (int k = 1; k <= 4; ++k)
        cp = cp * sv.base + sv.of[static_cast<unsigned char>(p[k])];
      p += 5;
    } else if (!first) {
      ++cp;
    }
    first = false;
    const char* start = p;
    while (sv.of[static_cast<unsigned char>(*p)] != nt::END)
      p += code_length(sv.of[static_cast<unsigned char>(*p)]);
    out.push_back({std::string_view(start, static_cast<std::size_t>(p - start)), cp});
    ++p; // END
  }
}

Index::Index() {
  words.reserve(nt::word_count);
  const char* p = nt::words;
  for (std::uint32_t k = 0; k < nt::word_count; ++k) {
    const char* end = std::strchr(p, ' ');
    words.emplace_back(std::string_view(p, static_cast<std::size_t>(end - p)), k);
    p = end + 1;
  }
  std::sort(words.begin(), words.end());
  decode_entries(nt::names, entries);
  decode_entries(nt::aliases, entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.code < b.code; });
}

// The entries whose code is `code`.
std::pair<const Entry*, const Entry*> find_entries(std::string_view code) {
  const auto& entries = name_index().entries;
  auto range = std::equal_range(entries.data(), entries.data() + entries.size(), Entry{code, 0},
                                [](const Entry& a, const Entry& b) { return a.code < b.code; });
  return range;
}

} // namespace

std::optional<char32_t> lookup_unicode_name(std::string_view name) {
  if (name.substr(0, CJK_PREFIX.size()) == CJK_PREFIX)
    return cjk_unified(name.substr(CJK_PREFIX.size()));
  if (name.substr(0, HANGUL_PREFIX.size()) == HANGUL_PREFIX)
    return hangul(name.substr(HANGUL_PREFIX.size()));
  std::string upper(name);
  for (char& c : upper) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string plain, hexed;
  bool plain_ok = encode_words(plain, upper);
  // A name may end in "-" and its own code point in hex, stored as one symbol.
  std::string_view hex;
  std::size_t dash = upper.rfind('-');
  if (dash != std::string::npos && dash > 0 &&
      parse_hex(std::string_view(upper).substr(dash + 1))) {
    hex = std::string_view(upper).substr(dash + 1);
    if (encode_words(hexed, std::string_view(upper).substr(0, dash)))
      hexed += nt::alphabet[nt::HEX];
    else
      hexed.clear();
  }
  if (plain_ok) {
    auto [first, last] = find_entries(plain);
    if (first != last) return first->cp;
  }
  if (!hexed.empty()) {
    auto [first, last] = find_entries(hexed);
    for (const Entry* e = first; e != last; ++e)
      if (hex4(e->cp) == hex) return e->cp;
  }
  return std::nullopt;
}

} // namespace quenlo::text
