// `quenlo`: dispatches to the registered subcommands.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/command.h"

namespace quenlo::cli {

namespace {
std::vector<Command>& registry() {
  static std::vector<Command> list;
  return list;
}

void print_usage(std::FILE* to) {
  std::fprintf(to, "usage: quenlo <command> [arguments]\n\ncommands:\n");
  for (const auto& c : commands())
    std::fprintf(to, "  %-44.*s %.*s\n", static_cast<int>(c.usage.size()), c.usage.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
}
} // namespace

bool register_command(const Command& command) {
  registry().push_back(command);
  return true;
}

const std::vector<Command>& commands() {
  return registry();
}

bool read_input(const std::string& path, std::string& out, std::string& error) {
  if (path.empty() || path == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    if (std::cin.bad()) {
      error = "cannot read standard input";
      return false;
    }
    out = buffer.str();
    return true;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

int fail(std::string_view message) {
  std::fprintf(stderr, "quenlo: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

} // namespace quenlo::cli

int main(int argc, char** argv) {
  using namespace quenlo::cli;
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    print_usage(stdout);
    return 0;
  }
  for (const auto& command : commands()) {
    if (command.name == name) {
      std::vector<std::string> args(argv + 2, argv + argc);
      try {
        return command.run(args);
      } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
      }
    }
  }
  return fail("unknown command '" + name + "' (see quenlo --help)");
}
