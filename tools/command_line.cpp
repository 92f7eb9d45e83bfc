// Options, and questions with the worker started on demand.
#include "tools/command_line.h"

#include <algorithm>
#include <ostream>

#include "tools/stream_command.h"
#include "tools/value_text.h"

bool TQNArguments::Has(const std::string& name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& option) { return option.first == name; });
}

std::vector<std::string> TQNArguments::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& option : options) {
    if (option.first == name) values.push_back(option.second);
  }
  return values;
}

bool QNParseArguments(const std::vector<std::string>& arguments, const std::vector<TQNOption>& options,
                      TQNArguments& parsed, std::string& error) {
  TQNArguments result;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      result.operands.insert(result.operands.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    if (argument == "--help" || argument == "-h") {
      result.help = true;
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      result.operands.push_back(argument);
      continue;
    }
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const auto option = std::find_if(options.begin(), options.end(), [&](const TQNOption& o) { return name == o.name; });
    if (option == options.end()) {
      error = "unknown option '" + name + "'";
      return false;
    }
    if (!option->takesValue) {
      if (equals != std::string::npos) {
        error = name + " takes no value";
        return false;
      }
      result.options.emplace_back(name, "");
    } else if (equals != std::string::npos) {
      result.options.emplace_back(name, argument.substr(equals + 1));
    } else if (i + 1 < arguments.size()) {
      result.options.emplace_back(name, arguments[++i]);
    } else {
      error = name + " needs a value";
      return false;
    }
  }
  parsed = std::move(result);
  return true;
}

int QNBadUsage(std::ostream& err, const std::string& command, const std::string& problem, const std::string& usage) {
  err << "glyphmill " << command << ": " << problem << "\n" << usage;
  return kQNExitUsage;
}

int QNParseOrReport(const std::vector<std::string>& arguments, const std::vector<TQNOption>& options,
                    const std::string& command, const std::string& usage, std::ostream& out, std::ostream& err,
                    TQNArguments& parsed) {
  std::string problem;
  if (!QNParseArguments(arguments, options, parsed, problem)) return QNBadUsage(err, command, problem, usage);
  if (parsed.help) {
    out << usage;
    return kQNExitSuccess;
  }
  return -1;
}

bool QNIsFailureMarker(const void* value) {
  return PVGetTypeID(value) == PVStringGetTypeID() && QNUTF8OfString(value) == "Failure";
}

PVRef<const void> TQNAsker::Ask(EQNService service, const std::function<const void*()>& ask,
                                bool (*failed)(const void*)) {
  const auto isAnswer = [&](const PVRef<const void>& answer) { return answer && !(failed && failed(answer.get())); };
  PVRef<const void> answer = PVRef<const void>::Adopt(ask());
  if (isAnswer(answer)) return answer;

  // What no answer means, once asking again did not help.
  const auto noAnswer = [&] {
    const std::string full = QNRuntimeDirectorySpaceProblem();
    fError = full.empty() ? "the worker gave no answer" : full;
  };
  std::string reason;
  // A worker serves now, maybe one another tool or the service manager started since the
  // first ask (the one asked may have ended meanwhile): it is asked once more.
  if (QNWorkerIsServing(service, &reason)) {
    answer = PVRef<const void>::Adopt(ask());
    if (isAnswer(answer)) return answer;
    if (QNWorkerIsServing(service, &reason)) {
      noAnswer();
      return {};
    }
  }
  if (!fMayStart) {
    fNoWorker = true;
    fError = "no worker is running (" + reason + "), and --no-spawn keeps this tool from starting one";
    return {};
  }
  std::string startError;
  if (!QNStartWorker(service, startError)) {
    fNoWorker = true;
    const std::string full = QNRuntimeDirectorySpaceProblem();
    fError = full.empty() ? startError : full;
    return {};
  }
  answer = PVRef<const void>::Adopt(ask());
  if (isAnswer(answer)) return answer;
  noAnswer();
  return {};
}
