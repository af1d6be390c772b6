// The `quenlo` command's subcommands. Each lives in its own file and registers itself here, so a
// new subcommand is one new file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlo::cli {

struct Command {
  std::string_view name;
  std::string_view usage;   // shown by `quenlo --help`, e.g. "vision [--truncated] [FILE]"
  std::string_view summary; // one line
  int (*run)(const std::vector<std::string>& args); // args after the subcommand's name
};

// Adds a subcommand; used as `const bool registered = register_command({...});` at file scope.
bool register_command(const Command& command);
const std::vector<Command>& commands();

// Reads FILE, or standard input when the path is empty or "-". On failure sets `error` to a
// one-line message naming the file and returns false.
bool read_input(const std::string& path, std::string& out, std::string& error);

// Prints "quenlo: <message>" on standard error; returns the exit status for usage or input errors.
int fail(std::string_view message);

} // namespace quenlo::cli
