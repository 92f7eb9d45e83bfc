// glyphmill: the command-line tool.
//
// Exit status 0 on success, 1 when a question, reading or writing failed or a stream read was
// corrupted, 2 for a bad command line or bad input. Usage goes to standard output when asked
// for, to standard error after a mistake. The commands that ask the worker go through
// libGlyphmillAccess as any client does.
#include <iostream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tools/query_commands.h"
#include "tools/stream_command.h"

namespace {

using TCommandFunction = int (*)(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                                 std::ostream& err);

struct TCommand {
  const char* name;
  TCommandFunction run;
};

// One row per command; the arguments after the command's name are its own.
constexpr TCommand kCommands[] = {
    {"info", QNRunInfoCommand},         {"dir", QNRunDirCommand},         {"domains", QNRunDomainsCommand},
    {"list", QNRunListCommand},         {"register", QNRunRegisterCommand}, {"bookmark", QNRunBookmarkCommand},
    {"resolve", QNRunResolveCommand},   {"stream", QNRunStreamCommand},   {"worker", QNRunWorkerCommand},
    {"match", QNRunMatchCommand},
};

std::string Usage() {
  return "usage: glyphmill <command> [arguments]\n"
         "\n"
         "Commands:\n"
         "  info [--json] FILE...          the registration information of font files\n"
         "  dir [--json] DIR               the same for every file beneath a directory\n"
         "  domains [--json] [--list] [DOMAINS]\n"
         "                                 the font directories of user, local, system, network\n"
         "  list [--family NAME] [--style NAME] [--lang TAG] [--char TEXT|U+XXXX] [DOMAINS]\n"
         "                                 the installed faces that match every filter\n"
         "  list [--json] [-f FORMAT] [--dir DIR]... PATTERN [ELEMENT...]\n"
         "                                 the faces that match a fontconfig pattern\n"
         "  match [--sort|--all|--text TEXT] [--json] [-f FORMAT] [--dir DIR]...\n"
         "        PATTERN [ELEMENT...]\n"
         "                                 the best face for a pattern, or the fallback list\n"
         "  register [--option N] FILE     register a font with the worker's secondary service\n"
         "  bookmark FILE...               bookmark data (base64) that finds a file after a move\n"
         "  resolve [--json] BOOKMARK...   the URL each bookmark resolves to\n"
         "  stream decode [--hex]          print a value stream from standard input as typed JSON\n"
         "  stream encode [--hex]          write the value stream of typed JSON from standard input\n"
         "  worker [OPTIONS]               run glyphmill-worker in the foreground\n"
         "\n"
         "The commands that ask the worker start glyphmill-worker when none is running (it ends\n"
         "after a minute without questions); --no-spawn turns that off. GLYPHMILL_RUNTIME_DIR\n"
         "chooses the runtime directory the worker serves.\n"
         "\n"
         "glyphmill <command> --help describes a command; glyphmill --version gives the version.\n";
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
  if (name == "--version") {
    std::cout << "glyphmill " GM_VERSION "\n";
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
