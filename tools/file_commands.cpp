// glyphmill info, dir, register, bookmark, resolve and worker.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "client/glyphmill.h"
#include "tools/command_line.h"
#include "tools/face_text.h"
#include "tools/file_tree.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/shown_text.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

const TQNOption kJSON{"--json", false};

// The longest URL a request of one file carries in its string field (the reply's field is as
// long); the array question carries URLs of any length in its region.
constexpr size_t kRequestURLLimit = 2047;

// The reason a file whose URL does not fit the request cannot be asked about on its own.
std::string TooLongProblem(const PVURL* url) {
  return "its URL is " + std::to_string(QNURLText(url).size()) + " bytes long, more than the " +
         std::to_string(kRequestURLLimit) + " bytes a request of one file carries";
}

bool FitsRequest(const PVURL* url) { return QNURLText(url).size() <= kRequestURLLimit; }

// "glyphmill CMD: NAME: PROBLEM" with the name shown safely.
void FileError(std::ostream& err, const std::string& command, const std::string& name,
               const std::string& problem) {
  err << command << ": " << QNShownText(name) << ": " << QNShownText(problem) << "\n";
}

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
  if (!QNCreateFileURL(path, wantDirectory)) {
    return "its name is not UTF-8, which a request cannot grant (glyphmill dir of its folder "
           "answers it)";
  }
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

// Asks for the questions of batch through the retrying overload, giving each the answer found
// for it. False (the asker says why) when no worker runs.
bool AskBatch(const std::vector<TFileQuestion*>& batch, TQNAsker& asker) {
  std::vector<const void*> urls;
  for (const TFileQuestion* question : batch) urls.push_back(question->url.get());
  auto array = PVAdopt(PVArrayCreate(urls.data(), static_cast<PVIndex>(urls.size()), nullptr));
  const PVArray* asked = array.get();
  PVRef<const void> answers = asker.Ask(
      EQNService::kPrimary,
      [asked] {
        TGlyphmill glyphmill;
        return glyphmill.CopyRegistrationInfo(asked, retry_t());
      },
      AllFailureMarkers);
  if (!answers) return !asker.NoWorker();
  std::map<std::string, const void*> byPath;
  for (const TQNPair& pair : QNCopyPairs(answers.get())) {
    byPath.emplace(RealPath(QNURLPath(pair.key)), pair.value);
  }
  for (TFileQuestion* question : batch) {
    const void* answer = AnswerFor(answers.get(), question->url.get(), byPath);
    if (answer && !QNIsFailureMarker(answer)) question->answer = PVRef<const void>::Retain(answer);
  }
  return true;
}

// Asks for every question that has a URL: one request for one file, else arrays through the
// retrying overload. False (the asker says why) when the worker could not be asked at all.
bool AskForFiles(std::vector<TFileQuestion>& questions, TQNAsker& asker) {
  std::vector<TFileQuestion*> asked;
  for (TFileQuestion& question : questions) {
    if (question.problem.empty()) asked.push_back(&question);
  }
  // One file whose URL fits goes alone; a longer one goes as an array, which has no such limit.
  if (asked.size() == 1 && FitsRequest(asked.front()->url.get())) {
    const PVURL* url = asked.front()->url.get();
    asked.front()->answer = asker.Ask(EQNService::kSecondary, [url] { return GetGlyphmillVT()->CopyRegistrationInfo(url); });
    return asked.front()->answer || !asker.NoWorker();
  }
  TQNProgress progress(asker.Command());
  for (size_t start = 0; start < asked.size(); start += kQNInfoBatchSize) {
    progress.Set(std::to_string(start) + " of " + std::to_string(asked.size()) + " files");
    const size_t end = std::min(asked.size(), start + kQNInfoBatchSize);
    std::vector<TFileQuestion*> batch(asked.begin() + static_cast<std::ptrdiff_t>(start),
                                      asked.begin() + static_cast<std::ptrdiff_t>(end));
    if (!AskBatch(batch, asker)) return false;
    const size_t count = batch.size();
    std::erase_if(batch,
                  [](const TFileQuestion* question) { return static_cast<bool>(question->answer); });
    // Files left without an answer beside answered ones are asked once more: a worker that
    // another tool started while this one asked file after file answers the later files only.
    // (A batch the worker answered not at all has been asked again by the asker.)
    if (!batch.empty() && batch.size() < count && !AskBatch(batch, asker)) return false;
  }
  return true;
}

const TQNOption kQuiet{"-q", false};

// Appends the names that list gives (a file, or standard input for "-"), one per line or, with
// nul, each ended by a NUL; an empty name is passed over. False with problem when list cannot
// be read.
bool ReadFileNames(const std::string& list, bool nul, std::istream& in, std::vector<std::string>& names,
                   std::string& problem) {
  std::ifstream file;
  std::istream* source = &in;
  if (list != "-") {
    file.open(list, std::ios::binary);
    if (!file) {
      problem = std::strerror(errno);
      return false;
    }
    source = &file;
  }
  for (std::string name; std::getline(*source, name, nul ? '\0' : '\n');) {
    if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (source->bad()) {
    problem = "cannot be read";
    return false;
  }
  return true;
}

bool ParseIndex(const std::string& text, long& index) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0) return false;
  index = value;
  return true;
}

// The faces of a face array whose "index" is index, as a new array.
PVRef<const void> FacesOfIndex(const void* answer, long index) {
  std::vector<const void*> kept;
  for (const void* face : QNCopyElements(answer)) {
    double value = -1;
    if (QNGetDouble(QNGetValueForKey(face, "index"), value) && value == static_cast<double>(index)) {
      kept.push_back(face);
    }
  }
  return PVAdopt(static_cast<const void*>(PVArrayCreate(kept.data(), static_cast<PVIndex>(kept.size()), nullptr)));
}

const std::string kInfoUsage =
    "usage: glyphmill info [--json] [-q] [--index N] [--files-from FILE [-0]]\n"
    "                      [--no-spawn] [--timeout S] [FILE...]\n"
    "\n"
    "The registration information of each font file: for each face its names with\n"
    "their languages, weight, width, slant, format, coverage (hex code-point ranges)\n"
    "and languages. Several files go to the worker as one question.\n"
    "\n"
    "  --json       one JSON object from each FILE as given to its answer: an array\n"
    "               of face objects with fontconfig's property names (each with its\n"
    "               file's URL), or an error object\n"
    "  --index N    only the faces whose index is N (0 the first face; a named\n"
    "               instance i of face f has (i << 16) | f)\n"
    "  --files-from FILE\n"
    "               the files named in FILE too, one per line ('-': standard input)\n"
    "  -0           the names in --files-from end with a NUL, not a newline\n"
    "  -q           print errors only: the exit status says whether all went well\n" +
    std::string(kQNWorkerOptionsText) +
    "\n"
    "Names and other text from a font, and file names, are shown with control\n"
    "characters escaped (\\x1b, \\u202e, ...).\n"
    "\n"
    "Exit status: 0 when every file was described, 1 when a file is missing or no\n"
    "font, the worker gave no answer or the output could not be written, 2 for bad\n"
    "usage.\n";

}  // namespace

int QNRunInfoCommand(const TQNCommandArguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments,
                                         QNWithWorkerOptions({kJSON, kQuiet, {"--index", true},
                                                              {"--files-from", true}, {"-0", false}}),
                                         "info", kInfoUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  std::vector<std::string> names = parsed.operands;
  for (const std::string& list : parsed.Values("--files-from")) {
    std::string problem;
    if (!ReadFileNames(list, parsed.Has("-0"), in, names, problem)) {
      FileError(err, "glyphmill info", list, problem);
      return kQNExitFailure;
    }
  }
  long index = -1;
  if (!parsed.Values("--index").empty() && !ParseIndex(parsed.Values("--index").back(), index)) {
    return QNBadUsage(err, "info", "--index needs a face index, a number from 0");
  }
  if (names.empty()) return QNBadUsage(err, "info", "which font files?");
  const bool quiet = parsed.Has("-q");

  std::vector<TFileQuestion> questions;
  for (const std::string& name : names) {
    TFileQuestion question;
    question.name = name;
    question.problem = LocalProblem(name, false);
    if (question.problem.empty()) question.url = QNCreateFileURL(RealPath(name), false);
    questions.push_back(std::move(question));
  }
  TQNAsker asker("glyphmill info", parsed);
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
      FileError(err, "glyphmill info", question.name, question.problem);
      status = kQNExitFailure;
    }
    if (question.problem.empty() && index >= 0) {
      question.answer = FacesOfIndex(question.answer.get(), index);
      if (QNCopyElements(question.answer.get()).empty()) {
        FileError(err, "glyphmill info", question.name, "no face of index " + std::to_string(index));
        status = kQNExitFailure;
      }
    }
    if (quiet) continue;
    if (parsed.Has("--json")) {
      if (json.contains(question.name)) continue;
      json[question.name] = question.answer ? QNNaturalJSONOfValue(question.answer.get())
                                            : QNNaturalJSONError(question.problem);
    } else if (question.problem.empty() && !QNCopyElements(question.answer.get()).empty()) {
      out << (first ? "" : "\n") << QNDescribeFileAnswer(question.name, question.answer.get());
      first = false;
    }
  }
  if (parsed.Has("--json") && !quiet) out << QNNaturalJSONText(json);
  return status;
}

namespace {

const std::string kDirUsage =
    "usage: glyphmill dir [--json] [--all] [-q] [--no-spawn] [--timeout S] DIR...\n"
    "\n"
    "The registration information of every font file beneath each DIR (hidden files\n"
    "and subfolders too), one block per file, in path order. A file the worker could\n"
    "not answer (unreadable, crashed its parser, ...) is named with the reason; the\n"
    "files that are no font are counted in a last line, and named with --all. A part\n"
    "of the tree deeper than the worker searches is named on standard error.\n"
    "\n"
    "  --all        name each file that is no font too\n"
    "  -q           print errors only: the exit status says whether all went well\n"
    "  --json       {\"DIR\": {\"<path>\": <answer>, ...}, ...}, each answer as glyphmill\n"
    "               info --json gives it; {\"DIR\": {\"error\": ...}} when DIR cannot be\n"
    "               searched\n" +
    std::string(kQNWorkerOptionsText) +
    "\n"
    "Exit status: 0 when every file was answered, 1 when DIR is missing or cannot be\n"
    "read by the worker, a file could not be answered, part of the tree was not\n"
    "searched, the worker gave no answer or the output could not be written, 2 for\n"
    "bad usage.\n";

// The answers of files, asked as arrays: the files a directory answer leaves out.
std::map<std::string, PVRef<const void>> AskFilesByPath(const std::vector<std::string>& paths,
                                                        TQNAsker& asker) {
  std::vector<TFileQuestion> questions;
  for (const std::string& path : paths) {
    TFileQuestion question;
    question.name = path;
    question.url = QNCreateFileURL(path, false);
    if (!question.url) question.problem = "its path is not UTF-8";
    questions.push_back(std::move(question));
  }
  std::map<std::string, PVRef<const void>> answers;
  if (!AskForFiles(questions, asker)) return answers;
  for (TFileQuestion& question : questions) answers[question.name] = std::move(question.answer);
  return answers;
}

}  // namespace

namespace {

// One DIR of glyphmill dir: its blocks and last line written to out (unless quiet), or its
// answers put in result under name (json); the exit status it asks for.
int DescribeDirectory(const std::string& name, const TQNArguments& parsed, bool json, bool quiet,
                      std::ostream& out, std::ostream& err, QNNaturalJSON& result) {
  const auto fail = [&](const std::string& problem, const void* error) {
    FileError(err, "glyphmill dir", name, problem);
    if (json) result[name] = error ? QNNaturalJSONOfValue(error) : QNNaturalJSONError(problem);
    return kQNExitFailure;
  };
  if (const std::string problem = LocalProblem(name, true); !problem.empty())
    return fail(problem, nullptr);
  const std::string real = RealPath(name);
  auto url = QNCreateFileURL(real, true);
  if (!FitsRequest(url.get())) return fail(TooLongProblem(url.get()), nullptr);
  TQNAsker asker("glyphmill dir", parsed);
  PVRef<const void> answer;
  TQNFileTree tree;
  {
    TQNProgress progress("glyphmill dir");
    progress.Set("looking through " + name);
    tree = QNWalkFileTree(real);
    progress.Set(std::to_string(tree.files.size()) + " files found, the worker answers for them");
    const PVURL* directory = url.get();
    answer = asker.Ask(EQNService::kSecondary, [directory] { return GetGlyphmillVT()->CopyDirectoryInfo(directory); });
  }
  if (!answer) return fail(asker.Error(), nullptr);
  // A directory that was not granted or cannot be listed is answered with an error value.
  if (PVGetTypeID(answer.get()) != PVDictionaryGetTypeID())
    return fail(QNErrorValueMessage(answer.get()), answer.get());

  std::map<std::string, PVRef<const void>> files;
  for (const TQNPair& pair : QNCopyPairs(answer.get())) {
    files[QNURLPath(pair.key)] = PVRef<const void>::Retain(pair.value);
  }
  // Every file the answer leaves out is no font, as far as the worker is concerned; with --all
  // it is asked about on its own, so that what is said of it is the worker's word.
  std::vector<std::string> leftOut;
  for (const std::string& path : tree.files) {
    if (!files.contains(path)) leftOut.push_back(path);
  }
  size_t noFonts = leftOut.size();
  if (parsed.Has("--all") && !leftOut.empty()) {
    for (auto& [path, fileAnswer] : AskFilesByPath(leftOut, asker)) {
      if (!fileAnswer) continue;
      if (!QNIsWorkerErrorCode(fileAnswer.get(), 1)) --noFonts;
      files[path] = std::move(fileAnswer);
    }
  }

  int status = kQNExitSuccess;
  for (const std::string& directory : tree.notSearched) {
    FileError(err, "glyphmill dir", directory,
              "not searched: deeper than the " + std::to_string(kQNWorkerDirectoryDepth) +
                  " levels the worker descends");
    status = kQNExitFailure;
  }
  if (tree.tooManyFiles) {
    FileError(err, "glyphmill dir", name,
              "searched as far as the first " + std::to_string(kQNWorkerDirectoryFiles) + " files");
    status = kQNExitFailure;
  }
  size_t fonts = 0;
  QNNaturalJSON answers = QNNaturalJSON::object();
  bool first = true;
  for (const auto& [path, fileAnswer] : files) {
    const bool isFont = QNIsFaceArray(fileAnswer.get());
    fonts += isFont ? 1 : 0;
    if (!isFont && !QNIsWorkerErrorCode(fileAnswer.get(), 1)) status = kQNExitFailure;
    if (json) {
      answers[QNJSONPathText(path)] = QNNaturalJSONOfValue(fileAnswer.get());
    } else if (!quiet) {
      out << (first ? "" : "\n") << QNDescribeFileAnswer(path, fileAnswer.get());
      first = false;
    }
  }
  if (json) {
    result[name] = std::move(answers);
    return status;
  }
  if (quiet) return status;
  out << (first ? "" : "\n") << QNShownText(name) << ": " << fonts
      << (fonts == 1 ? " font" : " fonts");
  if (noFonts > 0 && !parsed.Has("--all")) {
    out << ", " << noFonts
        << (noFonts == 1 ? " other file that is no font" : " other files that are no fonts")
        << " (--all names them)";
  }
  out << "\n";
  return status;
}

}  // namespace

int QNRunDirCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, QNWithWorkerOptions({kJSON, kQuiet, {"--all", false}}),
                                         "dir", kDirUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "dir", "which directory?");
  const bool json = parsed.Has("--json");
  const bool quiet = parsed.Has("-q");
  QNNaturalJSON result = QNNaturalJSON::object();
  int status = kQNExitSuccess;
  bool written = false;
  for (const std::string& name : parsed.operands) {
    std::ostringstream blocks;
    if (DescribeDirectory(name, parsed, json, quiet, blocks, err, result) != kQNExitSuccess) {
      status = kQNExitFailure;
    }
    if (blocks.tellp() <= 0) continue;
    out << (written ? "\n" : "") << blocks.str();
    written = true;
  }
  if (json && !quiet) out << QNNaturalJSONText(result);
  return status;
}

namespace {

const std::string kRegisterUsage =
    "usage: glyphmill register [--json] [--option N] [--no-spawn] [--timeout S] FILE\n"
    "\n"
    "Registers a font file with the worker's secondary service, which validates the\n"
    "whole file and answers the URL under which it knows the file; prints that URL,\n"
    "or why the file was refused.\n"
    "\n"
    "  --option N   validation bits added to the usual checks (0, the default, for\n"
    "               those alone):\n"
    "               1  every glyph also loaded hinted, running the font's hinting\n"
    "                  programs\n"
    "               2  the TrueType GX and AAT tables and both kinds of kern table\n"
    "                  validated\n"
    "  --json       {\"FILE\": \"<URL>\"}, or {\"FILE\": {\"error\": ...}} when it was\n"
    "               refused\n" +
    std::string(kQNWorkerOptionsText) +
    "\n"
    "Exit status: 0 when the file was registered, 1 when it was refused, the worker\n"
    "gave no answer or the output could not be written, 2 for bad usage.\n";

// The validation bits the worker knows (docs/answers.md), and what each adds.
struct TValidationBit {
  unsigned int bit;
  const char* check;
};
constexpr TValidationBit kValidationBits[] = {
    {1, "the hinted load of every glyph (option 1)"},
    {2, "the validation of the GX, AAT and kern tables (option 2)"},
};
constexpr unsigned int kKnownValidationBits = 1 | 2;

bool ParseUnsigned32(const std::string& text, unsigned int& value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
  value = static_cast<unsigned int>(parsed);
  return true;
}

PVRef<const void> Register(TQNAsker& asker, const PVURL* file, unsigned int option) {
  return asker.Ask(EQNService::kSecondary, [file, option] {
    return static_cast<const void*>(GetGlyphmillVT()->CopyORVRegistrationInfo(file, option));
  });
}

// Why the worker refused to register file with option: the registration reply carries no
// reason the library hands on, so the worker is asked about the file (its answer gives the
// reason a file is no font or cannot be read); a font it describes failed validation, and the
// checks of each bit of option are tried alone to name the one it fails.
std::string RefusalReason(TQNAsker& asker, const PVURL* file, unsigned int option,
                          PVRef<const void>& error) {
  PVRef<const void> answer = asker.Ask(
      EQNService::kSecondary, [file] { return GetGlyphmillVT()->CopyRegistrationInfo(file); });
  if (!QNIsFaceArray(answer.get())) {
    if (PVGetTypeID(answer.get()) == PVErrorGetTypeID())
      error = PVRef<const void>::Retain(answer.get());
    return answer ? QNErrorValueMessage(answer.get()) : asker.Error();
  }
  if (option != 0 && Register(asker, file, 0)) {
    for (const TValidationBit& bit : kValidationBits) {
      if ((option & bit.bit) && !Register(asker, file, bit.bit)) {
        return std::string(QNWorkerErrorMessage(9)) + ": " + bit.check;
      }
    }
  }
  return std::string(QNWorkerErrorMessage(9)) + (option != 0 ? "" : ": one of the usual checks");
}

}  // namespace

int QNRunRegisterCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status =
          QNParseOrReport(arguments, QNWithWorkerOptions({kJSON, {"--option", true}}), "register",
                          kRegisterUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.size() != 1) {
    return QNBadUsage(err, "register",
                      parsed.operands.empty() ? "which font file?" : "one file at a time");
  }
  unsigned int option = 0;
  for (const std::string& value : parsed.Values("--option")) {
    if (!ParseUnsigned32(value, option)) {
      return QNBadUsage(err, "register",
                        "--option takes a number from 0 to 4294967295, not '" + value + "'");
    }
  }
  if (option & ~kKnownValidationBits) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%x", option & ~kKnownValidationBits);
    return QNBadUsage(err, "register",
                      "--option " + std::to_string(option) +
                          " has bits the worker does not know (" + bits + "); it knows 1 and 2");
  }
  const std::string& name = parsed.operands.front();
  const bool json = parsed.Has("--json");
  QNNaturalJSON result = QNNaturalJSON::object();
  const auto fail = [&](const std::string& problem, const void* error) {
    FileError(err, "glyphmill register", name, problem);
    if (json) {
      result[name] = error ? QNNaturalJSONOfValue(error) : QNNaturalJSONError(problem);
      out << QNNaturalJSONText(result);
    }
    return kQNExitFailure;
  };
  if (const std::string problem = LocalProblem(name, false); !problem.empty())
    return fail(problem, nullptr);
  auto url = QNCreateFileURL(RealPath(name), false);
  if (!FitsRequest(url.get())) return fail(TooLongProblem(url.get()), nullptr);
  TQNAsker asker("glyphmill register", parsed);
  PVRef<const void> answer = Register(asker, url.get(), option);
  if (!answer) {
    if (asker.NoWorker()) return fail(asker.Error(), nullptr);
    PVRef<const void> error;
    const std::string reason = RefusalReason(asker, url.get(), option, error);
    return fail(reason, error ? error.get() : nullptr);
  }
  if (json) {
    result[name] = QNNaturalJSONOfValue(answer.get());
    out << QNNaturalJSONText(result);
  } else {
    out << QNShownText(QNURLText(answer.get())) << "\n";
  }
  return kQNExitSuccess;
}

namespace {

const std::string kBookmarkUsage =
    "usage: glyphmill bookmark FILE...\n"
    "\n"
    "Bookmark data for each file (its path and its identity: device, inode, size,\n"
    "modification time), as one line of base64 per file, so that glyphmill resolve\n"
    "finds it again after it was renamed or moved. Needs no worker.\n";

}  // namespace

int QNRunBookmarkCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {}, "bookmark", kBookmarkUsage, out, err, parsed); status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "bookmark", "which files?");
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
      FileError(err, "glyphmill bookmark", name, problem);
      status = kQNExitFailure;
      continue;
    }
    out << QNBase64OfData(bookmark.get()) << "\n";
  }
  return status;
}

namespace {

const std::string kResolveUsage =
    "usage: glyphmill resolve [--json] [--no-spawn] [--timeout S] BOOKMARK...\n"
    "\n"
    "The URL that each bookmark (base64, as glyphmill bookmark prints it) resolves\n"
    "to, one per line, or an error for one that no longer resolves.\n"
    "\n"
    "  --json       a JSON object from each BOOKMARK to its URL or an error object\n" +
    std::string(kQNWorkerOptionsText) +
    "\n"
    "Exit status: 0 when every bookmark resolved, 1 when one did not, the worker gave\n"
    "no answer or the output could not be written, 2 for bad usage.\n";

}  // namespace

int QNRunResolveCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, QNWithWorkerOptions({kJSON}), "resolve",
                                         kResolveUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "resolve", "which bookmarks?");
  std::vector<PVRef<const PVData>> bookmarks;
  for (size_t i = 0; i < parsed.operands.size(); ++i) {
    const std::string& text = parsed.operands[i];
    PVBookmarkInfo info;
    PVRef<const PVData> data = QNCreateDataWithBase64(text, " \n");
    if (!PVBookmarkDataParse(data.get(), &info)) {
      return QNBadUsage(err, "resolve",
                        "bookmark " + std::to_string(i + 1) + " is no bookmark data");
    }
    bookmarks.push_back(std::move(data));
  }

  // One bookmark goes as an array too: its answer then says why it did not resolve, in the
  // words of several, where the reply of one bookmark gives no reason the library hands on.
  TQNAsker asker("glyphmill resolve", parsed);
  std::vector<const void*> values;
  for (const auto& bookmark : bookmarks) values.push_back(bookmark.get());
  auto array = PVAdopt(PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), nullptr));
  const PVArray* all = array.get();
  PVRef<const void> answer =
      asker.Ask(EQNService::kSecondary, [all] { return GetGlyphmillVT()->CopyResolvedURLs(all); });
  if (!answer) {
    err << "glyphmill resolve: " << asker.Error() << "\n";
    return kQNExitFailure;
  }
  const std::vector<const void*> urls = QNCopyElements(answer.get());

  int status = kQNExitSuccess;
  QNNaturalJSON json = QNNaturalJSON::object();
  for (size_t i = 0; i < bookmarks.size(); ++i) {
    const std::string& name = parsed.operands[i];
    const void* url = i < urls.size() ? urls[i] : nullptr;
    if (PVGetTypeID(url) != PVURLGetTypeID()) {
      const std::string problem = url ? QNErrorValueMessage(url) : "no answer";
      err << "glyphmill resolve: bookmark " << i + 1 << ": " << QNShownText(problem) << "\n";
      status = kQNExitFailure;
      if (parsed.Has("--json") && !json.contains(name)) {
        json[name] = url ? QNNaturalJSONOfValue(url) : QNNaturalJSONError(problem);
      }
      continue;
    }
    if (parsed.Has("--json")) {
      if (!json.contains(name)) json[name] = QNURLText(url);
    } else {
      out << QNShownText(QNURLText(url)) << "\n";
    }
  }
  if (parsed.Has("--json")) out << QNNaturalJSONText(json);
  return status;
}

namespace {

const std::string kWorkerUsage =
    "usage: glyphmill worker [OPTIONS]\n"
    "\n"
    "Runs glyphmill-worker in the foreground (beside this program, else the first on\n"
    "PATH), with OPTIONS passed on: --idle-exit SECONDS to end after an idle period,\n"
    "--runtime-dir DIR to serve another runtime directory, --clear-cache to empty the\n"
    "answers it keeps on disk and exit. glyphmill-worker --help lists them all.\n";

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
