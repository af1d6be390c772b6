// pprint.pformat(): Python's pretty printer at its defaults (width 80, indent 1, dict keys sorted),
// as the `pprint` filter prints values.
#include <algorithm>
#include <unordered_map>

#include "jinja/pystr.h"
#include "jinja/value.h"
#include "text/utf8.h"

namespace quenlo::jinja {

namespace {

constexpr long long WIDTH = 80;

long long width_of(std::string_view s) {
  return static_cast<long long>(text::count_scalars(s));
}

// Python sorts keys of different types by their class names when they cannot be compared:
// None ("NoneType") before numbers ("bool", "float", "int"), before "str", before "tuple".
int key_rank(const Value& k) {
  if (k.is_none()) return 0;
  if (k.is_number()) return 1;
  if (k.is_string()) return 2;
  if (k.is_list()) return 3;
  return 4;
}

bool key_less(const Value& a, const Value& b) {
  int ra = key_rank(a), rb = key_rank(b);
  if (ra != rb) return ra < rb;
  try {
    return compare(a, b) < 0;
  } catch (const TemplateError&) {
    return false; // keeps the insertion order of keys Python could not order either
  }
}

// A dict's items in pprint's order, sorted once per dict for the whole printout.
class SortedItems {
public:
  const std::vector<std::pair<Value, Value>>& of(const Value& d) {
    const void* key = d.kind == Kind::Json ? static_cast<const void*>(d.j) : d.heap.get();
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto items = dict_items(d);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& x, const auto& y) { return key_less(x.first, y.first); });
    return cache_.emplace(key, std::move(items)).first->second;
  }

private:
  std::unordered_map<const void*, std::vector<std::pair<Value, Value>>> cache_;
};

// A plain list or tuple, printed item by item (not a range, a generator or a named tuple).
bool is_plain_sequence(const Value& v) {
  if (v.kind == Kind::Json) return v.j->is_array();
  if (v.kind != Kind::List || v.is_generator()) return false;
  const ListHeap& h = v.list_heap();
  return !h.special() && h.field_count == 0;
}

void check_depth(int depth) {
  if (depth > static_cast<int>(MAX_NESTING) + 1) fail(ErrorKind::Limit, "value nested too deeply");
}

// repr() with dict keys sorted at every level. Stops (returning false) once `out` is longer than
// `cap` bytes: the printer only needs to know whether a repr fits the line, and a value nested in
// many levels would otherwise be written out again at each.
bool sorted_repr(std::string& out, const Value& v, int depth, std::size_t cap,
                 SortedItems& sorted) {
  check_depth(depth);
  if (out.size() > cap) return false;
  if (v.is_dict()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : sorted.of(v)) {
      if (!first) out += ", ";
      first = false;
      if (!sorted_repr(out, k, depth + 1, cap, sorted)) return false;
      out += ": ";
      if (!sorted_repr(out, e, depth + 1, cap, sorted)) return false;
    }
    out += '}';
  } else if (is_plain_sequence(v)) {
    bool tuple = v.kind == Kind::List && v.tuple;
    std::size_t count = 0;
    out += tuple ? '(' : '[';
    auto item = [&](const Value& x) {
      if (count++) out += ", ";
      return sorted_repr(out, x, depth + 1, cap, sorted);
    };
    if (v.kind == Kind::List) {
      for (const Value& x : v.list_heap().items)
        if (!item(x)) return false;
    } else {
      for (const Json& x : *v.j)
        if (!item(Value::from_json(x))) return false;
    }
    if (tuple && count == 1) out += ',';
    out += tuple ? ')' : ']';
  } else {
    append_repr(out, v);
  }
  return out.size() <= cap;
}

std::string string_repr(std::string_view s) {
  std::string r;
  append_string_repr(r, s);
  return r;
}

class Printer {
public:
  std::string out;

  void format(const Value& v, long long indent, long long allowance, int level) {
    check_depth(level);
    long long max_width = WIDTH - indent - allowance;
    // A repr of more than 4 * (max_width + 1) bytes has more than max_width characters.
    std::size_t cap = 4 * static_cast<std::size_t>(std::max(max_width, 0LL) + 1);
    std::string rep;
    bool complete = sorted_repr(rep, v, level, cap, sorted_);
    if (!complete || width_of(rep) > max_width) {
      if (v.is_dict()) return print_dict(v, indent, allowance, level + 1);
      if (is_plain_sequence(v)) {
        bool tuple = v.kind == Kind::List && v.tuple;
        return print_sequence(v, tuple, indent, allowance, level + 1);
      }
      // Markup has a repr of its own, which pprint leaves whole.
      if (v.is_string() && !v.safe) return print_string(v.s, indent, allowance, level + 1);
    }
    out += rep;
  }

private:
  SortedItems sorted_;

  std::string key_repr(const Value& k, int level) {
    std::string r;
    sorted_repr(r, k, level, SIZE_MAX, sorted_);
    return r;
  }

  void print_dict(const Value& v, long long indent, long long allowance, int level) {
    out += '{';
    const auto& items = sorted_.of(v);
    indent += 1;
    allowance += 1;
    for (std::size_t k = 0; k < items.size(); ++k) {
      bool last = k + 1 == items.size();
      std::string rep = key_repr(items[k].first, level);
      out += rep;
      out += ": ";
      format(items[k].second, indent + width_of(rep) + 2, last ? allowance : 1, level);
      if (!last) {
        out += ",\n";
        out.append(static_cast<std::size_t>(indent), ' ');
      }
    }
    out += '}';
  }

  void print_sequence(const Value& v, bool tuple, long long indent, long long allowance,
                      int level) {
    auto items = iterate(v);
    std::string_view end = tuple ? (items.size() == 1 ? ",)" : ")") : "]";
    out += tuple ? '(' : '[';
    indent += 1;
    allowance += static_cast<long long>(end.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      bool last = k + 1 == items.size();
      if (k) {
        out += ",\n";
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      format(items[k], indent, last ? allowance : 1, level);
    }
    out += end;
  }

  // A long string becomes adjacent literals, broken after whitespace, one per line.
  void print_string(std::string_view s, long long indent, long long allowance, int level) {
    if (s.empty()) {
      out += "''";
      return;
    }
    std::vector<std::string> chunks;
    auto lines = py_splitlines(s, true);
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    long long max_width = WIDTH - indent;
    long long max_width1 = max_width;
    std::string rep;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      bool last_line = i + 1 == lines.size();
      rep = string_repr(line);
      if (last_line) max_width1 -= allowance;
      if (width_of(rep) <= max_width1) {
        chunks.push_back(rep);
        continue;
      }
      // Runs of non-space characters, each with the spaces after it.
      std::vector<std::string_view> parts;
      std::size_t p = 0;
      while (p < line.size()) {
        std::size_t q = p;
        bool in_space = false;
        while (q < line.size()) {
          std::size_t len = text::valid_sequence_length(line, q);
          char32_t cp = len ? text::decode_at(line, q, len) : 0xFFFD;
          if (!len) len = 1;
          bool space = py_isspace(cp);
          if (!space && in_space) break;
          in_space = in_space || space;
          q += len;
        }
        parts.push_back(line.substr(p, q - p));
        p = q;
      }
      long long max_width2 = max_width;
      std::string current;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        std::string candidate = current + std::string(parts[j]);
        if (j + 1 == parts.size() && last_line) max_width2 -= allowance;
        if (width_of(string_repr(candidate)) > max_width2) {
          if (!current.empty()) chunks.push_back(string_repr(current));
          current = std::string(parts[j]);
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) chunks.push_back(string_repr(current));
    }
    if (chunks.size() == 1) {
      out += rep;
      return;
    }
    if (level == 1) out += '(';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      out += chunks[i];
    }
    if (level == 1) out += ')';
  }
};

} // namespace

std::string pformat(const Value& v) {
  Printer p;
  p.format(v, 0, 0, 0);
  return std::move(p.out);
}

} // namespace quenlo::jinja
