// Decimal arithmetic on the values of floats, in 128-bit integers.
#include "liquid/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quenlo::liquid {

namespace {

using i128 = __int128;

// 10^n for n in [0, 38]; 10^38 is the largest power of ten below 2^127.
i128 pow10(int n) {
  i128 p = 1;
  for (int i = 0; i < n; ++i)
    p *= 10;
  return p;
}

i128 abs128(i128 v) {
  return v < 0 ? -v : v;
}

int digit_count(i128 v) {
  v = abs128(v);
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// m × 10^n, or nullopt on overflow.
std::optional<i128> scale_up(i128 m, int n) {
  if (n < 0 || n > 38) return m == 0 ? std::optional<i128>(0) : std::nullopt;
  i128 r = 0;
  if (__builtin_mul_overflow(m, pow10(n), &r)) return std::nullopt;
  return r;
}

// Both on the smaller exponent.
bool align(Decimal& a, Decimal& b) {
  int e = a.e < b.e ? a.e : b.e;
  auto am = scale_up(a.m, a.e - e), bm = scale_up(b.m, b.e - e);
  if (!am || !bm) return false;
  a = {*am, e};
  b = {*bm, e};
  return true;
}

} // namespace

std::optional<Decimal> to_decimal(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  i128 m = 0;
  int fraction_digits = 0;
  bool after_point = false;
  for (char c : sci.substr(0, epos)) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    m = m * 10 + (c - '0');
    if (after_point) ++fraction_digits;
  }
  return Decimal{negative ? -m : m, exp10 - fraction_digits};
}

double to_double(const Decimal& d) {
  std::string s;
  i128 m = abs128(d.m);
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (d.m < 0) s.insert(s.begin(), '-');
  s += 'e';
  s += std::to_string(d.e);
  return std::strtod(s.c_str(), nullptr);
}

std::optional<Decimal> add(Decimal a, Decimal b) {
  if (!align(a, b)) return std::nullopt;
  i128 r = 0;
  if (__builtin_add_overflow(a.m, b.m, &r)) return std::nullopt;
  return Decimal{r, a.e};
}

std::optional<Decimal> subtract(Decimal a, Decimal b) {
  b.m = -b.m;
  return add(a, b);
}

std::optional<Decimal> multiply(const Decimal& a, const Decimal& b) {
  i128 r = 0;
  if (__builtin_mul_overflow(a.m, b.m, &r)) return std::nullopt;
  return Decimal{r, a.e + b.e};
}

std::optional<Decimal> modulo(Decimal a, Decimal b) {
  i128 r = 0;
  int e = 0;
  if (a.e >= b.e) {
    // |a.m| × 10^k mod |b.m| by modular exponentiation, so that any gap of exponents is exact
    // (1e300 modulo 1e-300 is 0). Products stay below 10^38: both factors are below |b.m|.
    if (abs128(b.m) > pow10(19)) return std::nullopt; // the products below would overflow
    i128 mod = abs128(b.m), base = 10 % mod, acc = abs128(a.m) % mod;
    for (int k = a.e - b.e; k > 0; k >>= 1) {
      if (k & 1) acc = acc * base % mod;
      base = base * base % mod;
    }
    r = a.m < 0 ? -acc : acc;
    e = b.e;
  } else if (align(a, b)) {
    r = a.m % b.m;
    e = a.e;
  } else {
    // The divisor is so much larger that the dividend is its own remainder (or, with the other
    // sign, the divisor plus it).
    if (a.m == 0 || (a.m < 0) == (b.m < 0)) return a;
    return add(a, b);
  }
  // Floored: the remainder takes the divisor's sign (b is on the exponent e here).
  if (r != 0 && ((r < 0) != (b.m < 0))) r += b.m;
  return Decimal{r, e};
}

std::optional<Decimal> divide(const Decimal& a, const Decimal& b) {
  if (a.m == 0) return Decimal{0, 0};
  // The dividend widened to 37 digits leaves at least 18 significant digits in the quotient.
  int k = 37 - digit_count(a.m);
  i128 num = a.m * pow10(k);
  i128 q = num / b.m;
  int e = a.e - b.e - k;
  if (num % b.m != 0) {
    // A sticky digit: the true quotient lies strictly between q and q + 1.
    q = q * 10 + ((a.m < 0) != (b.m < 0) ? -1 : 1);
    --e;
  }
  return Decimal{q, e};
}

std::optional<Decimal> round_half_away(const Decimal& d, std::int64_t places) {
  if (places >= -static_cast<std::int64_t>(d.e)) return d; // no digit to drop
  std::int64_t drop = -static_cast<std::int64_t>(d.e) - places;
  if (drop > 38) return Decimal{0, 0};
  i128 p = pow10(static_cast<int>(drop));
  i128 q = d.m / p, r = abs128(d.m % p);
  if (r >= p - r) q += d.m < 0 ? -1 : 1;
  return Decimal{q, static_cast<int>(-places)};
}

std::optional<std::int64_t> to_integer(const Decimal& d, bool up) {
  i128 v = 0;
  if (d.e >= 0) {
    auto s = scale_up(d.m, d.e);
    if (!s) return std::nullopt;
    v = *s;
  } else if (d.e < -38) {
    v = d.m > 0 && up ? 1 : d.m < 0 && !up ? -1 : 0;
  } else {
    i128 p = pow10(-d.e);
    v = d.m / p;
    i128 r = d.m % p;
    if (up && r > 0) ++v;
    if (!up && r < 0) --v;
  }
  if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return static_cast<std::int64_t>(v);
}

} // namespace quenlo::liquid
