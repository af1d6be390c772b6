// Decimal arithmetic on the values of floats. The reference computes with a float's shortest
// decimal spelling (1.005 is exactly 1.005, not the binary value just below it), so sums,
// products, remainders and rounding happen on decimals and only the result becomes a float
// again: 0.3 divided by 0.1 is 3.0, and 1.005 rounded to two places is 1.01.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlo::liquid {

// The value m × 10^e.
struct Decimal {
  __int128 m = 0;
  int e = 0;
};

// The shortest spelling of a finite float; nullopt for infinities and NaN.
std::optional<Decimal> to_decimal(double f);
inline Decimal to_decimal(std::int64_t i) {
  return Decimal{i, 0};
}

// The float nearest to `d`.
double to_double(const Decimal& d);

// Exact results, or nullopt when they do not fit 128 bits (the caller then falls back to
// floating point, whose error is then far below the printed digits).
std::optional<Decimal> add(Decimal a, Decimal b);
std::optional<Decimal> subtract(Decimal a, Decimal b);
std::optional<Decimal> multiply(const Decimal& a, const Decimal& b);
// Floored remainder (the sign of the divisor), as the reference's `%`; `b` is not zero.
std::optional<Decimal> modulo(Decimal a, Decimal b);
// The quotient to 36 significant digits and a sticky digit, enough that to_double rounds it
// exactly as the true quotient; `b` is not zero.
std::optional<Decimal> divide(const Decimal& a, const Decimal& b);

// Rounded half away from zero to `places` decimals (negative: to tens, hundreds, ...).
std::optional<Decimal> round_half_away(const Decimal& d, std::int64_t places);
// Rounded down (`up` false) or up to a whole number; nullopt beyond 64 bits.
std::optional<std::int64_t> to_integer(const Decimal& d, bool up);

} // namespace quenlo::liquid
