// Options, and questions with the worker started on demand.
#include "tools/command_line.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "tools/progress.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

// The longest --timeout: a day, far past any question, and few enough seconds for the timer.
constexpr double kMaxTimeoutSeconds = 86400;

// The line the timer's signal writes, made before the timer is armed.
char sTimeoutLine[256];
// Read by the signal handler, hence volatile sig_atomic_t. The length is kept apart because the
// line has no terminating zero.
volatile sig_atomic_t sTimeoutLineLength = 0;

// Runs in signal context while the question is still blocked, so it formats nothing and only
// writes the bytes prepared beforehand. _exit ends the process without running destructors or
// flushing stdio buffers, neither of which may be done from a handler.
void OnTimeout(int) {
  QNClearProgressLineForExit();
  ssize_t ignored = write(STDERR_FILENO, sTimeoutLine, static_cast<size_t>(sTimeoutLineLength));
  (void)ignored;
  _exit(kQNExitFailure);
}

// Ends the process with the timeout's line when the question it is around has not returned
// within its seconds (none for 0). SIGALRM is the tool's own: the client library sets no
// signal handler and runs no timer.
class TAnswerTimer {
 public:
  // The order matters: the line and its length are stored first, then the handler is installed,
  // and the timer is armed last. Were it armed earlier, a very short timeout could fire with no
  // text to write, or with SIGALRM's default action, which kills the process silently.
  TAnswerTimer(const std::string& command, double seconds) : fArmed(seconds > 0) {
    if (!fArmed) return;
    char number[32];
    std::snprintf(number, sizeof number, "%g", seconds);
    const std::string line = command + ": the worker did not answer within " + number + " s\n";
    // A long command name cannot overrun the buffer: the line is cut at its size, which then loses
    // the end of the sentence and the newline.
    const size_t length = std::min(line.size(), sizeof sTimeoutLine);
    std::copy(line.begin(), line.begin() + static_cast<long>(length), sTimeoutLine);
    sTimeoutLineLength = static_cast<sig_atomic_t>(length);
    struct sigaction action = {};
    action.sa_handler = OnTimeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    // Whole seconds and the fraction go into separate fields: 2.5 becomes tv_sec 2 and tv_usec
    // 500000. The interval stays zero, so the timer fires once.
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    // An all-zero value would disarm the timer, not fire it at once. A timeout below a
    // microsecond, such as 1e-9, therefore becomes one microsecond.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  // Disarms the timer as soon as the question returns, so that a late SIGALRM cannot end the tool
  // during later work. The handler stays installed.
  ~TAnswerTimer() {
    if (!fArmed) return;
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  TAnswerTimer(const TAnswerTimer&) = delete;
  TAnswerTimer& operator=(const TAnswerTimer&) = delete;

 private:
  bool fArmed;
};

}  // namespace

// The 30 here repeats kQNDefaultTimeoutSeconds by hand; change both together.
const char kQNWorkerOptionsText[] =
    "  --no-spawn   when no worker is running, fail instead of starting\n"
    "               glyphmill-worker\n"
    "  --timeout S  give up when the worker has not answered within S seconds\n"
    "               (default 30; 0 waits for ever)\n";

std::vector<TOption> QNWithWorkerOptions(std::vector<TOption> options) {
  options.push_back({"--no-spawn", false});
  options.push_back({"--timeout", true});
  return options;
}

bool QNReadTimeout(const TArguments& parsed, double& seconds, std::string& error) {
  const std::vector<std::string> values = parsed.Values("--timeout");
  if (values.empty()) {
    seconds = kQNDefaultTimeoutSeconds;
    return true;
  }
  const std::string& text = values.back();
  char* end = nullptr;
  // Text that is empty or begins with a sign never reaches strtod, so end stays null and the test
  // below rejects it. That also turns away "-0", which would otherwise pass as 0.
  const double value = text.empty() || text.front() == '-' || text.front() == '+'
                           ? -1
                           : std::strtod(text.c_str(), &end);
  // The range is tested in negated form so that "nan", which strtod accepts, fails too: every
  // comparison with it is false. Trailing text such as "5s" leaves end on the "s" and is refused.
  if (!end || *end != '\0' || !(value >= 0 && value <= kMaxTimeoutSeconds)) {
    error = "--timeout takes seconds from 0 (no limit) to 86400, not '" + text + "'";
    return false;
  }
  seconds = value;
  return true;
}

TAsker::TAsker(std::string command, const TArguments& parsed)
    : fCommand(std::move(command)), fMayStart(!parsed.Has("--no-spawn")) {
  std::string ignored;
  // A failed read leaves fTimeoutSeconds at its default, because QNReadTimeout sets seconds only
  // on success.
  QNReadTimeout(parsed, fTimeoutSeconds, ignored);
}

bool TArguments::Has(const std::string& name) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const auto& option) { return option.first == name; });
}

std::vector<std::string> TArguments::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& option : options) {
    if (option.first == name) values.push_back(option.second);
  }
  return values;
}

bool QNParseArguments(const std::vector<std::string>& arguments,
                      const std::vector<TOption>& options, TArguments& parsed, std::string& error) {
  // Collected in a local and moved out at the end, so a failure leaves the caller's parsed as it
  // was.
  TArguments result;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      result.operands.insert(result.operands.end(), arguments.begin() + static_cast<long>(i) + 1,
                             arguments.end());
      break;
    }
    if (argument == "--help" || argument == "-h") {
      result.help = true;
      continue;
    }
    // A lone "-" and an empty argument are operands. Anything longer that starts with a dash must
    // be a known option, so an operand like "-x" has to follow "--".
    if (argument.size() < 2 || argument[0] != '-') {
      result.operands.push_back(argument);
      continue;
    }
    // Only the first equals sign splits: "--family=a=b" gives the name "--family" and the value
    // "a=b". Without one, find returns npos and substr takes the whole argument.
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const auto option = std::find_if(options.begin(), options.end(),
                                     [&](const TOption& o) { return name == o.name; });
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
      // The next argument is taken whatever it looks like: "--family --help" asks for a family
      // called "--help" and shows no usage. The increment keeps the loop from reading it again.
      result.options.emplace_back(name, arguments[++i]);
    } else {
      error = name + " needs a value";
      return false;
    }
  }
  parsed = std::move(result);
  return true;
}

int QNBadUsage(std::ostream& err, const std::string& command, const std::string& problem) {
  err << "glyphmill " << command << ": " << problem << "; see 'glyphmill " << command
      << " --help'\n";
  return kQNExitUsage;
}

int QNParseOrReport(const std::vector<std::string>& arguments, const std::vector<TOption>& options,
                    const std::string& command, const std::string& usage, std::ostream& out,
                    std::ostream& err, TArguments& parsed) {
  std::string problem;
  if (!QNParseArguments(arguments, options, parsed, problem))
    return QNBadUsage(err, command, problem);
  // Help is looked at before the timeout's value, so "--help --timeout x" still prints the usage.
  // An unknown option beside --help is bad usage all the same, since parsing fails first.
  if (parsed.help) {
    out << usage;
    return kQNExitSuccess;
  }
  double seconds = 0;
  // The number is dropped here; TAsker reads it again. For a command without --timeout there is no
  // value to check and this succeeds.
  if (!QNReadTimeout(parsed, seconds, problem)) return QNBadUsage(err, command, problem);
  return -1;
}

bool QNIsFailureMarker(const void* value) {
  return PVGetTypeID(value) == PVStringGetTypeID() && QNUTF8OfString(value) == "Failure";
}

PVRef<const void> TAsker::Ask(EService service, const std::function<const void*()>& ask,
                                bool (*failed)(const void*)) {
  // Without a failed function, any non-null value counts as an answer.
  const auto isAnswer = [&](const PVRef<const void>& answer) {
    return answer && !(failed && failed(answer.get()));
  };
  const auto timedAsk = [&] {
    TAnswerTimer timer(fCommand, fTimeoutSeconds);
    // Adopt takes over the new reference that ask returns. The timer is a local of this lambda, so
    // it is disarmed once the question has returned.
    return PVRef<const void>::Adopt(ask());
  };
  PVRef<const void> answer = timedAsk();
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
    // Still serving after the second question means that the worker itself has nothing to say, and
    // starting another would not change that. If it has gone by now, control falls through to the
    // start below, with reason refreshed.
    if (QNWorkerIsServing(service, &reason)) {
      noAnswer();
      return {};
    }
  }
  if (!fMayStart) {
    fNoWorker = true;
    fError =
        "no worker is running (" + reason + "), and --no-spawn keeps this tool from starting one";
    return {};
  }
  std::string startError;
  if (!QNStartWorker(service, startError)) {
    fNoWorker = true;
    const std::string full = QNRuntimeDirectorySpaceProblem();
    fError = full.empty() ? startError : full;
    return {};
  }
  // This question gets the full timeout afresh; the time spent starting the worker is not counted
  // against it.
  answer = timedAsk();
  if (isAnswer(answer)) return answer;
  noAnswer();
  return {};
}
