// glyphmill: the command-line tool.
//
// Exit status 0 on success, 1 when reading or writing failed or a stream read was corrupted, 2
// for a bad command line or bad input. Usage goes to standard output when asked for, to standard error after a mistake.
#include <iostream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tools/stream_command.h"

namespace {

using TCommandFunction = int (*)(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                                 std::ostream& err);

struct TCommand {
  const char* name;
  TCommandFunction run;
};

// One row per command; the arguments after the command's name are its own. Commands that ask
// the worker (information on files, directories and domains, registration, bookmarks, and the
// worker's own control) take their rows here.
constexpr TCommand kCommands[] = {
    {"stream", QNRunStreamCommand},
};

std::string Usage() {
  return "usage: glyphmill <command> [arguments]\n"
         "\n"
         "Commands:\n"
         "  stream decode [--hex]   print a value stream from standard input as typed JSON\n"
         "  stream encode [--hex]   write the value stream of typed JSON from standard input\n"
         "\n"
         "glyphmill <command> --help describes a command.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // What the stream's reader and writer report is for the user of the tool.
  PVLogRouteSystemLogToStderr(true);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.empty()) {
    std::cerr << Usage();
    return kQNExitUsage;
  }
  const std::string& name = arguments.front();
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << Usage();
    return kQNExitSuccess;
  }
  for (const TCommand& command : kCommands) {
    if (name == command.name) {
      const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
      return command.run(rest, std::cin, std::cout, std::cerr);
    }
  }
  std::cerr << "glyphmill: unknown " << (name.starts_with("-") ? "option" : "command") << " '" << name << "'\n"
            << Usage();
  return kQNExitUsage;
}
