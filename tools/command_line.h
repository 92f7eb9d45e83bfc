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

struct TQNOption {
  const char* name;  // "--json"
  bool takesValue;   // "--family NAME"; also written "--family=NAME"
};

struct TQNArguments {
  bool help = false;  // --help or -h
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
  std::vector<std::string> operands;                         // everything else; all after "--"

  bool Has(const std::string& name) const;
  // The values given for an option, in order.
  std::vector<std::string> Values(const std::string& name) const;
};

// False with error ("unknown option '--x'", "--family needs a value") for anything that is not
// one of options.
bool QNParseArguments(const std::vector<std::string>& arguments, const std::vector<TQNOption>& options,
                      TQNArguments& parsed, std::string& error);

// Writes "glyphmill COMMAND: PROBLEM" and the usage to err; returns the exit status of bad
// usage.
int QNBadUsage(std::ostream& err, const std::string& command, const std::string& problem, const std::string& usage);

// Parses arguments against options, or reports: -1 when parsed and the command should go on;
// else the status to return, after the usage went to out (--help) or the problem and the
// usage to err.
int QNParseOrReport(const std::vector<std::string>& arguments, const std::vector<TQNOption>& options,
                    const std::string& command, const std::string& usage, std::ostream& out, std::ostream& err,
                    TQNArguments& parsed);

// ---- asking the worker ----

class TQNAsker {
 public:
  // command names the command in messages ("glyphmill info"); mayStart is false for --no-spawn.
  TQNAsker(std::string command, bool mayStart) : fCommand(std::move(command)), fMayStart(mayStart) {}

  // Asks once through ask, which returns a new reference or null. When the answer is null, or
  // failed says it is no answer, and nobody serves service: starts a worker (unless --no-spawn)
  // and asks once more. Null when there is still no answer; Error() then says why in one
  // sentence and NoWorker() whether that is because no worker runs.
  PVRef<const void> Ask(EQNService service, const std::function<const void*()>& ask,
                        bool (*failed)(const void*) = nullptr);

  const std::string& Error() const { return fError; }
  bool NoWorker() const { return fNoWorker; }
  const std::string& Command() const { return fCommand; }

 private:
  std::string fCommand;
  bool fMayStart;
  bool fNoWorker = false;
  std::string fError;
};

// The marker that the retrying overload stores for a file whose own request failed.
bool QNIsFailureMarker(const void* value);
