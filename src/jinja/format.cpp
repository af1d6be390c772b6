// Python's printf-style (`fmt % args`) and brace (`str.format`) formatting, shared by the `%`
// operator, the `format` filter and the str.format() method.
#include "jinja/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "jinja/builtins.h"
#include "jinja/eval.h"
#include "jinja/pystr.h"
#include "text/utf8.h"

namespace quenlo::jinja {

// ---- formatting --------------------------------------------------------------------------------

namespace {

// Widths and precisions beyond this are refused: the text could not be built within the output
// limit anyway, and the arithmetic on them stays far from overflow.
constexpr int MAX_FORMAT_WIDTH = 1 << 24;

// Adds one decimal digit to a width or precision being read and fails once the value passes
// MAX_FORMAT_WIDTH. Because the old value is at most 2^24 when a digit arrives, `target * 10 + 9`
// stays far below int overflow. For example, 1677721 followed by '7' gives 16777217, which is
// refused.
void append_width_digit(int& target, char digit) {
  target = target * 10 + (digit - '0');
  if (target > MAX_FORMAT_WIDTH) fail(ErrorKind::Limit, "format width or precision too large");
}

// `%d`, `%x`, `%o` of an integer as Python prints it: a sign and magnitude (never the two's
// complement of a negative number), '#' prefixes, precision as minimum digits, then the width.
// `digits` is the magnitude in the conversion's base.
void format_integer(std::string& out, bool negative, std::string digits, char conv,
                    std::string_view flags, int width, int precision) {
  auto has = [&](char f) { return flags.find(f) != std::string_view::npos; };
  const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
  // Precision is a minimum digit count, so zeros are added in front of the digits and after any
  // sign or prefix: digits "7" with precision 3 become "007".
  if (precision > static_cast<int>(digits.size()))
    digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
  // A negative value always shows '-'. Otherwise '+' wins over ' ', and neither flag means no sign
  // at all.
  std::string head = negative ? "-" : has('+') ? "+" : has(' ') ? " " : "";
  if (has('#') && base == 16) head += conv == 'X' ? "0X" : "0x";
  if (has('#') && base == 8) head += "0o";
  // An unset width (-1) gives a negative pad, so nothing is padded. With width 6, head "-" and
  // digits "42", the pad is 3.
  long long pad = width - static_cast<long long>(head.size() + digits.size());
  if (pad <= 0) {
    out += head;
    out += digits;
  } else if (has('-')) {
    out += head;
    out += digits;
    out.append(static_cast<std::size_t>(pad), ' ');
  } else if (has('0')) {
    out += head;
    out.append(static_cast<std::size_t>(pad), '0');
    out += digits;
  } else {
    out.append(static_cast<std::size_t>(pad), ' ');
    out += head;
    out += digits;
  }
}

// Builds a C printf spec from the parsed flags, width and precision. Integer conversions are
// formatted by hand through format_integer, and float conversions are printed through the snprintf
// spec.
void format_number(std::string& out, const Value& v, char conv, std::string_view flags, int width,
                   int precision) {
  std::string spec = "%";
  spec += flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  // `spec` holds only flags from "-+ #0", digits and a conversion from a fixed set.
  auto print = [&out, &spec](auto x) {
    // A first call with a null buffer only measures the length. A non-positive result appends
    // nothing.
    int n = std::snprintf(nullptr, 0, spec.c_str(), x);
    if (n <= 0) return;
    // The extra byte holds snprintf's terminator, and the resize then drops it.
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), spec.c_str(), x);
    buf.resize(static_cast<std::size_t>(n));
    out += buf;
  };
  if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
    std::int64_t n;
    const bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
    // Only the decimal conversions accept a float. It is truncated toward zero, so 3.9 gives 3 and
    // -2.5 gives -2.
    if (v.kind == Kind::Float && decimal) {
      if (std::isnan(v.f) || std::isinf(v.f))
        fail(ErrorKind::Runtime, "cannot convert float " + to_str(v) + " to integer");
      // The float's integer part, exactly, however large ("%.0f" of an integral double).
      double t = std::trunc(v.f);
      // The largest finite double has 309 integer digits, so 400 bytes holds any "%.0f" of it.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", std::fabs(t));
      // 'd' is passed so format_integer uses base 10 with no prefix.
      format_integer(out, t < 0, buf, 'd', flags, width, precision);
      return;
    } else if (v.kind == Kind::Int || v.kind == Kind::Bool) {
      n = v.kind == Kind::Int ? v.i : v.b;
    } else {
      // A float given to %x, %X or %o also lands here, because floats are only accepted by the
      // decimal conversions.
      fail(ErrorKind::Type, "%" + std::string(1, conv) +
                                " format: " + (decimal ? "a real number" : "an integer") +
                                " is required, not " + std::string(type_name(v)));
    }
    const char c = decimal ? 'd' : conv;
    // Negating through unsigned arithmetic yields the magnitude even for INT64_MIN: 0 - 2^63 as
    // uint64 is 2^63.
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const unsigned base = c == 'x' || c == 'X' ? 16 : c == 'o' ? 8 : 10;
    const char* digit_chars = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    // The do-while emits at least one digit, so zero prints "0". For example, 255 in base 16 gives
    // "ff".
    do {
      digits.insert(digits.begin(), digit_chars[u % base]);
      u /= base;
    } while (u);
    format_integer(out, n < 0, std::move(digits), c, flags, width, precision);
  } else {
    double d;
    if (v.kind == Kind::Float)
      d = v.f;
    else if (v.kind == Kind::Int || v.kind == Kind::Bool)
      d = v.kind == Kind::Int ? static_cast<double>(v.i) : v.b;
    else
      fail(ErrorKind::Type, "must be real number, not " + std::string(type_name(v)));
    // The conversion goes after the width and precision, so "%08.3f" of 3.14159 prints "0003.142".
    spec += conv;
    print(d);
  }
}

// ascii() of a repr: characters beyond ASCII as \x, \u or \U escapes.
std::string ascii_only(std::string_view repr) {
  std::string out;
  std::size_t i = 0;
  while (i < repr.size()) {
    unsigned char c = static_cast<unsigned char>(repr[i]);
    // ASCII bytes are copied as they are, and everything else becomes an escape of its code point.
    if (c < 0x80) {
      out += repr[i++];
      continue;
    }
    // An invalid byte becomes U+FFFD and advances one byte, so the loop always moves forward.
    std::size_t len = text::valid_sequence_length(repr, i);
    char32_t cp = len ? text::decode_at(repr, i, len) : 0xFFFD;
    i += len ? len : 1;
    append_py_escape(out, cp);
  }
  return out;
}

// A C conversion of a finite double: `conv` one of "eEfF", at `precision` digits.
std::string c_double(double x, char conv, int precision, bool alt) {
  // '%', '#', '.', '*', the conversion and the terminator need at most 6 bytes. Precision goes
  // through '*', so no digits are ever written into the spec.
  char spec[8] = "%";
  std::size_t n = 1;
  if (alt) spec[n++] = '#';
  spec[n++] = '.';
  spec[n++] = '*';
  spec[n++] = conv;
  spec[n] = '\0';
  // The length is measured first, then the text is printed into a buffer of exactly that size plus
  // the terminator.
  int len = std::snprintf(nullptr, 0, spec, precision, x);
  std::string buf(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), spec, precision, x);
  buf.resize(static_cast<std::size_t>(len));
  return buf;
}

// Python's general format ('g', and the omitted type when a precision is given) of a finite,
// non-negative x: `precision` significant digits, scientific when the exponent is below -4 or
// not below the precision (one less for the omitted type, which also always shows a point).
std::string general_format(double x, int precision, bool alt, bool add_dot_0) {
  // Precision 0 is treated as 1, as in Python's 'g'.
  if (precision == 0) precision = 1;
  // Printing in 'e' with precision-1 fraction digits gives exactly `precision` significant digits,
  // and the exponent read back is the one after rounding.
  std::string sci = c_double(x, 'e', precision - 1, alt);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  // For x=123456 at precision 3, the exponent 5 is at least 3, so the result is "1.23e+05". With
  // the omitted type, 123.0 at precision 3 has exponent 2, which meets the lowered threshold of 2,
  // and gives "1.23e+02".
  bool use_exp = exp < -4 || exp >= (add_dot_0 ? precision - 1 : precision);
  // Fixed notation keeps precision-1-exp decimals. For 0.0001234 at precision 6 the exponent is
  // -4, giving 9 decimals "0.000123400", which is later trimmed to "0.0001234".
  std::string body = use_exp ? sci : c_double(x, 'f', std::max(precision - 1 - exp, 0), alt);
  // The alternate form ('#') keeps the trailing zeros and the point.
  if (!alt) {
    // Trailing zeros of the fraction go, then a bare point.
    std::size_t e = use_exp ? body.find('e') : body.size();
    std::string mantissa = body.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
      // The loop stops at the point at the latest, since the mantissa is known to contain one.
      while (mantissa.back() == '0')
        mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    body = mantissa + body.substr(e);
  }
  // For the omitted type, 5 at precision 3 prints "5.00", is trimmed to "5", and becomes "5.0"
  // here.
  if (add_dot_0 && body.find_first_of(".e") == std::string::npos) body += ".0";
  return body;
}

// The parts of a formatted number: sign, radix prefix, integer digits, then the rest (fraction,
// exponent, '%'), so that grouping and '=' padding can work between them.
struct NumberParts {
  std::string sign, prefix, digits, rest;
};

std::string_view type_of_value(const Value& v) {
  return v.kind == Kind::String ? "str" : v.kind == Kind::Float ? "float" : "int";
}

// Every spec parse error goes through here as a Runtime failure.
[[noreturn]] void spec_error(std::string message) {
  fail(ErrorKind::Runtime, std::move(message));
}

// Groups `digits` by `every` with `sep`; with `min_width`, leading zeros are added (and grouped)
// until the result is at least that wide, never starting with a separator.
std::string group(std::string_view digits, char sep, std::size_t every, std::size_t min_width) {
  // Grows the digit count k until k digits plus (k-1)/every separators reach min_width. Digits
  // must be non-empty, and the only caller checks this. For "1234", every 3 and min_width 7, k
  // stops at 6, giving "001,234".
  std::size_t k = digits.size();
  while (k + (k - 1) / every < min_width)
    ++k;
  std::string padded(k - digits.size(), '0');
  padded += digits;
  std::string out;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    // A separator goes before position i whenever the number of digits left from i is a multiple
    // of `every`.
    if (i > 0 && (padded.size() - i) % every == 0) out += sep;
    out += padded[i];
  }
  return out;
}

// One replacement field's format spec, as Python's format() applies it to str, int, bool and
// float: [[fill]align][sign][z][#][0][width][grouping][.precision][type].
std::string apply_spec(const Value& v, std::string_view spec) {
  const bool is_int = v.kind == Kind::Int || v.kind == Kind::Bool;
  const bool is_float = v.kind == Kind::Float;
  if (!is_int && !is_float && v.kind != Kind::String)
    fail(ErrorKind::Type,
         "unsupported format string passed to " + std::string(type_name(v)) + ".__format__");
  std::size_t i = 0, n = spec.size();
  std::string fill = " ";
  char align = 0;
  bool fill_given = false;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The fill may be one multi-byte UTF-8 character, so its byte length is measured. An invalid
  // lead byte counts as one byte.
  std::size_t first_len = n ? text::valid_sequence_length(spec, 0) : 0;
  if (!first_len && n) first_len = 1;
  // A fill is only recognised when an alignment follows it: "*^10" gives fill '*' and align '^'.
  // In "<5" the second character is not an alignment, so '<' is taken alone.
  if (n > first_len && is_align(spec[first_len])) {
    fill = std::string(spec.substr(0, first_len));
    align = spec[first_len];
    fill_given = true;
    i = first_len + 1;
  } else if (n >= 1 && is_align(spec[0])) {
    align = spec[0];
    i = 1;
  }
  char sign = 0;
  if (i < n && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sign = spec[i++];
  bool coerce_zero = false;
  if (i < n && spec[i] == 'z') {
    coerce_zero = true;
    ++i;
  }
  bool alt = false;
  if (i < n && spec[i] == '#') {
    alt = true;
    ++i;
  }
  const char default_align = v.kind == Kind::String ? '<' : '>';
  // '0' without an explicit fill pads with zeros. For numbers with no alignment it selects '=',
  // which puts the zeros after the sign. Strings keep left alignment, so "ab" with "05" gives
  // "ab000".
  if (!fill_given && i < n && spec[i] == '0') {
    fill = "0";
    if (!align && default_align == '>') align = '=';
    ++i;
  }
  int width = -1, precision = -1;
  // The target stays -1 when no digit is present, which marks it as unset.
  auto digits = [&](int& target) {
    if (i < n && std::isdigit(static_cast<unsigned char>(spec[i]))) {
      target = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(spec[i])))
        append_width_digit(target, spec[i++]);
    }
  };
  digits(width);
  char grouping = 0;
  if (i < n && (spec[i] == ',' || spec[i] == '_')) grouping = spec[i++];
  if (i < n && (spec[i] == ',' || spec[i] == '_')) spec_error("Cannot specify both ',' and '_'.");
  if (i < n && spec[i] == '.') {
    ++i;
    // A '.' must be followed by at least one digit.
    if (i >= n || !std::isdigit(static_cast<unsigned char>(spec[i])))
      spec_error("Format specifier missing precision");
    digits(precision);
  }
  // At most one character may remain, and it is the type, so "10xy" fails.
  if (n - i > 1) spec_error("Invalid format specifier");
  char type = i < n ? spec[i] : 0;
  if (!align) align = default_align;
  auto unknown = [&] {
    spec_error(std::string("Unknown format code '") + type + "' for object of type '" +
               std::string(type_of_value(v)) + "'");
  };
  // Grouping is allowed with no type or with d, e, E, f, F, g, G or %. '_' is also allowed with b,
  // x, X and o, while ',' with 'x' is refused.
  if (grouping && type && std::string_view("deEfFgG%").find(type) == std::string_view::npos &&
      !(grouping == '_' && std::string_view("bxXo").find(type) != std::string_view::npos))
    spec_error(std::string("Cannot specify '") + grouping + "' with '" + type + "'.");

  std::string body; // the text before padding
  NumberParts parts;
  bool number = false;
  if (v.kind == Kind::String) {
    if (type && type != 's') unknown();
    if (sign) spec_error("Sign not allowed in string format specifier");
    if (alt) spec_error("Alternate form (#) not allowed in string format specifier");
    if (coerce_zero) spec_error("Negative zero coercion (z) not allowed in format specifier");
    if (align == '=') spec_error("'=' alignment not allowed in string format specifier");
    if (grouping) spec_error(std::string("Cannot specify '") + grouping + "' with 's'.");
    body = std::string(v.s);
    // Precision cuts the string, with byte_offset giving the byte position where the cut falls.
    if (precision >= 0) body.resize(byte_offset(body, precision));
  } else if (is_int &&
             (!type || std::string_view("bcdoxXn").find(type) != std::string_view::npos)) {
    number = true;
    std::int64_t x = v.kind == Kind::Int ? v.i : v.b;
    if (precision >= 0) spec_error("Precision not allowed in integer format specifier");
    if (coerce_zero)
      spec_error("Negative zero coercion (z) not allowed in integer format specifier");
    if (type == 'c') {
      if (sign) spec_error("Sign not allowed with integer format specifier 'c'");
      if (alt) spec_error("Alternate form (#) not allowed with integer format specifier 'c'");
      if (x < 0 || x > 0x10FFFF) fail(ErrorKind::Runtime, "%c arg not in range(0x110000)");
      text::append_utf8(parts.digits, static_cast<char32_t>(x));
      // The character is padded like text, so number stays false and no '=' or grouping applies.
      number = false; // a character: padded as text, never grouped
      body = parts.digits;
    } else {
      // The magnitude is taken through unsigned negation, so INT64_MIN converts correctly.
      std::uint64_t u = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
      const unsigned base = type == 'x' || type == 'X' ? 16
                            : type == 'o'              ? 8
                            : type == 'b'              ? 2
                                                       : 10;
      const char* digit_chars = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      do {
        parts.digits.insert(parts.digits.begin(), digit_chars[u % base]);
        u /= base;
      } while (u);
      parts.sign = x < 0 ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
      // The prefix is '0' followed by the type letter: "0x", "0X", "0b" or "0o". 'd', 'n' and the
      // omitted type are base 10 and get no prefix.
      if (alt && base != 10) parts.prefix = std::string("0") + type;
    }
  } else if (is_int || is_float) {
    // An int with a float type is converted to double first.
    if (type && std::string_view("eEfFgGn%").find(type) == std::string_view::npos) unknown();
    number = true;
    double x = is_float ? v.f : static_cast<double>(v.kind == Kind::Int ? v.i : v.b);
    // signbit catches -0.0, while the sign of a NaN is ignored.
    bool negative = std::signbit(x) && !std::isnan(x);
    double a = std::fabs(x);
    std::string text;
    if (std::isnan(a) || std::isinf(a)) {
      bool upper = type == 'E' || type == 'F' || type == 'G';
      text = std::isnan(a) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
      if (type == '%') text += '%';
    } else if (!type && precision < 0) {
      // No type and no precision: a float prints through to_str, and an int prints as the decimal
      // of its magnitude.
      text = is_float ? to_str(Value::number(a)) : std::to_string(static_cast<std::int64_t>(a));
    } else if (!type || type == 'g' || type == 'G' || type == 'n') {
      // 'n' and the omitted type take the general path. Only the omitted type adds ".0" and uses
      // the lowered threshold.
      text = general_format(a, precision < 0 ? 6 : precision, alt, !type);
      if (type == 'G')
        for (char& c : text)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (type == '%') {
      // '%' scales by 100 and uses fixed notation: 0.25 gives "25.000000%".
      text = c_double(a * 100, 'f', precision < 0 ? 6 : precision, alt) + "%";
    } else {
      text = c_double(a, type, precision < 0 ? 6 : precision, alt);
    }
    // Negative zero loses its sign after rounding when asked ('z').
    if (negative && coerce_zero && text.find_first_of("123456789") == std::string::npos)
      negative = false;
    parts.sign = negative ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    // Only the leading digits can be grouped. The rest starts at the point, the exponent or the
    // '%', while "nan" and "inf" have no digits and fall entirely into the rest.
    std::size_t int_end = 0;
    while (int_end < text.size() && std::isdigit(static_cast<unsigned char>(text[int_end])))
      ++int_end;
    parts.digits = text.substr(0, int_end);
    parts.rest = text.substr(int_end);
  } else {
    unknown();
  }

  if (number) {
    // head is the width taken by everything except the digits, counted in characters.
    std::size_t head = parts.sign.size() + parts.prefix.size() + text::count_scalars(parts.rest);
    bool zero_fill = fill == "0" && align == '=' && width > 0;
    if (grouping && !parts.digits.empty()) {
      // Radix digits group by four, decimal ones by three.
      std::size_t every =
          type && std::string_view("bxXo").find(type) != std::string_view::npos ? 4 : 3;
      // With zero fill, grouping itself adds the zeros. For 1234 with "09,", min_width is 9 and
      // the result is "0,001,234", which already fills the width.
      std::size_t min_width = zero_fill && static_cast<std::size_t>(width) > head
                                  ? static_cast<std::size_t>(width) - head
                                  : 0;
      parts.digits = group(parts.digits, grouping, every, min_width);
    }
    body = parts.sign + parts.prefix + parts.digits + parts.rest;
    // '=' puts the fill between the sign/prefix and the digits.
    if (align == '=') {
      long long pad = width - static_cast<long long>(text::count_scalars(body));
      if (pad <= 0) return body;
      std::string fill_text;
      for (long long k = 0; k < pad; ++k)
        fill_text += fill;
      return parts.sign + parts.prefix + fill_text + parts.digits + parts.rest;
    }
  }
  // Width counts characters rather than bytes, and a multi-byte fill is repeated whole.
  long long pad = width - static_cast<long long>(text::count_scalars(body));
  if (pad <= 0) return body;
  auto fill_of = [&](long long count) {
    std::string f;
    f.reserve(static_cast<std::size_t>(count) * fill.size());
    for (long long k = 0; k < count; ++k)
      f += fill;
    return f;
  };
  if (align == '<') return body + fill_of(pad);
  if (align == '>') return fill_of(pad) + body;
  // When centering, the odd pad goes to the right: a pad of 5 gives 2 on the left and 3 on the
  // right.
  return fill_of(pad / 2) + body + fill_of(pad - pad / 2);
}

} // namespace

std::string percent_format(std::string_view fmt, const Value& args, bool escape) {
  std::vector<Value> positional;
  const bool mapping = args.is_dict();
  // Only a tuple spreads into several arguments. A plain list, like any other non-mapping value,
  // is a single argument.
  if (args.kind == Kind::List && args.tuple)
    positional = args.list_heap().items;
  else if (!mapping)
    positional.push_back(args);
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) fail(ErrorKind::Runtime, "incomplete format");
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    Value value;
    bool have_value = false;
    // A %(key) name ends at the first ')' and is looked up in the mapping. An undefined result
    // counts as a missing key.
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) fail(ErrorKind::Runtime, "incomplete format key");
      if (!mapping) fail(ErrorKind::Type, "format requires a mapping");
      value = dict_get(args, fmt.substr(i + 1, close - i - 1));
      if (value.is_undefined())
        fail(ErrorKind::Runtime,
             "KeyError: '" + std::string(fmt.substr(i + 1, close - i - 1)) + "'");
      have_value = true;
      i = close + 1;
    }
    std::string flags;
    // Flags are collected in order. Their meaning is applied later by each conversion.
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
      flags += fmt[i++];
    int width = -1, precision = -1;
    auto read_num = [&](int& target) {
      // '*' takes the next positional argument as the width or precision, before the value it
      // applies to.
      if (i < fmt.size() && fmt[i] == '*') {
        if (next >= positional.size())
          fail(ErrorKind::Type, "not enough arguments for format string");
        target = static_cast<int>(arg_int(CallArgs{{positional[next++]}, {}, {}}, 0, "*", 0));
        ++i;
        return;
      }
      if (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        target = 0;
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
          append_width_digit(target, fmt[i++]);
      }
    };
    read_num(width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A bare '.' means precision 0, so "%.f" of 2.5 has precision 0.
      precision = 0;
      read_num(precision);
    }
    // C length modifiers are accepted and ignored.
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L'))
      ++i;
    if (i >= fmt.size()) fail(ErrorKind::Runtime, "incomplete format");
    char conv = fmt[i];
    if (!have_value) {
      // A conversion without a key on a mapping formats the whole mapping, as in "%s" of a dict.
      if (mapping)
        value = args;
      else {
        if (next >= positional.size())
          fail(ErrorKind::Type, "not enough arguments for format string");
        value = positional[next++];
      }
    }
    std::string piece;
    switch (conv) {
    case 's':
    case 'r':
    case 'a': {
      std::string text = conv == 's' ? to_str(value) : [&] {
        std::string r;
        append_repr(r, value);
        return conv == 'a' ? ascii_only(r) : r;
      }();
      // Output is escaped unless it is %s of a safe string. The repr of a safe string is still
      // escaped.
      if (escape && !(conv == 's' && value.kind == Kind::String && value.safe))
        text = html_escape(text);
      if (precision >= 0) text = text.substr(0, byte_offset(text, precision));
      // Text pads with spaces only, and the '0' flag has no effect here.
      long long pad = width - static_cast<long long>(text::count_scalars(text));
      if (pad > 0) {
        if (flags.find('-') != std::string::npos)
          text += std::string(static_cast<std::size_t>(pad), ' ');
        else
          text = std::string(static_cast<std::size_t>(pad), ' ') + text;
      }
      piece = std::move(text);
      break;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      format_number(piece, value, conv, flags, width, precision);
      break;
    case 'c':
      // A string passed to %c must be exactly one character.
      if (value.kind == Kind::String) {
        if (text::count_scalars(value.s) != 1)
          fail(ErrorKind::Type, "%c requires an int or a unicode character, not a string of "
                                "another length");
        piece = std::string(value.s);
      } else if (value.kind != Kind::Int && value.kind != Kind::Bool) {
        fail(ErrorKind::Type, "%c requires int or char");
      } else {
        std::int64_t cp = arg_int(CallArgs{{value}, {}, {}}, 0, "c", 0);
        if (cp < 0 || cp > 0x10FFFF) fail(ErrorKind::Runtime, "%c arg not in range(0x110000)");
        text::append_utf8(piece, static_cast<char32_t>(cp));
      }
      // Padded like text to the width ('-' to the left); precision does not apply.
      if (width > 1) {
        std::string pad(static_cast<std::size_t>(width - 1), ' ');
        piece = flags.find('-') != std::string::npos ? piece + pad : pad + piece;
      }
      break;
    default:
      fail(ErrorKind::Runtime, std::string("unsupported format character '") + conv + "'");
    }
    out += piece;
  }
  // Python leaves unused an argument that has items (a list, a mapping, an undefined value): it
  // might have been meant for %(name)s keys.
  const bool has_items = mapping || args.is_undefined() ||
                         (args.is_list() && !(args.kind == Kind::List && args.tuple));
  if (!has_items && next < positional.size())
    fail(ErrorKind::Type, "not all arguments converted during string formatting");
  return out;
}

std::string brace_format(std::string_view fmt, const CallArgs& args, bool escape) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '{') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      // A field ends at the first '}', so a spec cannot contain '}'.
      std::size_t close = fmt.find('}', i);
      if (close == std::string_view::npos)
        fail(ErrorKind::Runtime, "single '{' encountered in format string");
      std::string_view field = fmt.substr(i + 1, close - i - 1);
      std::string_view spec;
      // The spec is split off first, then the conversion: "{0!r:>5}" gives field "0", conversion
      // 'r' and spec ">5".
      std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        spec = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      char conversion = 0;
      std::size_t bang = field.find('!');
      if (bang != std::string_view::npos) {
        // A '!' with nothing after it defaults to 's'.
        conversion = bang + 1 < field.size() ? field[bang + 1] : 's';
        field = field.substr(0, bang);
      }
      Value v;
      // An empty field takes the next automatic index, which is counted separately from explicit
      // indices.
      if (field.empty()) {
        if (auto_index >= args.args.size())
          fail(ErrorKind::Runtime, "Replacement index " + std::to_string(auto_index) +
                                       " out of range for positional args tuple");
        v = args.args[auto_index++];
      } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
        std::size_t idx = 0;
        // from_chars reads the leading digits of the field as the index.
        std::from_chars(field.data(), field.data() + field.size(), idx);
        if (idx >= args.args.size())
          fail(ErrorKind::Runtime, "Replacement index " + std::to_string(idx) +
                                       " out of range for positional args tuple");
        v = args.args[idx];
      } else {
        bool found = false;
        // The loop does not stop at the first match, so the last matching keyword wins.
        for (const auto& [k, val] : args.kwargs)
          if (k == field) {
            v = val;
            found = true;
          }
        if (!found) fail(ErrorKind::Runtime, "KeyError: '" + std::string(field) + "'");
      }
      std::string text;
      // A safe string with no conversion is kept as markup and is not escaped.
      const bool markup = v.kind == Kind::String && v.safe && conversion == 0;
      if (escape && markup && !spec.empty())
        fail(ErrorKind::Runtime, "Unsupported format specification for Markup.");
      // With '!r' the repr is used and any spec is not applied.
      if (conversion == 'r')
        append_repr(text, v);
      else if (!spec.empty())
        text = apply_spec(v, spec);
      else
        append_str(text, v);
      out += escape && !markup ? html_escape(text) : text;
      // The loop's increment then moves past the closing '}'.
      i = close;
    } else if (c == '}') {
      // Only a doubled '}}' is allowed outside a field, and it yields one '}'.
      if (i + 1 < fmt.size() && fmt[i + 1] == '}')
        ++i;
      else
        fail(ErrorKind::Runtime, "single '}' encountered in format string");
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace quenlo::jinja
