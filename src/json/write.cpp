// The JSON writer: a table-driven string escaper, Python's float layout over the shortest
// round-trip digits of std::to_chars, and a loop with an explicit stack over containers.
#include "json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "text/utf8.h"
#include "json/parse.h"

namespace quenlo::json {
namespace {

// For each byte: 0 when it is copied as it is, else the letter after the backslash ('u' for the
// \u00xx form).
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void append_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = ESCAPES[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      static constexpr char HEX[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char seq[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      out.append(seq, 6);
    } else {
      const char seq[2] = {'\\', e};
      out.append(seq, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
}

bool append_checked_string(std::string& out, std::string_view text, std::string& error) {
  std::size_t valid = text::valid_prefix_length(text);
  if (valid != text.size()) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(text[valid]);
    error = "invalid UTF-8 byte at index " + std::to_string(valid) + ": 0x" + HEX[b >> 4] +
            HEX[b & 0xF];
    return false;
  }
  out += '"';
  append_escaped(out, text);
  out += '"';
  return true;
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
  case Json::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    return;
  case Json::value_t::number_integer: {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<Json::number_integer_t>());
    out.append(buf, r.ptr);
    return;
  }
  case Json::value_t::number_unsigned: {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<Json::number_unsigned_t>());
    out.append(buf, r.ptr);
    return;
  }
  case Json::value_t::number_float:
    append_json_float(out, v.get<double>());
    return;
  default: // null, and the binary and discarded kinds JSON text never produces
    out += "null";
    return;
  }
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_escaped(out, text);
  out += '"';
}

std::string json_escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the same double, in the form d.ddde±x.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  char digits[20];
  std::size_t ndigits = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits[ndigits++] = c;
  int exp = 0;
  const char* ebegin = sci.data() + epos + 1;
  if (*ebegin == '+') ++ebegin;
  std::from_chars(ebegin, sci.data() + sci.size(), exp);

  if (exp >= -4 && exp < 16) {
    // Fixed notation: the digits with the decimal point after position exp + 1.
    const int point = exp + 1;
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, ndigits);
    } else if (static_cast<std::size_t>(point) >= ndigits) {
      out.append(digits, ndigits);
      out.append(static_cast<std::size_t>(point) - ndigits, '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, ndigits - static_cast<std::size_t>(point));
    }
    return;
  }
  // Scientific: "1e+16", "1.5e-07" (at least two exponent digits, as C's %e writes them).
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out.append(digits + 1, ndigits - 1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int mag = exp < 0 ? -exp : exp;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

std::optional<JsonError> write_json(std::string& out, const Json& value, Separators separators) {
  const std::string_view item_sep = separators == Separators::Spaced ? ", " : ",";
  const std::string_view key_sep = separators == Separators::Spaced ? ": " : ":";
  std::string error;

  // One frame per open container: the container and the index of its next element.
  struct Frame {
    const Json* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Json* v = &value;
  for (;;) {
    // Write `v`: a scalar completely, a container by opening it.
    if (v->is_string()) {
      if (!append_checked_string(out, v->get_ref<const std::string&>(), error))
        return JsonError{std::move(error)};
    } else if (v->is_array() || v->is_object()) {
      const bool is_array = v->is_array();
      if (v->empty()) {
        out += is_array ? "[]" : "{}";
      } else {
        out += is_array ? '[' : '{';
        stack.push_back({v, 0});
      }
    } else {
      append_scalar(out, *v);
    }

    // Find the next value to write, closing finished containers on the way.
    v = nullptr;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.container->size()) {
        out += top.container->is_array() ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += item_sep;
      if (top.container->is_array()) {
        v = &top.container->get_ref<const Json::array_t&>()[top.next];
      } else {
        const auto& entry = *(top.container->get_ref<const Json::object_t&>().begin() +
                              static_cast<std::ptrdiff_t>(top.next));
        if (!append_checked_string(out, entry.first, error)) return JsonError{std::move(error)};
        out += key_sep;
        v = &entry.second;
      }
      ++top.next;
      break;
    }
    if (v == nullptr) return std::nullopt;
  }
}

std::optional<JsonError> write_json(std::string& out, const RawJsonString& raw,
                                    Separators separators) {
  auto parsed = parse_json(raw.text);
  if (auto* err = std::get_if<ReadError>(&parsed)) return JsonError{err->to_string()};
  return write_json(out, std::get<Json>(parsed), separators);
}

} // namespace quenlo::json
