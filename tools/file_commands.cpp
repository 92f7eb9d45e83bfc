// glyphmill info, dir, register, bookmark, resolve and worker.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>

#include "client/glyphmill.h"
#include "tools/command_line.h"
#include "tools/face_text.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

const TQNOption kJSON{"--json", false};
const TQNOption kNoSpawn{"--no-spawn", false};

constexpr char kWorkerOptionsText[] =
    "  --no-spawn   when no worker is running, fail instead of starting glyphmill-worker\n";

// The path the worker is asked about: absolute, with links and "." and ".." resolved, so that
// its answer names the file plainly. The path itself when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The file as the user named it: the reason it cannot be asked about, or empty.
std::string LocalProblem(const std::string& path, bool wantDirectory) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (wantDirectory && !S_ISDIR(info.st_mode)) return "not a directory";
  if (!wantDirectory && S_ISDIR(info.st_mode)) return "is a directory (glyphmill dir describes one)";
  if (!QNCreateFileURL(path, wantDirectory)) return "its path is not UTF-8";
  return {};
}


bool AllFailureMarkers(const void* answer) {
  const std::vector<TQNPair> pairs = QNCopyPairs(answer);
  return std::all_of(pairs.begin(), pairs.end(), [](const TQNPair& pair) { return QNIsFailureMarker(pair.value); });
}

// One file of `info`: its name as given, and its answer or the reason there is none.
struct TFileQuestion {
  std::string name;
  PVRef<const PVURL> url;
  PVRef<const void> answer;
  std::string problem;
};

// The answer for url in a dictionary from URL to answer: under the URL itself, else under a URL
// of the same file (the worker may name it in its absolute, resolved form).
const void* AnswerFor(const void* dictionary, const PVURL* url, const std::map<std::string, const void*>& byPath) {
  if (const void* answer = PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), url)) return answer;
  const auto found = byPath.find(RealPath(QNURLPath(url)));
  return found == byPath.end() ? nullptr : found->second;
}

// Asks for every question that has a URL: one request for one file, else arrays through the
// retrying overload. False (the asker says why) when the worker could not be asked at all.
bool AskForFiles(std::vector<TFileQuestion>& questions, TQNAsker& asker) {
  std::vector<TFileQuestion*> asked;
  for (TFileQuestion& question : questions) {
    if (question.problem.empty()) asked.push_back(&question);
  }
  if (asked.size() == 1) {
    const PVURL* url = asked.front()->url.get();
    asked.front()->answer = asker.Ask(EQNService::kSecondary, [url] { return GetGlyphmillVT()->CopyRegistrationInfo(url); });
    return asked.front()->answer || !asker.NoWorker();
  }
  TQNProgress progress(asker.Command());
  for (size_t start = 0; start < asked.size(); start += kQNInfoBatchSize) {
    progress.Set(std::to_string(start) + " of " + std::to_string(asked.size()) + " files");
    const size_t end = std::min(asked.size(), start + kQNInfoBatchSize);
    std::vector<const void*> urls;
    for (size_t i = start; i < end; ++i) urls.push_back(asked[i]->url.get());
    auto array = PVAdopt(PVArrayCreate(urls.data(), static_cast<PVIndex>(urls.size()), nullptr));
    const PVArray* batch = array.get();
    PVRef<const void> answers = asker.Ask(
        EQNService::kPrimary,
        [batch] {
          TGlyphmill glyphmill;
          return glyphmill.CopyRegistrationInfo(batch, retry_t());
        },
        AllFailureMarkers);
    if (!answers) {
      if (asker.NoWorker()) return false;
      continue;
    }
    std::map<std::string, const void*> byPath;
    for (const TQNPair& pair : QNCopyPairs(answers.get())) byPath.emplace(RealPath(QNURLPath(pair.key)), pair.value);
    for (size_t i = start; i < end; ++i) {
      const void* answer = AnswerFor(answers.get(), asked[i]->url.get(), byPath);
      if (answer && !QNIsFailureMarker(answer)) asked[i]->answer = PVRef<const void>::Retain(answer);
    }
  }
  return true;
}

const std::string kInfoUsage =
    "usage: glyphmill info [--json] [--no-spawn] FILE...\n"
    "\n"
    "The registration information of each font file: for each face its names with their\n"
    "languages, weight, width, slant, format, coverage (hex code-point ranges) and languages.\n"
    "Several files go to the worker as one question.\n"
    "\n"
    "  --json       one JSON object from each FILE as given to its answer: an array of face\n"
    "               objects with fontconfig's property names, or an error object\n" +
    std::string(kWorkerOptionsText) +
    "\n"
    "Exit status: 0 when every file was described, 1 when a file is missing or no font or the\n"
    "worker gave no answer, 2 for bad usage.\n";

}  // namespace

int QNRunInfoCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {kJSON, kNoSpawn}, "info", kInfoUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "info", "which font files?", kInfoUsage);

  std::vector<TFileQuestion> questions;
  for (const std::string& name : parsed.operands) {
    TFileQuestion question;
    question.name = name;
    question.problem = LocalProblem(name, false);
    if (question.problem.empty()) question.url = QNCreateFileURL(RealPath(name), false);
    questions.push_back(std::move(question));
  }
  TQNAsker asker("glyphmill info", !parsed.Has("--no-spawn"));
  if (!AskForFiles(questions, asker)) {
    err << "glyphmill info: " << asker.Error() << "\n";
    return kQNExitFailure;
  }

  int status = kQNExitSuccess;
  QNNaturalJSON json = QNNaturalJSON::object();
  bool first = true;
  for (TFileQuestion& question : questions) {
    if (question.problem.empty() && !QNIsFaceArray(question.answer.get())) {
      question.problem = question.answer ? QNErrorValueMessage(question.answer.get()) : asker.Error();
      if (question.problem.empty()) question.problem = "the worker gave no answer";
    }
    if (!question.problem.empty()) {
      err << "glyphmill info: " << question.name << ": " << question.problem << "\n";
      status = kQNExitFailure;
    }
    if (parsed.Has("--json")) {
      if (json.contains(question.name)) continue;
      json[question.name] = question.answer ? QNNaturalJSONOfValue(question.answer.get())
                                            : QNNaturalJSONError(question.problem);
    } else if (question.problem.empty()) {
      out << (first ? "" : "\n") << QNDescribeFileAnswer(question.name, question.answer.get());
      first = false;
    }
  }
  if (parsed.Has("--json")) out << QNNaturalJSONText(json);
  return status;
}

namespace {

const std::string kDirUsage =
    "usage: glyphmill dir [--json] [--no-spawn] DIR\n"
    "\n"
    "The registration information of every file beneath DIR (hidden files and subfolders too),\n"
    "one block per file, in path order; a file that gives no face is named with the reason.\n"
    "\n"
    "  --json       a JSON object from each file's URL to its answer (as glyphmill info --json)\n" +
    std::string(kWorkerOptionsText) +
    "\n"
    "Exit status: 0 when the worker answered, 1 when DIR is missing, cannot be read by the worker\n"
    "or it gave no answer, 2 for bad usage.\n";

}  // namespace

int QNRunDirCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {kJSON, kNoSpawn}, "dir", kDirUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.size() != 1) {
    return QNBadUsage(err, "dir", parsed.operands.empty() ? "which directory?" : "one directory at a time", kDirUsage);
  }
  const std::string& name = parsed.operands.front();
  if (const std::string problem = LocalProblem(name, true); !problem.empty()) {
    err << "glyphmill dir: " << name << ": " << problem << "\n";
    return kQNExitFailure;
  }
  auto url = QNCreateFileURL(RealPath(name), true);
  TQNAsker asker("glyphmill dir", !parsed.Has("--no-spawn"));
  PVRef<const void> answer;
  {
    TQNProgress progress("glyphmill dir");
    progress.Set("scanning " + name);
    const PVURL* directory = url.get();
    answer = asker.Ask(EQNService::kSecondary, [directory] { return GetGlyphmillVT()->CopyDirectoryInfo(directory); });
  }
  if (!answer) {
    err << "glyphmill dir: " << name << ": " << asker.Error() << "\n";
    return kQNExitFailure;
  }
  // A directory that was not granted or cannot be listed is answered with an error value.
  const bool refused = PVGetTypeID(answer.get()) != PVDictionaryGetTypeID();
  if (refused) err << "glyphmill dir: " << name << ": " << QNErrorValueMessage(answer.get()) << "\n";
  if (parsed.Has("--json")) {
    out << QNNaturalJSONText(QNNaturalJSONOfValue(answer.get()));
    return refused ? kQNExitFailure : kQNExitSuccess;
  }
  if (refused) return kQNExitFailure;
  std::vector<std::pair<std::string, const void*>> files;
  for (const TQNPair& pair : QNCopyPairs(answer.get())) files.emplace_back(QNURLPath(pair.key), pair.value);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (files.empty()) out << name << ": no files\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << (i ? "\n" : "") << QNDescribeFileAnswer(files[i].first, files[i].second);
  }
  return kQNExitSuccess;
}

namespace {

const std::string kRegisterUsage =
    "usage: glyphmill register [--json] [--option N] [--no-spawn] FILE\n"
    "\n"
    "Registers a font file with the worker's secondary service, which checks it and answers the\n"
    "URL under which it knows the file; prints that URL.\n"
    "\n"
    "  --option N   the worker's registration option (a number; 0, the default, for its usual\n"
    "               checks)\n"
    "  --json       {\"FILE\": \"<URL>\"}\n" +
    std::string(kWorkerOptionsText);

bool ParseUnsigned32(const std::string& text, unsigned int& value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
  value = static_cast<unsigned int>(parsed);
  return true;
}

}  // namespace

int QNRunRegisterCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {kJSON, kNoSpawn, {"--option", true}}, "register", kRegisterUsage,
                                         out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.size() != 1) {
    return QNBadUsage(err, "register", parsed.operands.empty() ? "which font file?" : "one file at a time",
                    kRegisterUsage);
  }
  unsigned int option = 0;
  for (const std::string& value : parsed.Values("--option")) {
    if (!ParseUnsigned32(value, option)) {
      return QNBadUsage(err, "register", "--option takes a number from 0 to 4294967295, not '" + value + "'",
                      kRegisterUsage);
    }
  }
  const std::string& name = parsed.operands.front();
  if (const std::string problem = LocalProblem(name, false); !problem.empty()) {
    err << "glyphmill register: " << name << ": " << problem << "\n";
    return kQNExitFailure;
  }
  auto url = QNCreateFileURL(RealPath(name), false);
  TQNAsker asker("glyphmill register", !parsed.Has("--no-spawn"));
  const PVURL* file = url.get();
  PVRef<const void> answer = asker.Ask(EQNService::kSecondary, [file, option] {
    return static_cast<const void*>(GetGlyphmillVT()->CopyORVRegistrationInfo(file, option));
  });
  if (!answer) {
    err << "glyphmill register: " << name << ": "
        << (asker.NoWorker() ? asker.Error() : "the worker did not register it (no font, or refused)") << "\n";
    return kQNExitFailure;
  }
  if (parsed.Has("--json")) {
    QNNaturalJSON json = QNNaturalJSON::object();
    json[name] = QNNaturalJSONOfValue(answer.get());
    out << QNNaturalJSONText(json);
  } else {
    out << QNURLText(answer.get()) << "\n";
  }
  return kQNExitSuccess;
}

namespace {

const std::string kBookmarkUsage =
    "usage: glyphmill bookmark FILE...\n"
    "\n"
    "Bookmark data for each file (its path and its identity: device, inode, size, modification\n"
    "time), as one line of base64 per file, so that glyphmill resolve finds it again after it\n"
    "was renamed or moved. Needs no worker.\n";

}  // namespace

int QNRunBookmarkCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {}, "bookmark", kBookmarkUsage, out, err, parsed); status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "bookmark", "which files?", kBookmarkUsage);
  int status = kQNExitSuccess;
  for (const std::string& name : parsed.operands) {
    std::string problem = LocalProblem(name, false);
    PVRef<const PVData> bookmark;
    if (problem.empty()) {
      auto url = QNCreateFileURL(RealPath(name), false);
      errno = 0;
      bookmark = PVAdopt(PVURLCreateBookmarkData(url.get()));
      if (!bookmark) problem = errno ? std::strerror(errno) : "no bookmark data could be made";
    }
    if (!problem.empty()) {
      err << "glyphmill bookmark: " << name << ": " << problem << "\n";
      status = kQNExitFailure;
      continue;
    }
    out << QNBase64OfData(bookmark.get()) << "\n";
  }
  return status;
}

namespace {

const std::string kResolveUsage =
    "usage: glyphmill resolve [--json] [--no-spawn] BOOKMARK...\n"
    "\n"
    "The URL that each bookmark (base64, as glyphmill bookmark prints it) resolves to, one per\n"
    "line, or an error for one that no longer resolves.\n"
    "\n"
    "  --json       a JSON object from each BOOKMARK to its URL or an error object\n" +
    std::string(kWorkerOptionsText);

}  // namespace

int QNRunResolveCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {kJSON, kNoSpawn}, "resolve", kResolveUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "resolve", "which bookmarks?", kResolveUsage);
  std::vector<PVRef<const PVData>> bookmarks;
  for (size_t i = 0; i < parsed.operands.size(); ++i) {
    const std::string& text = parsed.operands[i];
    PVBookmarkInfo info;
    PVRef<const PVData> data = QNCreateDataWithBase64(text, " \n");
    if (!PVBookmarkDataParse(data.get(), &info)) {
      return QNBadUsage(err, "resolve", "bookmark " + std::to_string(i + 1) + " is no bookmark data", kResolveUsage);
    }
    bookmarks.push_back(std::move(data));
  }

  TQNAsker asker("glyphmill resolve", !parsed.Has("--no-spawn"));
  std::vector<PVRef<const void>> urls(bookmarks.size());
  if (bookmarks.size() == 1) {
    const PVData* bookmark = bookmarks.front().get();
    urls.front() = asker.Ask(EQNService::kSecondary, [bookmark] {
      return static_cast<const void*>(GetGlyphmillVT()->CopyResolvedURL(bookmark));
    });
    if (!urls.front() && asker.NoWorker()) {
      err << "glyphmill resolve: " << asker.Error() << "\n";
      return kQNExitFailure;
    }
  } else {
    std::vector<const void*> values;
    for (const auto& bookmark : bookmarks) values.push_back(bookmark.get());
    auto array = PVAdopt(PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), nullptr));
    const PVArray* all = array.get();
    PVRef<const void> answer = asker.Ask(EQNService::kSecondary, [all] { return GetGlyphmillVT()->CopyResolvedURLs(all); });
    if (!answer) {
      err << "glyphmill resolve: " << asker.Error() << "\n";
      return kQNExitFailure;
    }
    const std::vector<const void*> elements = QNCopyElements(answer.get());
    for (size_t i = 0; i < urls.size() && i < elements.size(); ++i) urls[i] = PVRef<const void>::Retain(elements[i]);
  }

  int status = kQNExitSuccess;
  QNNaturalJSON json = QNNaturalJSON::object();
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& name = parsed.operands[i];
    const bool resolved = PVGetTypeID(urls[i].get()) == PVURLGetTypeID();
    if (!resolved) {
      const std::string problem = urls[i] ? QNErrorValueMessage(urls[i].get()) : "does not resolve";
      err << "glyphmill resolve: bookmark " << i + 1 << ": " << problem << "\n";
      status = kQNExitFailure;
      if (parsed.Has("--json") && !json.contains(name)) {
        json[name] = urls[i] ? QNNaturalJSONOfValue(urls[i].get()) : QNNaturalJSONError(problem);
      }
      continue;
    }
    if (parsed.Has("--json")) {
      if (!json.contains(name)) json[name] = QNURLText(urls[i].get());
    } else {
      out << QNURLText(urls[i].get()) << "\n";
    }
  }
  if (parsed.Has("--json")) out << QNNaturalJSONText(json);
  return status;
}

namespace {

const std::string kWorkerUsage =
    "usage: glyphmill worker [OPTIONS]\n"
    "\n"
    "Runs glyphmill-worker in the foreground (beside this program, else the first on PATH),\n"
    "with OPTIONS passed on: --idle-exit SECONDS to end after an idle period, --runtime-dir DIR\n"
    "to serve another runtime directory, --clear-cache to empty the answers it keeps on disk\n"
    "and exit. glyphmill-worker --help lists them all.\n";

}  // namespace

int QNRunWorkerCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  if (arguments.size() == 1 && (arguments.front() == "--help" || arguments.front() == "-h")) {
    out << kWorkerUsage;
    return kQNExitSuccess;
  }
  const std::string program = QNFindWorkerProgram();
  if (program.empty()) {
    err << "glyphmill worker: no " << kQNWorkerProgramName << " beside this program or on PATH\n";
    return kQNExitFailure;
  }
  std::vector<std::string> words{program};
  if (std::find(arguments.begin(), arguments.end(), "--foreground") == arguments.end()) words.push_back("--foreground");
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  out.flush();
  err.flush();
  execv(program.c_str(), argv.data());
  err << "glyphmill worker: cannot run " << program << ": " << std::strerror(errno) << "\n";
  return kQNExitFailure;
}
