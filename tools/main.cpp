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
#include "tools/standard_output.h"
#include "tools/stream_command.h"

namespace {

using TCommandFunction = int (*)(const std::vector<std::string>& arguments, std::istream& in,
                                 std::ostream& out, std::ostream& err);

struct TCommand {
  const char* name;
  TCommandFunction run;
};

// One row per command; the arguments after the command's name are its own.
constexpr TCommand kCommands[] = {
    {"info", QNRunInfoCommand},         {"dir", QNRunDirCommand},
    {"domains", QNRunDomainsCommand},   {"list", QNRunListCommand},
    {"register", QNRunRegisterCommand}, {"bookmark", QNRunBookmarkCommand},
    {"resolve", QNRunResolveCommand},   {"stream", QNRunStreamCommand},
    {"worker", QNRunWorkerCommand},     {"match", QNRunMatchCommand},
};

std::string Usage() {
  return "usage: glyphmill <command> [options] [arguments]\n"
         "\n"
         "Commands:\n"
         "  info [--json] [-q] [--index N] [--files-from LIST [-0]] FILE...\n"
         "                                   the registration information of font files\n"
         "  dir [--json] [--all] [-q] DIR... the same for every font file beneath each DIR\n"
         "  domains [--json] [--list] [DOMAINS]\n"
         "                                   the font directories of user, local, system,\n"
         "                                   network and how many files they hold\n"
         "  list [--json] [--family NAME] [--style NAME] [--lang TAG] [--char TEXT|U+XXXX]\n"
         "       [DOMAINS]                   the installed faces that match every filter\n"
         "  list [--json] [-f FORMAT] [--dir DIR]... PATTERN [ELEMENT...]\n"
         "                                   the faces that match a fontconfig pattern\n"
         "  match [--sort|--all|--text TEXT] [--json] [-f FORMAT] [--dir DIR]...\n"
         "        PATTERN [ELEMENT...]       the best face for a pattern, or the fallback\n"
         "                                   list\n"
         "  register [--json] [--option N] FILE\n"
         "                                   register a font with the worker's secondary\n"
         "                                   service\n"
         "  bookmark FILE...                 bookmark data (base64) to find a file again\n"
         "  resolve [--json] BOOKMARK...     the URL each bookmark resolves to\n"
         "  stream decode|encode [--hex]     a value stream to typed JSON, and back\n"
         "  worker [OPTIONS]                 run glyphmill-worker in the foreground\n"
         "\n"
         "Every command but bookmark, stream and worker asks the worker and also takes:\n"
         "  --no-spawn    when no worker is running, fail instead of starting one (one\n"
         "                started on demand ends after a minute without questions)\n"
         "  --timeout S   give up when the worker has not answered within S seconds\n"
         "                (default 30; 0 waits for ever)\n"
         "GLYPHMILL_RUNTIME_DIR chooses the runtime directory the worker serves.\n"
         "\n"
         "glyphmill <command> --help describes a command; glyphmill --version gives the\n"
         "version.\n";
}

}  // namespace

namespace {

// Runs the command named by arguments' first word with out as its standard output.
int Run(const std::vector<std::string>& arguments, std::ostream& out) {
  if (arguments.empty()) {
    std::cerr << Usage();
    return kQNExitUsage;
  }
  const std::string& name = arguments.front();
  if (name == "--help" || name == "-h" || name == "help") {
    out << Usage();
    return kQNExitSuccess;
  }
  if (name == "--version") {
    out << "glyphmill " GM_VERSION "\n";
    return kQNExitSuccess;
  }
  for (const TCommand& command : kCommands) {
    if (name == command.name) {
      const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
      return command.run(rest, std::cin, out, std::cerr);
    }
  }
  std::cerr << "glyphmill: unknown " << (name.starts_with("-") ? "option" : "command") << " '"
            << name << "'; see 'glyphmill --help'\n";
  return kQNExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // What the library reports is for the user of the tool.
  PVLogRouteSystemLogToStderr(true);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  TStandardOutput output;
  int status = Run(arguments, output.Stream());
  if (!output.Finish()) {
    const std::string command =
        arguments.empty() || arguments.front().starts_with("-") ? "" : " " + arguments.front();
    std::cerr << "glyphmill" << command << ": cannot write standard output: " << output.Error()
              << "\n";
    status = kQNExitFailure;
  }
  return status;
}
