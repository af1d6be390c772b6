// Layout of the generated Unicode case tables (case_map_table.cpp, written by
// scripts/gen_case_map.py). Only text/case_map.cpp reads them.
#pragma once

#include <cstdint>

namespace quenlo::text::case_table {

inline constexpr unsigned BLOCK_BITS = 7;
// A mapping at or above this value is a pool reference (SPECIAL | length << 16 | offset); any
// other value is the (possibly negative) difference between the mapped code point and the
// original.
inline constexpr std::int32_t SPECIAL = 0x40000000;

enum Flag : std::uint8_t {
  CASED = 1,
  CASE_IGNORABLE = 2,
  UPPERCASE = 4,
  LOWERCASE = 8,
  TITLECASE = 16
};
enum Map { UPPER, LOWER, TITLE, FOLD };

struct Record {
  std::uint8_t flags;
  std::int32_t map[4];
};

extern const std::uint16_t stage1[];
extern const std::uint16_t stage2[];
extern const Record records[];
extern const char32_t pool[];

} // namespace quenlo::text::case_table
