// The `quenlo` command's subcommands and the one argument parser they share.
//
// A subcommand is one file: a handler and a `Command` record with its flags and positional
// arguments, registered at file scope. The parser reads `--name=value`, `--name value`, switches,
// `--` (everything after it is positional), `-` (standard input) and `-h`/`--help`, checks the
// record's rules and hands the handler an `Args`; help texts are printed from the same record, so
// a flag cannot exist without appearing in `--help`.
//
// Errors have one form, "quenlo SUBCOMMAND: message" on standard error, and two exit statuses:
// a handler throws `UsageError` (status 2) when the command line is wrong and `InputError`
// (status 1) when what it reads is wrong or cannot be read or written.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace quenlo::cli {

inline constexpr int EXIT_BAD_INPUT = 1;
inline constexpr int EXIT_USAGE = 2;

struct Flag {
  std::string_view name;  // long name without the dashes: "preset" for `--preset`
  std::string_view value; // placeholder of the value ("NAME"); empty for a switch
  std::string_view help;  // one sentence; wrapped to the terminal width by the help printer
  std::vector<std::string_view> choices = {}; // the values allowed, when they are a fixed set
  bool required = false;
  bool repeatable = false; // may be given more than once; `Args::values` returns them in order
};

struct Positional {
  std::string_view name; // "FILE"
  std::string_view help;
  bool required = false;                      // required ones come first
  std::vector<std::string_view> choices = {}; // the values allowed, when they are a fixed set
};

class Args;

struct Command {
  std::string_view name;
  std::string_view summary; // one line for `quenlo --help`
  std::string_view details; // optional paragraph printed by `quenlo NAME --help`
  std::vector<Flag> flags;
  std::vector<Positional> positionals;
  int (*run)(const Args& args);
};

// The parsed command line of one subcommand.
class Args {
public:
  Args(const Command& command, std::vector<std::pair<std::string, std::string>> flags,
       std::vector<std::string> positionals);

  const Command& command() const { return *command_; }
  // A switch that was given.
  bool has(std::string_view flag) const;
  // The value of a flag, if given (a repeatable flag: the last one).
  std::optional<std::string> value(std::string_view flag) const;
  // Every value of a repeatable flag, in the order given.
  std::vector<std::string> values(std::string_view flag) const;
  // The positional argument of that name, if given.
  std::optional<std::string> positional(std::string_view name) const;

private:
  const Command* command_;
  std::vector<std::pair<std::string, std::string>> flags_;
  std::vector<std::string> positionals_;
};

// The command line is wrong: unknown flag, missing value, a value outside the flag's choices...
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The input cannot be read or is not acceptable, or the output cannot be written.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Adds a subcommand; used as `const bool registered = register_command({...});` at file scope.
bool register_command(Command command);
// The registered subcommands, sorted by name.
const std::vector<Command>& commands();

// Parses `args` (what follows the subcommand's name) against `command`; throws UsageError.
// Returns nothing when help was asked for (and has been printed).
std::optional<Args> parse_args(const Command& command, const std::vector<std::string>& args);

// The help text of one subcommand, and of the whole command.
std::string command_help(const Command& command);
std::string overall_help();

// Reads FILE, or standard input when the path is missing, empty or "-"; throws InputError.
std::string read_input(const std::optional<std::string>& path);
// How messages name an input: the path, or "<stdin>".
std::string input_name(const std::optional<std::string>& path);
// Reads a JSON object (template variables, a configuration) from FILE or standard input; throws
// InputError naming the input when it is unreadable, not JSON or not an object.
json::Json read_json_object(const std::optional<std::string>& path);

// What the template commands read: the TEMPLATE argument's text and the --vars object (empty when
// not given). Both may not come from standard input; throws UsageError or InputError.
struct TemplateInput {
  std::string name; // how messages name the template
  std::string source;
  json::Json vars;
};
TemplateInput read_template_input(const Args& args);

// Writes all of `text` to standard output; throws InputError when it cannot. The dispatcher
// flushes standard output after a successful run and reports a failure to flush the same way.
void write_output(std::string_view text);

} // namespace quenlo::cli
