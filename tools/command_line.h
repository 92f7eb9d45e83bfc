// What the commands that ask the worker share: their options, the question asked with the
// worker started on demand, and the tool's exit statuses (tools/stream_command.h).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "tools/on_demand_worker.h"

// ---- options ----

struct TOption {
  const char* name;  // "--json"
  bool takesValue;   // "--family NAME"; also written "--family=NAME"
};

struct TArguments {
  bool help = false;  // --help or -h
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
  std::vector<std::string> operands;                         // everything else; all after "--"

  bool Has(const std::string& name) const;
  // The values given for an option, in order.
  std::vector<std::string> Values(const std::string& name) const;
};

// False with error ("unknown option '--x'", "--family needs a value") for anything that is not
// one of options.
bool QNParseArguments(const std::vector<std::string>& arguments,
                      const std::vector<TOption>& options, TArguments& parsed, std::string& error);

// Writes "glyphmill COMMAND: PROBLEM; see 'glyphmill COMMAND --help'" (one line) to err;
// returns the exit status of bad usage.
int QNBadUsage(std::ostream& err, const std::string& command, const std::string& problem);

// Parses arguments against options, or reports: -1 when parsed and the command should go on;
// else the status to return, after the usage went to out (--help) or the problem to err. A
// --timeout given is checked here (QNReadTimeout).
int QNParseOrReport(const std::vector<std::string>& arguments, const std::vector<TOption>& options,
                    const std::string& command, const std::string& usage, std::ostream& out,
                    std::ostream& err, TArguments& parsed);

// ---- asking the worker ----

// The options of every command that asks the worker, and the lines of its usage for them.
inline constexpr int kQNDefaultTimeoutSeconds = 30;
std::vector<TOption> QNWithWorkerOptions(std::vector<TOption> options);
extern const char kQNWorkerOptionsText[];

// The seconds of --timeout (the last given; kQNDefaultTimeoutSeconds without one, 0 for no
// limit): false with error for anything but a number from 0 to 86400.
bool QNReadTimeout(const TArguments& parsed, double& seconds, std::string& error);

class TAsker {
 public:
  // command names the command in messages ("glyphmill info"); parsed gives --no-spawn and
  // --timeout (already checked by QNParseOrReport).
  TAsker(std::string command, const TArguments& parsed);

  // Asks once through ask, which returns a new reference or null. When the answer is null, or
  // failed says it is no answer, and nobody serves service: starts a worker (unless --no-spawn)
  // and asks once more. Null when there is still no answer; Error() then says why in one
  // sentence and NoWorker() whether that is because no worker runs. A question the worker has
  // not answered within the timeout ends the tool: "glyphmill CMD: the worker did not answer
  // within N s" on standard error, exit status 1 (the library waits without a limit, and its
  // call cannot be taken back).
  PVRef<const void> Ask(EService service, const std::function<const void*()>& ask,
                        bool (*failed)(const void*) = nullptr);

  const std::string& Error() const { return fError; }
  bool NoWorker() const { return fNoWorker; }
  const std::string& Command() const { return fCommand; }

 private:
  std::string fCommand;
  bool fMayStart;
  double fTimeoutSeconds = kQNDefaultTimeoutSeconds;
  bool fNoWorker = false;
  std::string fError;
};

// The marker that the retrying overload stores for a file whose own request failed.
bool QNIsFailureMarker(const void* value);
