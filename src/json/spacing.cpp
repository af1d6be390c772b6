// Spacing of compact JSON: a two-flag scan (inside a string, after a backslash).
#include "json/spacing.h"

namespace quenlo::json {

std::string add_spaces_to_json_encoding(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    out += c;
    if (in_string) {
      if (c == '\\')
        escaped = !escaped;
      else {
        if (c == '"' && !escaped) in_string = false;
        escaped = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out += ' ';
    }
  }
  return out;
}

} // namespace quenlo::json
