// Dates for the `date` filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "liquid/value.h"

namespace quenlo::liquid {

// Reads the common date spellings: epoch seconds, "now"/"today", ISO 8601 dates and times (with
// an optional offset), and "March 14, 2016" / "14 March 2016" with an optional time. Returns
// false for anything else, which the filter leaves as it is.
bool parse_date(const Value& v, std::int64_t& epoch);

// Formats `epoch` in UTC with strftime directives (and the `-`/`_` no-padding flags).
std::string strftime_utc(std::int64_t epoch, std::string_view fmt);

} // namespace quenlo::liquid
