// `quenlo`: finds the subcommand, parses its arguments and turns its errors into the command's
// one error form and exit status.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/command.h"

#ifndef QUENLO_VERSION
#error "the build defines QUENLO_VERSION from the project's version"
#endif

namespace quenlo::cli {

namespace {

// A function-local static is constructed on first use. Commands registered from other files'
// static initializers therefore find the list ready, whatever order those files initialize in.
std::vector<Command>& registry() {
  static std::vector<Command> list;
  return list;
}

// Writes one line to standard error: "quenlo CMD: message", or "quenlo: message" when there is no
// command. It returns the given status so callers can return it directly.
int error(std::string_view command, std::string_view message, int status) {
  std::string line = "quenlo";
  if (!command.empty()) line += " " + std::string(command);
  line += ": " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

// Every command's errors are handled here. A usage error also points to the command's help. An
// input error gives its message. Any other exception gets an "internal error: " prefix. The last
// two share EXIT_BAD_INPUT.
int run(const Command& command, const std::vector<std::string>& args) {
  try {
    std::optional<Args> parsed = parse_args(command, args);
    // When parse_args gives no value, the command is not run and the exit status is 0.
    int status = parsed ? command.run(*parsed) : 0;
    // Flushing here means a failed write to standard output is reported as an input error instead
    // of being lost at exit.
    if (std::fflush(stdout) != 0) throw InputError("cannot write standard output");
    return status;
  } catch (const UsageError& e) {
    return error(command.name,
                 std::string(e.what()) + " (see quenlo " + std::string(command.name) + " --help)",
                 EXIT_USAGE);
  } catch (const InputError& e) {
    return error(command.name, e.what(), EXIT_BAD_INPUT);
  } catch (const std::exception& e) {
    return error(command.name, std::string("internal error: ") + e.what(), EXIT_BAD_INPUT);
  }
}

} // namespace

bool register_command(Command command) {
  auto& list = registry();
  // Inserting at the lower bound keeps the list sorted by name, so commands() lists them in name
  // order whatever order files register in. A duplicate name goes before the one already there.
  auto at = std::lower_bound(list.begin(), list.end(), command.name,
                             [](const Command& c, std::string_view name) { return c.name < name; });
  list.insert(at, std::move(command));
  return true;
}

const std::vector<Command>& commands() {
  return registry();
}

} // namespace quenlo::cli

int main(int argc, char** argv) {
  using namespace quenlo::cli;
  // These are the arguments after the subcommand name. min(argc, 2) keeps the start inside argv,
  // so the vector is empty when no subcommand is given.
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  // A missing subcommand is a usage error: help goes to standard error with EXIT_USAGE. An
  // explicit --help prints to standard output and succeeds.
  if (argc < 2) {
    std::string help = overall_help();
    std::fwrite(help.data(), 1, help.size(), stderr);
    return EXIT_USAGE;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "--help") {
    std::string help = overall_help();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : EXIT_BAD_INPUT;
  }
  if (name == "--version") {
    std::printf("quenlo %s\n", QUENLO_VERSION);
    return std::fflush(stdout) == 0 ? 0 : EXIT_BAD_INPUT;
  }
  // `quenlo help [COMMAND]` is the same as `quenlo [COMMAND] --help`.
  if (name == "help") {
    if (args.empty()) {
      std::string help = overall_help();
      std::fwrite(help.data(), 1, help.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : EXIT_BAD_INPUT;
    }
    // For example, "quenlo help render x" becomes "quenlo render --help"; anything after the
    // command name is dropped.
    name = args[0];
    args = {"--help"};
  }
  for (const auto& command : commands())
    if (command.name == name) return run(command, args);
  return error("", "unknown command '" + name + "' (see quenlo --help)", EXIT_USAGE);
}
