// Dates for the `date` filter: reading the spellings templates pass (epoch seconds, ISO 8601,
// month names) and formatting in UTC with the strftime directives the reference supports.
#include "liquid/dates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "liquid/ascii.h"

namespace quenlo::liquid {

namespace {

using K = Value::Kind;

// ---- date ---------------------------------------------------------------------------------------

const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
// Indexed by the weekday that civil_from_epoch computes, with 0 for Sunday.
const char* DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 in the proleptic Gregorian calendar. Years are counted from March, so a
// leap day falls at the end of the year. The count runs in 400-year eras of 146097 days. Example:
// (1970, 1, 1) gives 0 and (2000, 3, 1) gives 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, wday, yday;
};

// The inverse of days_from_civil, with the seconds of the day added.
Civil civil_from_epoch(std::int64_t t) {
  // Floor division, written so that the most negative time does not overflow.
  std::int64_t days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
  // Example: t = -1 gives days = -1 and secs = 86399, which is 1969-12-31 23:59:59.
  std::int64_t secs = t % 86400 < 0 ? t % 86400 + 86400 : t % 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  Civil c{y,
          m,
          d,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60),
          0,
          0};
  // days % 7 lies in [-6, 6], so adding 11 keeps the sum positive. Day 0 gives 4, which is
  // Thursday.
  c.wday = static_cast<unsigned>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
  // Zero-based; %j adds one.
  c.yday = static_cast<unsigned>(days - days_from_civil(y, 1, 1));
  return c;
}

// Reads at most `max_digits` leading digits and consumes them. It returns false and consumes
// nothing when the text does not start with a digit. Extra digits stay in `s`, so later checks
// fail on them.
bool parse_uint(std::string_view& s, unsigned& out, std::size_t max_digits) {
  std::size_t n = 0;
  unsigned v = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9')
    v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  if (!n) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

// Case-insensitive. It accepts a full month name or its first three letters, so "mar" and "March"
// give 3. "Sept", and any word shorter than three letters, give 0.
int month_from_name(std::string_view w) {
  if (w.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    std::string_view full = MONTHS[i];
    if (lower_ascii(std::string(w)) == lower_ascii(std::string(full.substr(0, w.size()))) &&
        (w.size() == 3 || w.size() == full.size()))
      return i + 1;
  }
  return 0;
}

} // namespace

// Int values are taken as epoch seconds. Floats are truncated toward zero, and the 1e15 bound
// keeps that cast within int64.
bool parse_date(const Value& v, std::int64_t& epoch) {
  if (v.kind() == K::Int) {
    epoch = v.as_int();
    return true;
  }
  if (v.kind() == K::Float) {
    if (!std::isfinite(v.as_float()) || std::fabs(v.as_float()) > 1e15) return false;
    epoch = static_cast<std::int64_t>(v.as_float());
    return true;
  }
  if (!v.is_string()) return false;
  std::string_view s = strip_right(strip_left(v.str()));
  if (s == "now" || s == "today") {
    epoch = static_cast<std::int64_t>(std::time(nullptr));
    return true;
  }
  // An all-digit string is epoch seconds. from_chars fails on int64 overflow, so the date is
  // refused.
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), epoch);
    return r.ec == std::errc();
  }
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  std::string_view rest = s;
  // The ISO path needs a year of up to four digits followed by '-'. Otherwise parsing restarts
  // from the beginning with the month-name forms, so "14 March 2016" reads 14 here and then goes
  // on to the second branch.
  if (parse_uint(rest, y, 4) && !rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    if (!parse_uint(rest, mo, 2) || rest.empty() || rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (!parse_uint(rest, d, 2)) return false;
  } else {
    // Month names, either order.
    rest = s;
    std::string_view w1 = rest.substr(0, rest.find_first_of(" ,"));
    int m = month_from_name(w1);
    // The "March 14, 2016" order: month, day, an optional comma, then year.
    if (m) {
      rest.remove_prefix(w1.size());
      rest = strip_left(rest);
      if (!parse_uint(rest, d, 2)) return false;
      if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      rest = strip_left(rest);
      if (!parse_uint(rest, y, 4)) return false;
    } else {
      rest = s;
      if (!parse_uint(rest, d, 2)) return false;
      rest = strip_left(rest);
      std::string_view w = rest.substr(0, rest.find_first_of(" ,"));
      m = month_from_name(w);
      if (!m) return false;
      rest.remove_prefix(w.size());
      if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      rest = strip_left(rest);
      if (!parse_uint(rest, y, 4)) return false;
    }
    mo = static_cast<unsigned>(m);
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  std::int64_t offset = 0;
  // An optional time after 'T' or a space, such as "2016-03-14T10:30:00+02:00". Seconds are
  // optional, and digits of a fraction of a second are skipped.
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
    rest.remove_prefix(1);
    rest = strip_left(rest);
    if (!parse_uint(rest, h, 2) || rest.empty() || rest[0] != ':') return false;
    rest.remove_prefix(1);
    if (!parse_uint(rest, mi, 2)) return false;
    if (!rest.empty() && rest[0] == ':') {
      rest.remove_prefix(1);
      if (!parse_uint(rest, se, 2)) return false;
      if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9')
          rest.remove_prefix(1);
      }
    }
    rest = strip_left(rest);
    // Any text starting with 'Z' ends the parse as UTC.
    if (!rest.empty() && (rest[0] == 'Z' || rest == "UTC" || rest == "GMT")) {
      rest = {};
    } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      int sign = rest[0] == '-' ? -1 : 1;
      rest.remove_prefix(1);
      unsigned oh = 0, om = 0;
      if (!parse_uint(rest, oh, 2)) return false;
      if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
      parse_uint(rest, om, 2);
      offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
  }
  // Leftover text fails. A second of 60 is accepted and carries into the next minute.
  if (!strip_left(rest).empty() || h > 23 || mi > 59 || se > 60) return false;
  // The offset is subtracted: 10:30 at +02:00 is 08:30 UTC. Example: "1970-01-02" gives 86400.
  epoch = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return true;
}

std::string strftime_utc(std::int64_t epoch, std::string_view fmt) {
  Civil c = civil_from_epoch(epoch);
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A '%' at the very end is copied as it is.
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char f = fmt[++i];
    bool no_pad = false;
    // '-' and '_' both remove padding from numeric fields and from %e. A flag at the end of the
    // format is not taken as a flag.
    if ((f == '-' || f == '_') && i + 1 < fmt.size()) {
      no_pad = true;
      f = fmt[++i];
    }
    // Zero-pads to `width` unless a flag was given. Example: day 5 gives "05".
    auto num = [&](std::int64_t v, int width) {
      if (no_pad)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
      else
        std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
      out += buf;
    };
    switch (f) {
    case 'Y':
      num(c.year, 1);
      break;
    case 'y':
      // Kept non-negative for years before 0.
      num(((c.year % 100) + 100) % 100, 2);
      break;
    case 'C':
      num(c.year / 100, 2);
      break;
    case 'm':
      num(c.month, 2);
      break;
    case 'd':
      num(c.day, 2);
      break;
    case 'e':
      // Padded with a space rather than a zero: day 5 gives " 5".
      std::snprintf(buf, sizeof buf, no_pad ? "%u" : "%2u", c.day);
      out += buf;
      break;
    case 'j':
      num(c.yday + 1, 3);
      break;
    case 'H':
      num(c.hour, 2);
      break;
    case 'k':
      // Always padded with a space, even after a flag.
      std::snprintf(buf, sizeof buf, "%2u", c.hour);
      out += buf;
      break;
    case 'I':
      // Hour 0 gives 12 and hour 13 gives 01.
      num(c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
      break;
    case 'l':
      std::snprintf(buf, sizeof buf, "%2u", c.hour % 12 == 0 ? 12 : c.hour % 12);
      out += buf;
      break;
    case 'M':
      num(c.minute, 2);
      break;
    case 'S':
      num(c.second, 2);
      break;
    case 'L':
      // Epochs are whole seconds, so milliseconds are always zero.
      out += "000";
      break;
    case 'p':
      out += c.hour < 12 ? "AM" : "PM";
      break;
    case 'P':
      out += c.hour < 12 ? "am" : "pm";
      break;
    case 'A':
      out += DAYS[c.wday];
      break;
    case 'a':
      out.append(DAYS[c.wday], 3);
      break;
    case 'B':
      out += MONTHS[c.month - 1];
      break;
    case 'b':
    case 'h':
      out.append(MONTHS[c.month - 1], 3);
      break;
    case 'u':
      // Monday is 1 and Sunday is 7.
      num(c.wday == 0 ? 7 : c.wday, 1);
      break;
    case 'w':
      num(c.wday, 1);
      break;
    case 's':
      num(epoch, 1);
      break;
    case 'Z':
      out += "UTC";
      break;
    case 'z':
      out += "+0000";
      break;
    // Composite directives reuse this function with fixed formats.
    case 'F':
      out += strftime_utc(epoch, "%Y-%m-%d");
      break;
    case 'D':
    case 'x':
      out += strftime_utc(epoch, "%m/%d/%y");
      break;
    case 'T':
    case 'X':
      out += strftime_utc(epoch, "%H:%M:%S");
      break;
    case 'R':
      out += strftime_utc(epoch, "%H:%M");
      break;
    case 'c':
      // Example: "Mon Mar 14 10:30:00 2016".
      out += strftime_utc(epoch, "%a %b %e %H:%M:%S %Y");
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case '%':
      out += '%';
      break;
    // Unknown directives are written back as they are, but without any flag: "%-Q" gives "%Q".
    default:
      out += '%';
      out += f;
    }
  }
  return out;
}

} // namespace quenlo::liquid
