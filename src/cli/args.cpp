// The argument parser and the help printer shared by every subcommand.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/command.h"

namespace quenlo::cli {

namespace {

constexpr std::size_t WIDTH = 80;    // help lines never run past this column
constexpr std::size_t LEFT_MAX = 26; // widest left column; longer entries put their text below

constexpr std::string_view HELP_TEXT = "show this help and exit";

// Appends `text` word-wrapped to WIDTH, every line but the first indented by `indent` blanks
// (the first continues where the caller left it, at column `column`).
void wrap(std::string& out, std::string_view text, std::size_t column, std::size_t indent) {
  // Words are split on single spaces, so doubled spaces give empty words and their spacing
  // survives. A word is never broken: one longer than WIDTH stands alone on its line. Example: at
  // column 70, a 10-letter word needs 70+1+10 = 81 > 80, so it moves to a new line at `indent`.
  // Empty text yields just "\n".
  std::size_t i = 0;
  bool first_word = true;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    if (!first_word && column + 1 + word.size() > WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!first_word) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first_word = false;
    i = end + 1;
  }
  out += '\n';
}

// Two-column list: "  LEFT   help text", the help wrapped under itself.
void two_columns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The left column is the widest label plus 4, counting only labels of at most 22 characters. For
  // example, "--format NAME" (13) gives 17. A row whose label leaves fewer than two blanks before
  // that column gets its help on the next line, starting at that column.
  std::size_t left = 0;
  for (const auto& [l, r] : rows)
    if (l.size() + 4 <= LEFT_MAX) left = std::max(left, l.size() + 4);
  for (const auto& [l, r] : rows) {
    out += "  " + l;
    std::size_t column = 2 + l.size();
    if (column + 2 > left) {
      out += '\n';
      column = 0;
    }
    // This cannot underflow: either column + 2 <= left, or column was reset to 0.
    out.append(left - column, ' ');
    wrap(out, r, left, left);
  }
}

std::string flag_usage(const Flag& f) {
  std::string s = "--" + std::string(f.name);
  if (!f.value.empty()) s += " " + std::string(f.value);
  return s;
}

std::string one_of(const std::vector<std::string_view>& choices) {
  std::string s;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Joins choices as "a", "a or b" or "a, b or c"; an empty list gives "".
    if (i > 0) s += i + 1 == choices.size() ? " or " : ", ";
    s += choices[i];
  }
  return s;
}

// "unknown format 'x': expected a, b or c", the same for a flag's value and a positional one.
UsageError not_a_choice(std::string_view what, std::string_view value,
                        const std::vector<std::string_view>& choices) {
  // ASCII-lowercases the name, so a positional declared as "FORMAT" reads "unknown format ...".
  std::string name(what);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return UsageError("unknown " + name + " '" + std::string(value) + "': expected " +
                    one_of(choices));
}

const Flag* find_flag(const Command& command, std::string_view name) {
  for (const auto& f : command.flags)
    if (f.name == name) return &f;
  return nullptr;
}

} // namespace

Args::Args(const Command& command, std::vector<std::pair<std::string, std::string>> flags,
           std::vector<std::string> positionals)
    : command_(&command), flags_(std::move(flags)), positionals_(std::move(positionals)) {}

bool Args::has(std::string_view flag) const {
  return std::any_of(flags_.begin(), flags_.end(), [&](const auto& f) { return f.first == flag; });
}

// Scans from the end, so the last occurrence of a repeated flag wins.
std::optional<std::string> Args::value(std::string_view flag) const {
  for (auto it = flags_.rbegin(); it != flags_.rend(); ++it)
    if (it->first == flag) return it->second;
  return std::nullopt;
}

std::vector<std::string> Args::values(std::string_view flag) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : flags_)
    if (name == flag) out.push_back(value);
  return out;
}

// Positionals are matched by declaration index. An unknown name, or an optional one that was not
// given, yields nullopt.
std::optional<std::string> Args::positional(std::string_view name) const {
  const auto& declared = command_->positionals;
  for (std::size_t i = 0; i < declared.size() && i < positionals_.size(); ++i)
    if (declared[i].name == name) return positionals_[i];
  return std::nullopt;
}

// Returns nullopt after printing help, returns the arguments on success, and throws UsageError for
// any mistake. The help scan stops at "--", so a "--help" after it is a positional.
std::optional<Args> parse_args(const Command& command, const std::vector<std::string>& args) {
  // Help wins over every other mistake on the line, so `quenlo x --bogus --help` still helps.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      std::string text = command_help(command);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::nullopt;
    }
  }

  std::vector<std::pair<std::string, std::string>> flags;
  std::vector<std::string> positionals;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-", the empty string, anything without a leading '-' and everything after "--" count as
    // positionals, filled in declaration order.
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      if (positionals.size() == command.positionals.size())
        throw UsageError("unexpected argument '" + a + "'");
      const Positional& p = command.positionals[positionals.size()];
      if (!p.choices.empty() && std::find(p.choices.begin(), p.choices.end(), a) == p.choices.end())
        throw not_a_choice(p.name, a, p.choices);
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Single-dash options other than "-h" are rejected; only "--name" and "--name=value" forms
    // exist.
    if (a.rfind("--", 0) != 0) throw UsageError("unknown option " + a);
    std::size_t eq = a.find('=');
    // The name ends at the first '=', so "--x=a=b" gives the value "a=b".
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Flag* flag = find_flag(command, name);
    if (flag == nullptr) throw UsageError("unknown option --" + name);
    std::string value;
    if (flag->value.empty()) {
      if (eq != std::string::npos) throw UsageError("--" + name + " takes no value");
    } else if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even when it starts with '-'.
      value = args[++i];
    } else {
      throw UsageError("--" + name + " needs a value (" + std::string(flag->value) + ")");
    }
    if (!flag->choices.empty() &&
        std::find(flag->choices.begin(), flag->choices.end(), value) == flag->choices.end())
      throw not_a_choice(name, value, flag->choices);
    // A second use of a non-repeatable flag is an error, not an override.
    if (!flag->repeatable &&
        std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.first == name; }))
      throw UsageError("--" + name + " given more than once");
    flags.emplace_back(std::move(name), std::move(value));
  }

  // Requirements are checked only after the whole line is read. The first missing required
  // positional is the one reported.
  for (const auto& f : command.flags)
    if (f.required &&
        std::none_of(flags.begin(), flags.end(), [&](const auto& g) { return g.first == f.name; }))
      throw UsageError("--" + std::string(f.name) + " is required");
  for (std::size_t i = positionals.size(); i < command.positionals.size(); ++i)
    if (command.positionals[i].required)
      throw UsageError("missing " + std::string(command.positionals[i].name));
  return Args(command, std::move(flags), std::move(positionals));
}

std::string command_help(const Command& command) {
  std::string synopsis(command.name);
  bool optional_flags = false;
  // Required flags appear in the synopsis with their value names; all optional ones collapse into
  // "[options]". Optional positionals are bracketed.
  for (const auto& f : command.flags) {
    if (f.required)
      synopsis += ' ' + flag_usage(f);
    else
      optional_flags = true;
  }
  if (optional_flags) synopsis += " [options]";
  for (const auto& p : command.positionals)
    synopsis += p.required ? ' ' + std::string(p.name) : " [" + std::string(p.name) + "]";
  std::string out = "usage: quenlo ";
  // The synopsis continues after "usage: quenlo " and wraps back under that 14-column prefix.
  wrap(out, synopsis, out.size(), out.size());
  out += '\n';
  wrap(out, command.summary, 0, 0);
  if (!command.details.empty()) {
    out += '\n';
    wrap(out, command.details, 0, 0);
  }

  if (!command.positionals.empty()) {
    out += "\narguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : command.positionals) {
      std::string help(p.help);
      if (!p.choices.empty()) help += " (" + one_of(p.choices) + ")";
      rows.emplace_back(std::string(p.name), help);
    }
    two_columns(out, rows);
  }
  out += "\noptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : command.flags) {
    std::string help(f.help);
    if (!f.choices.empty()) help += " (" + one_of(f.choices) + ")";
    if (f.required) help += "; required";
    if (f.repeatable) help += "; may be repeated";
    rows.emplace_back(flag_usage(f), help);
  }
  // The help row is always listed last, after the declared flags.
  rows.emplace_back("-h, --help", std::string(HELP_TEXT));
  two_columns(out, rows);
  return out;
}

std::string overall_help() {
  std::string out = "usage: quenlo COMMAND [ARGUMENTS]\n"
                    "       quenlo COMMAND --help\n"
                    "       quenlo --version\n\n";
  wrap(out,
       "Renders and parses the Vorrel chat formats: streams model outputs through the output "
       "filter, parses vision generations and renders Jinja and Liquid templates.",
       0, 0);
  out += "\ncommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands())
    rows.emplace_back(std::string(c.name), std::string(c.summary));
  two_columns(out, rows);
  out += '\n';
  wrap(out,
       "A FILE argument that is missing or \"-\" means standard input. Results go to standard "
       "output; errors go to standard error as one line, \"quenlo COMMAND: message\", and "
       "nothing is printed to standard output.",
       0, 0);
  out += "\nexit status:\n";
  two_columns(out, {{"0", "success"},
                    {"1", "bad input: a file that cannot be read, invalid JSON, a template or "
                          "parse error, or output that cannot be written"},
                    {"2", "usage error: an unknown option or command, a missing or extra "
                          "argument, a value outside a flag's choices"}});
  return out;
}

} // namespace quenlo::cli
