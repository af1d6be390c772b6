// Python's printf-style (`fmt % args`) and brace (`str.format`) formatting, shared by the `%`
// operator, the `format` filter and the str.format() method.
#include "jinja/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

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

void append_width_digit(int& target, char digit) {
  target = target * 10 + (digit - '0');
  if (target > MAX_FORMAT_WIDTH) fail(ErrorKind::Limit, "format width or precision too large");
}

// `%d`, `%x`, `%o` of an integer as Python prints it: a sign and magnitude (never the two's
// complement of a negative number), '#' prefixes, precision as minimum digits, then the width.
void format_integer(std::string& out, std::int64_t n, char conv, std::string_view flags, int width,
                    int precision) {
  auto has = [&](char f) { return flags.find(f) != std::string_view::npos; };
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
  const char* digit_chars = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), digit_chars[u % base]);
    u /= base;
  } while (u);
  if (precision > static_cast<int>(digits.size()))
    digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
  std::string head = n < 0 ? "-" : has('+') ? "+" : has(' ') ? " " : "";
  if (has('#') && base == 16) head += conv == 'X' ? "0X" : "0x";
  if (has('#') && base == 8) head += "0o";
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

void format_number(std::string& out, const Value& v, char conv, std::string_view flags, int width,
                   int precision) {
  std::string spec = "%";
  spec += flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  // `spec` holds only flags from "-+ #0", digits and a conversion from a fixed set.
  auto print = [&out, &spec](auto x) {
    int n = std::snprintf(nullptr, 0, spec.c_str(), x);
    if (n <= 0) return;
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), spec.c_str(), x);
    buf.resize(static_cast<std::size_t>(n));
    out += buf;
  };
  if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
    std::int64_t n;
    const bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
    if (v.kind == Kind::Float && decimal) {
      if (std::isnan(v.f) || std::isinf(v.f))
        fail(ErrorKind::Runtime, "cannot convert float " + to_str(v) + " to integer");
      double t = std::trunc(v.f);
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        fail(ErrorKind::Limit, "integer is out of the 64-bit range");
      n = static_cast<std::int64_t>(t);
    } else if (v.kind == Kind::Int || v.kind == Kind::Bool) {
      n = v.kind == Kind::Int ? v.i : v.b;
    } else {
      fail(ErrorKind::Type, "%" + std::string(1, conv) +
                                " format: " + (decimal ? "a real number" : "an integer") +
                                " is required, not " + std::string(type_name(v)));
    }
    format_integer(out, n, decimal ? 'd' : conv, flags, width, precision);
  } else {
    double d;
    if (v.kind == Kind::Float)
      d = v.f;
    else if (v.kind == Kind::Int || v.kind == Kind::Bool)
      d = v.kind == Kind::Int ? static_cast<double>(v.i) : v.b;
    else
      fail(ErrorKind::Type, "must be real number, not " + std::string(type_name(v)));
    spec += conv;
    print(d);
  }
}

// One replacement field's format spec: [[fill]align][sign][#][0][width][.precision][type].
// Inserts `sep` between groups of `every` digits of the number's integer part (after its sign and
// any radix prefix), as the ',' and '_' options of a format spec do.
void group_digits(std::string& body, char sep, std::size_t every, bool hex) {
  std::size_t b = 0;
  if (b < body.size() && (body[b] == '-' || body[b] == '+' || body[b] == ' ')) ++b;
  if (b + 1 < body.size() && body[b] == '0' &&
      std::isalpha(static_cast<unsigned char>(body[b + 1])))
    b += 2;
  auto digit = [hex](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ||
           (hex && std::isxdigit(static_cast<unsigned char>(c)));
  };
  std::size_t e = b;
  while (e < body.size() && digit(body[e]))
    ++e;
  std::string grouped;
  for (std::size_t k = b; k < e; ++k) {
    if (k > b && (e - k) % every == 0) grouped += sep;
    grouped += body[k];
  }
  body = body.substr(0, b) + grouped + body.substr(e);
}

std::string apply_spec(const Value& v, std::string_view spec) {
  std::size_t i = 0, n = spec.size();
  char fill = ' ', align = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (n >= 2 && is_align(spec[1]) && static_cast<unsigned char>(spec[0]) < 0x80) {
    fill = spec[0];
    align = spec[1];
    i = 2;
  } else if (n >= 1 && is_align(spec[0])) {
    align = spec[0];
    i = 1;
  }
  std::string flags;
  if (i < n && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) flags += spec[i++];
  if (i < n && spec[i] == '#') flags += spec[i++];
  bool zero = false;
  if (i < n && spec[i] == '0') {
    zero = true;
    ++i;
  }
  int width = -1, precision = -1;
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
  if (i < n && spec[i] == '.') {
    ++i;
    precision = 0;
    digits(precision);
  }
  char type = i < n ? spec[i++] : 0;
  if (i != n || (type && std::string_view("sdxXobeEfFgG%").find(type) == std::string_view::npos))
    fail(ErrorKind::Runtime, "unsupported format spec '" + std::string(spec) + "'");
  std::string body;
  const bool number = v.kind == Kind::Int || v.kind == Kind::Float || v.kind == Kind::Bool;
  if (v.kind == Kind::Float && type &&
      std::string_view("dxXobc").find(type) != std::string_view::npos)
    fail(ErrorKind::Runtime,
         std::string("Unknown format code '") + type + "' for object of type 'float'");
  const bool radix = type == 'x' || type == 'X' || type == 'o' || type == 'b';
  if (grouping && (!number || type == 's' || (grouping == ',' && radix)))
    fail(ErrorKind::Runtime,
         std::string("Cannot specify '") + grouping + "' with '" + (type ? type : 's') + "'.");
  if (type == 's' || (!number && type == 0)) {
    if (number && type == 's') fail(ErrorKind::Runtime, "unknown format code 's' for a number");
    body = to_str(v);
    if (precision >= 0) body = body.substr(0, byte_offset(body, precision));
    if (!align) align = '<';
  } else {
    if (!number) fail(ErrorKind::Runtime, "unknown format code for a non-number");
    if (type == 0 && v.kind == Kind::Float && precision < 0) {
      if (!flags.empty() && flags[0] == '+' && v.f >= 0) body = "+";
      body += to_str(v);
    } else if (type == '%') {
      Value scaled = Value::number(
          (v.kind == Kind::Float ? v.f : static_cast<double>(v.kind == Kind::Int ? v.i : v.b)) *
          100);
      format_number(body, scaled, 'f', flags, -1, precision < 0 ? 6 : precision);
      body += '%';
    } else if (type == 'b') {
      std::int64_t x =
          v.kind == Kind::Int ? v.i : static_cast<std::int64_t>(v.kind == Kind::Bool ? v.b : 0);
      if (v.kind == Kind::Float) fail(ErrorKind::Runtime, "unknown format code 'b' for float");
      std::uint64_t u = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
      std::string bits;
      do {
        bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
        u >>= 1;
      } while (u);
      body = (x < 0 ? "-" : "") + bits;
    } else {
      char conv = type ? type : (v.kind == Kind::Float ? 'g' : 'd');
      format_number(body, v, conv, flags, -1, precision);
    }
    if (grouping) group_digits(body, grouping, radix ? 4 : 3, type == 'x' || type == 'X');
    if (!align) {
      align = zero ? '=' : '>';
      if (zero) fill = '0';
    }
  }
  long long pad = width - static_cast<long long>(text::count_scalars(body));
  if (pad <= 0) return body;
  std::string fill_text(static_cast<std::size_t>(pad), fill);
  if (align == '<') return body + fill_text;
  if (align == '>') return fill_text + body;
  if (align == '=') {
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign) + fill_text + body.substr(sign);
  }
  std::size_t left = static_cast<std::size_t>(pad / 2);
  return std::string(left, fill) + body + std::string(static_cast<std::size_t>(pad) - left, fill);
}

} // namespace

std::string percent_format(std::string_view fmt, const Value& args) {
  std::vector<Value> positional;
  const bool mapping = args.is_dict();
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
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
      flags += fmt[i++];
    int width = -1, precision = -1;
    auto read_num = [&](int& target) {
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
      precision = 0;
      read_num(precision);
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L'))
      ++i;
    if (i >= fmt.size()) fail(ErrorKind::Runtime, "incomplete format");
    char conv = fmt[i];
    if (!have_value) {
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
        return r;
      }();
      if (precision >= 0) text = text.substr(0, byte_offset(text, precision));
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
      break;
    default:
      fail(ErrorKind::Runtime, std::string("unsupported format character '") + conv + "'");
    }
    out += piece;
  }
  if (!mapping && next < positional.size())
    fail(ErrorKind::Type, "not all arguments converted during string formatting");
  return out;
}

std::string brace_format(std::string_view fmt, const CallArgs& args) {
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
      std::size_t close = fmt.find('}', i);
      if (close == std::string_view::npos)
        fail(ErrorKind::Runtime, "single '{' encountered in format string");
      std::string_view field = fmt.substr(i + 1, close - i - 1);
      std::string_view spec;
      std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        spec = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      char conversion = 0;
      std::size_t bang = field.find('!');
      if (bang != std::string_view::npos) {
        conversion = bang + 1 < field.size() ? field[bang + 1] : 's';
        field = field.substr(0, bang);
      }
      Value v;
      if (field.empty()) {
        if (auto_index >= args.args.size())
          fail(ErrorKind::Runtime, "Replacement index " + std::to_string(auto_index) +
                                       " out of range for positional args tuple");
        v = args.args[auto_index++];
      } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
        std::size_t idx = 0;
        std::from_chars(field.data(), field.data() + field.size(), idx);
        if (idx >= args.args.size())
          fail(ErrorKind::Runtime, "Replacement index " + std::to_string(idx) +
                                       " out of range for positional args tuple");
        v = args.args[idx];
      } else {
        bool found = false;
        for (const auto& [k, val] : args.kwargs)
          if (k == field) {
            v = val;
            found = true;
          }
        if (!found) fail(ErrorKind::Runtime, "KeyError: '" + std::string(field) + "'");
      }
      std::string text;
      if (conversion == 'r')
        append_repr(text, v);
      else if (!spec.empty())
        text = apply_spec(v, spec);
      else
        append_str(text, v);
      out += text;
      i = close;
    } else if (c == '}') {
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
