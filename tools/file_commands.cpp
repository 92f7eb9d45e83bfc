// glyphmill info, dir, register, bookmark, resolve and worker.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "client/glyphmill.h"
#include "stream/file_url.h"
#include "tools/command_line.h"
#include "tools/face_text.h"
#include "tools/file_tree.h"
#include "tools/folder_question.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/shown_text.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

const TOption kJSON{"--json", false};

// The longest URL a request of one file carries in its string field (the reply's field is as
// long); the array question carries URLs of any length in its region.
constexpr size_t kRequestURLLimit = 2047;

// The reason a file whose URL does not fit the request cannot be asked about on its own.
std::string TooLongProblem(const PVURL* url) {
  return "its URL is " + std::to_string(QNURLText(url).size()) + " bytes long, more than the " +
         std::to_string(kRequestURLLimit) + " bytes a request of one file carries";
}

bool FitsRequest(const PVURL* url) { return QNURLText(url).size() <= kRequestURLLimit; }

// The folder a file's absolute path is in ("/" for one at the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "glyphmill CMD: NAME: PROBLEM" with the name shown safely.
void FileError(std::ostream& err, const std::string& command, const std::string& name,
               const std::string& problem) {
  err << command << ": " << QNShownText(name) << ": " << QNShownText(problem) << "\n";
}

// The path the worker is asked about: absolute, with links and "." and ".." resolved, so that
// its answer names the file plainly. The path itself when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // On failure realpath returns null and the buffer is not to be used.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// How a file named on the command line may be asked about.
enum class EFileUse {
  kDirectory,   // a directory question: its name must be UTF-8
  kBookmark,    // bookmark data, which names the file by its path as text
  kWorkerFile,  // a question about a file: any name, granted through its folder when need be
};

// The file as the user named it: the reason it cannot be asked about, or empty.
std::string LocalProblem(const std::string& path, EFileUse use) {
  const bool wantDirectory = use == EFileUse::kDirectory;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (wantDirectory && !S_ISDIR(info.st_mode)) return "not a directory";
  if (!wantDirectory && S_ISDIR(info.st_mode))
    return "is a directory (glyphmill dir describes one)";
  PVRef<const PVURL> url = QNCreateFileURL(RealPath(path), wantDirectory);
  if (url && QNURLHasTextPath(url.get())) return {};
  if (use != EFileUse::kWorkerFile) {
    return "its name is not UTF-8, which a request cannot grant (glyphmill dir of a folder "
           "above it whose name is UTF-8 answers it)";
  }
  PVRef<const PVURL> folder = QNCreateFileURL(FolderOf(QNURLPath(url.get())), true);
  if (!url || !folder || !QNURLHasTextPath(folder.get())) {
    return "neither its name nor its folder's is UTF-8, which a request cannot grant (glyphmill "
           "dir of a folder above it whose name is UTF-8 answers it)";
  }
  return {};
}

bool AllFailureMarkers(const void* answer) {
  const std::vector<TPair> pairs = QNCopyPairs(answer);
  return std::all_of(pairs.begin(), pairs.end(),
                     [](const TPair& pair) { return QNIsFailureMarker(pair.value); });
}

// One file of `info`: its name as given, and its answer or the reason there is none.
struct TFileQuestion {
  std::string name;
  // Set only when problem is empty after the local check.
  PVRef<const PVURL> url;
  PVRef<const void> answer;
  // Filled by the local check, or later when the answer turns out to hold no faces; empty means
  // that the file can be asked about or was described.
  std::string problem;
};

// The answer for url in a dictionary from URL to answer: under the URL itself, else under a URL
// of the same file (the worker may name it in its absolute, resolved form).
const void* AnswerFor(const void* dictionary, const PVURL* url,
                      const std::map<std::string, const void*>& byPath) {
  if (const void* answer = PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), url))
    return answer;
  const auto found = byPath.find(RealPath(QNURLPath(url)));
  return found == byPath.end() ? nullptr : found->second;
}

// Asks for every question that has a URL: one request for one file, else arrays through the
// retrying overload; with progress (may be null) that line shows meanwhile, else one of its
// own when there are several requests. After each request, done(n, line) says that the first n
// questions have their answers; line is the progress line shown (may be null), which whatever
// done writes pauses (TProgress::Pause).
// answers. False (the asker says why) when the worker could not be asked at all.
bool AskForFiles(std::vector<TFileQuestion>& questions, TAsker& asker, TProgress* progress,
                 const std::function<void(size_t, TProgress*)>& done) {
  std::vector<size_t> asked;
  // Files whose names have no text form, by folder: asked with their folder's grant.
  std::map<std::string, std::vector<size_t>> byFolder;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (!questions[i].problem.empty()) continue;
    if (QNURLHasTextPath(questions[i].url.get())) {
      asked.push_back(i);
    } else {
      byFolder[FolderOf(QNURLPath(questions[i].url.get()))].push_back(i);
    }
  }
  // One file whose URL fits goes alone; a longer one goes as an array, which has no such limit.
  if (asked.size() == 1 && byFolder.empty() && FitsRequest(questions[asked.front()].url.get())) {
    TFileQuestion& question = questions[asked.front()];
    const PVURL* url = question.url.get();
    question.answer = asker.Ask(EService::kSecondary,
                                [url] { return GetGlyphmillVT()->CopyRegistrationInfo(url); });
    if (!question.answer && asker.NoWorker()) return false;
    done(questions.size(), progress);
    return true;
  }
  // Takes the answers of the questions at indices from a dictionary of answers.
  const auto take = [&](const void* answers, const std::vector<size_t>& indices, size_t start,
                        size_t end) {
    std::map<std::string, const void*> byPath;
    for (size_t i = start; i < end; ++i) {
      TFileQuestion& question = questions[indices[i]];
      const void* answer =
          PVDictionaryGetValue(static_cast<const PVDictionary*>(answers), question.url.get());
      // The worker may name a file in its absolute, resolved form.
      if (!answer && byPath.empty()) {
        for (const TPair& pair : QNCopyPairs(answers))
          byPath.emplace(RealPath(QNURLPath(pair.key)), pair.value);
      }
      if (!answer) answer = AnswerFor(answers, question.url.get(), byPath);
      if (answer && !QNIsFailureMarker(answer)) question.answer = PVRef<const void>::Retain(answer);
    }
  };
  const auto arrayOf = [&](const std::vector<size_t>& indices, size_t start, size_t end) {
    std::vector<const void*> urls;
    for (size_t i = start; i < end; ++i) urls.push_back(questions[indices[i]].url.get());
    return PVAdopt(
        PVArrayCreate(urls.data(), static_cast<PVIndex>(urls.size()), &kPVTypeArrayCallBacks));
  };
  for (const auto& [folder, indices] : byFolder) {
    for (size_t start = 0; start < indices.size(); start += kQNInfoBatchSize) {
      const size_t end = std::min(indices.size(), start + kQNInfoBatchSize);
      auto array = arrayOf(indices, start, end);
      const PVArray* batch = array.get();
      const std::string* path = &folder;
      PVRef<const void> answers = asker.Ask(
          EService::kPrimary, [path, batch] { return QNCopyFolderFilesInfo(*path, batch); });
      if (!answers && asker.NoWorker()) return false;
      if (PVGetTypeID(answers.get()) == PVDictionaryGetTypeID())
        take(answers.get(), indices, start, end);
    }
  }
  std::optional<TProgress> own;
  TProgress* line = progress ? progress : &own.emplace(asker.Command());
  for (size_t start = 0; start < asked.size(); start += kQNInfoBatchSize) {
    if (own) own->Set(std::to_string(start) + " of " + std::to_string(asked.size()) + " files");
    const size_t end = std::min(asked.size(), start + kQNInfoBatchSize);
    auto array = arrayOf(asked, start, end);
    const PVArray* batch = array.get();
    PVRef<const void> answers = asker.Ask(
        EService::kPrimary,
        [batch] {
          TGlyphmill glyphmill;
          return glyphmill.CopyRegistrationInfo(batch, retry_t());
        },
        AllFailureMarkers);
    if (!answers && asker.NoWorker()) return false;
    if (answers) take(answers.get(), asked, start, end);
    // Files left without an answer beside answered ones are asked once more: a worker that
    // another tool started while this one asked file after file answers the later files only.
    // (A batch the worker answered not at all has been asked again by the asker.)
    std::vector<size_t> again;
    for (size_t i = start; i < end; ++i) {
      if (!questions[asked[i]].answer) again.push_back(asked[i]);
    }
    if (!again.empty() && again.size() < end - start) {
      auto retry = arrayOf(again, 0, again.size());
      const PVArray* retried = retry.get();
      PVRef<const void> more = asker.Ask(
          EService::kPrimary,
          [retried] {
            TGlyphmill glyphmill;
            return glyphmill.CopyRegistrationInfo(retried, retry_t());
          },
          AllFailureMarkers);
      if (!more && asker.NoWorker()) return false;
      if (more) take(more.get(), again, 0, again.size());
    }
    // The questions up to the next one asked are done; the last batch ends them all.
    done(end < asked.size() ? asked[end] : questions.size(), line);
  }
  if (asked.empty()) done(questions.size(), line);
  return true;
}

const TOption kQuiet{"-q", false};

// Appends the names that list gives (a file, or standard input for "-"), one per line or, with
// nul, each ended by a NUL; an empty name is passed over. False with problem when list cannot
// be read.
bool ReadFileNames(const std::string& list, bool nul, std::istream& in,
                   std::vector<std::string>& names, std::string& problem) {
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
    if (QNGetDouble(QNGetValueForKey(face, "index"), value) &&
        value == static_cast<double>(index)) {
      kept.push_back(face);
    }
  }
  return PVAdopt(static_cast<const void*>(
      PVArrayCreate(kept.data(), static_cast<PVIndex>(kept.size()), nullptr)));
}

const std::string kInfoUsage =
    "usage: glyphmill info [--json] [-q] [--index N] [--files-from FILE [-0]]\n"
    "                      [--no-spawn] [--timeout S] [FILE...]\n"
    "\n"
    "The registration information of each font file: for each face its names with\n"
    "their languages, weight, width, slant, format, coverage (hex code-point ranges)\n"
    "and languages. Several files go to the worker as one question; a file whose\n"
    "name is not UTF-8 is granted to it through its folder.\n"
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

int QNRunInfoCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  TArguments parsed;
  if (const int status = QNParseOrReport(
          arguments,
          QNWithWorkerOptions(
              {kJSON, kQuiet, {"--index", true}, {"--files-from", true}, {"-0", false}}),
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
    question.problem = LocalProblem(name, EFileUse::kWorkerFile);
    if (question.problem.empty()) question.url = QNCreateFileURL(RealPath(name), false);
    questions.push_back(std::move(question));
  }
  TAsker asker("glyphmill info", parsed);
  const bool json = parsed.Has("--json") && !quiet;
  TNaturalJSONWriter writer(out);
  int status = kQNExitSuccess;
  bool first = true;
  size_t written = 0;
  // Each question is written, and its answer let go, as soon as it and those before it are in.
  const auto writeUpTo = [&](size_t upTo) {
    if (json && written == 0 && upTo > 0) writer.Open(true);
    for (; written < upTo; ++written) {
      TFileQuestion& question = questions[written];
      if (question.problem.empty() && !QNIsFaceArray(question.answer.get())) {
        question.problem =
            question.answer ? QNErrorValueMessage(question.answer.get()) : asker.Error();
        if (question.problem.empty()) question.problem = "the worker gave no answer";
      }
      if (!question.problem.empty()) {
        FileError(err, "glyphmill info", question.name, question.problem);
        status = kQNExitFailure;
      }
      if (question.problem.empty() && index >= 0) {
        question.answer = FacesOfIndex(question.answer.get(), index);
        if (QNCopyElements(question.answer.get()).empty()) {
          FileError(err, "glyphmill info", question.name,
                    "no face of index " + std::to_string(index));
          status = kQNExitFailure;
        }
      }
      if (json) {
        writer.Member(QNJSONPathText(question.name),
                      question.answer ? QNNaturalJSONOfValue(question.answer.get())
                                      : QNNaturalJSONError(question.problem));
      } else if (!quiet && question.problem.empty() &&
                 !QNCopyElements(question.answer.get()).empty()) {
        out << (first ? "" : "\n") << QNDescribeFileAnswer(question.name, question.answer.get());
        first = false;
      }
      question.answer.reset();
    }
  };
  const auto write = [&](size_t upTo, TProgress* line) {
    if (!line) return writeUpTo(upTo);
    line->Pause([&] {
      writeUpTo(upTo);
      out.flush();
      err.flush();
    });
  };
  if (!AskForFiles(questions, asker, nullptr, write)) {
    // A worker gone before anything was written ends the command in one line; one gone later
    // leaves the files not yet answered with its reason.
    if (written == 0) {
      err << "glyphmill info: " << asker.Error() << "\n";
      return kQNExitFailure;
    }
    writeUpTo(questions.size());
  }
  if (json) writer.Close();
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
    "of the tree deeper than the worker searches is named on standard error. A large\n"
    "tree is asked about in shares, each written as its answer comes.\n"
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
                                                        TProgress& progress,
                                                        TAsker& asker) {
  std::vector<TFileQuestion> questions;
  for (const std::string& path : paths) {
    TFileQuestion question;
    question.name = path;
    question.url = QNCreateFileURL(path, false);
    if (!question.url) question.problem = "its path is not UTF-8";
    questions.push_back(std::move(question));
  }
  std::map<std::string, PVRef<const void>> answers;
  if (!AskForFiles(questions, asker, &progress, [](size_t, TProgress*) {})) return answers;
  for (TFileQuestion& question : questions) answers[question.name] = std::move(question.answer);
  return answers;
}

}  // namespace

namespace {

// Files a question of dir answers at most: the answers of two shares (one asked ahead) are all
// the tool holds at a time, and the progress line moves on at each share.
constexpr size_t kDirShareFiles = 500;

// Whether the directory at path can be asked about on its own: its name is UTF-8, so that it can
// be granted, and its URL fits the request.
bool CanAskDirectory(const std::string& path) {
  PVRef<const PVURL> url = QNCreateFileURL(path, true);
  return url && QNURLHasTextPath(url.get()) && FitsRequest(url.get());
}

// What glyphmill dir writes: text blocks, separated by empty lines, or the one JSON document.
struct TDirOutput {
  std::ostream& out;
  bool json;
  bool quiet;
  TNaturalJSONWriter writer;
  bool written = false;  // any text block so far

  // A text block; a DIR's first comes after an empty line when an earlier DIR wrote one.
  void Block(const std::string& text, bool& firstOfDirectory) {
    if (!firstOfDirectory || written) out << "\n";
    out << text;
    firstOfDirectory = false;
    written = true;
  }
};

// One DIR of glyphmill dir, asked in shares of its files (the tool's own walk of the tree) and
// written share by share: its blocks and last line (unless quiet), or its member of the JSON
// document; the exit status it asks for.
int DescribeDirectory(const std::string& name, const TArguments& parsed, TDirOutput& output,
                      std::ostream& err) {
  const bool json = output.json;
  const bool all = parsed.Has("--all");
  const std::string key = QNJSONPathText(name);
  bool opened = false;  // the DIR's JSON object has begun
  const auto fail = [&](const std::string& problem, const void* error) {
    FileError(err, "glyphmill dir", name, problem);
    if (json)
      output.writer.Member(key, error ? QNNaturalJSONOfValue(error) : QNNaturalJSONError(problem));
    return kQNExitFailure;
  };
  if (const std::string problem = LocalProblem(name, EFileUse::kDirectory); !problem.empty())
    return fail(problem, nullptr);
  const std::string real = RealPath(name);
  auto url = QNCreateFileURL(real, true);
  if (!FitsRequest(url.get())) return fail(TooLongProblem(url.get()), nullptr);
  TAsker asker("glyphmill dir", parsed);
  std::optional<TProgress> progress(std::in_place, "glyphmill dir");
  progress->Set("looking through " + name);
  TFileTree tree = QNWalkFileTree(real);
  std::vector<std::string>& files = tree.files;
  std::sort(files.begin(), files.end());
  // Whatever is written while the progress line may show pauses it.
  const auto say = [&](const std::function<void()>& write) {
    progress->Pause([&] {
      write();
      output.out.flush();
      err.flush();
    });
  };

  int status = kQNExitSuccess;
  say([&] {
    for (const std::string& directory : tree.notSearched) {
      FileError(err, "glyphmill dir", directory,
                "not searched: deeper than the " + std::to_string(kQNWorkerDirectoryDepth) +
                    " levels the worker descends");
      status = kQNExitFailure;
    }
    if (tree.tooManyFiles) {
      FileError(err, "glyphmill dir", name,
                "searched as far as the first " + std::to_string(kQNWorkerDirectoryFiles) +
                    " files");
      status = kQNExitFailure;
    }
  });

  size_t fonts = 0;
  size_t noFonts = 0;
  size_t done = 0;
  bool firstBlock = true;
  const std::vector<TTreeShare> shares =
      QNShareFileTree(real, files, kDirShareFiles, CanAskDirectory);
  // A run of a folder's own files is asked while the run before it is: the worker answers the
  // two at once (a directory's question is the library's, one at a time in a process).
  std::future<PVRef<const void>> ahead;
  size_t aheadShare = shares.size();
  const auto askRun = [&](size_t index) {
    const TTreeShare& run = shares[index];
    std::vector<PVRef<const PVURL>> urls;
    for (size_t i = run.begin; i < run.end; ++i) urls.push_back(QNCreateFileURL(files[i], false));
    std::vector<const void*> elements;
    for (const auto& file : urls) {
      if (file) elements.push_back(file.get());
    }
    PVRef<const PVArray> array = PVAdopt(PVArrayCreate(
        elements.data(), static_cast<PVIndex>(elements.size()), &kPVTypeArrayCallBacks));
    return [folder = run.directory, array = std::move(array)] {
      return PVRef<const void>::Adopt(QNCopyFolderFilesInfo(folder, array.get()));
    };
  };
  for (size_t index = 0; index < shares.size(); ++index) {
    const TTreeShare& share = shares[index];
    progress->Set(std::to_string(done) + " of " + std::to_string(files.size()) + " files");
    const auto inShare = [&](const std::string& path) {
      return std::binary_search(files.begin() + static_cast<std::ptrdiff_t>(share.begin),
                                files.begin() + static_cast<std::ptrdiff_t>(share.end), path);
    };
    PVRef<const void> answer;
    if (share.wholeDirectory) {
      PVRef<const PVURL> shareURL = QNCreateFileURL(share.directory, true);
      const PVURL* directory = shareURL.get();
      answer = asker.Ask(EService::kSecondary,
                         [directory] { return GetGlyphmillVT()->CopyDirectoryInfo(directory); });
    } else {
      std::future<PVRef<const void>> mine;
      if (aheadShare == index) mine = std::move(ahead);
      if (index + 1 < shares.size() && !shares[index + 1].wholeDirectory) {
        aheadShare = index + 1;
        ahead = std::async(std::launch::async, askRun(index + 1));
      }
      // The answer asked ahead is taken once: asked again (a worker started meanwhile), the run
      // is asked here.
      answer = asker.Ask(EService::kPrimary, [&]() -> const void* {
        if (mine.valid()) return mine.get().release();
        return askRun(index)().release();
      });
    }
    // A question of DIR itself, or the first when no worker answers it, stands for the DIR: its
    // failure is the DIR's, as one question's was.
    const bool first = &share == &shares.front();
    if (!answer || PVGetTypeID(answer.get()) != PVDictionaryGetTypeID()) {
      const std::string problem = answer ? QNErrorValueMessage(answer.get()) : asker.Error();
      if (first && (!answer || (share.wholeDirectory && share.directory == real))) {
        say([&] { fail(problem, answer.get()); });
        return kQNExitFailure;
      }
      const std::string& where = share.wholeDirectory ? share.directory : name;
      say([&] { FileError(err, "glyphmill dir", where, problem); });
      status = kQNExitFailure;
      if (!answer && asker.NoWorker()) break;
      done += share.end - share.begin;
      continue;
    }

    // The share's files by path: the worker's answers of those the tool's walk found (a
    // directory's answer leaves out what is no font, and holds nothing deeper than DIR's limits).
    std::map<std::string, PVRef<const void>> answers;
    for (const TPair& pair : QNCopyPairs(answer.get())) {
      std::string path = QNURLPath(pair.key);
      if (!share.wholeDirectory && QNIsWorkerErrorCode(pair.value, 1)) continue;
      if (inShare(path)) answers[std::move(path)] = PVRef<const void>::Retain(pair.value);
    }
    answer.reset();
    // Every file the answer leaves out is no font, as far as the worker is concerned; with --all
    // it is asked about on its own, so that what is said of it is the worker's word.
    std::vector<std::string> leftOut;
    for (size_t i = share.begin; i < share.end; ++i) {
      if (!answers.contains(files[i])) leftOut.push_back(files[i]);
    }
    noFonts += leftOut.size();
    if (all && !leftOut.empty()) {
      for (auto& [path, fileAnswer] : AskFilesByPath(leftOut, *progress, asker)) {
        if (!fileAnswer) continue;
        if (!QNIsWorkerErrorCode(fileAnswer.get(), 1)) --noFonts;
        answers[path] = std::move(fileAnswer);
      }
    }
    say([&] {
      for (const auto& [path, fileAnswer] : answers) {
        const bool isFont = QNIsFaceArray(fileAnswer.get());
        fonts += isFont ? 1 : 0;
        if (!isFont && !QNIsWorkerErrorCode(fileAnswer.get(), 1)) status = kQNExitFailure;
        if (json) {
          if (!opened) output.writer.OpenMember(key);
          opened = true;
          output.writer.Member(QNJSONPathText(path), QNNaturalJSONOfValue(fileAnswer.get()));
        } else if (!output.quiet) {
          output.Block(QNDescribeFileAnswer(path, fileAnswer.get()), firstBlock);
        }
      }
    });
    done += share.end - share.begin;
  }
  progress.reset();  // cleared: nothing more waits
  if (json) {
    if (!opened) output.writer.OpenMember(key);
    output.writer.Close();
    return status;
  }
  if (output.quiet) return status;
  std::string last =
      QNShownText(name) + ": " + std::to_string(fonts) + (fonts == 1 ? " font" : " fonts");
  if (noFonts > 0 && !all) {
    last += ", " + std::to_string(noFonts) +
            (noFonts == 1 ? " other file that is no font" : " other files that are no fonts") +
            " (--all names them)";
  }
  output.Block(last + "\n", firstBlock);
  return status;
}

}  // namespace

int QNRunDirCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                    std::ostream& err) {
  TArguments parsed;
  if (const int status =
          QNParseOrReport(arguments, QNWithWorkerOptions({kJSON, kQuiet, {"--all", false}}), "dir",
                          kDirUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "dir", "which directory?");
  const bool quiet = parsed.Has("-q");
  TDirOutput output{out, parsed.Has("--json") && !quiet, quiet, TNaturalJSONWriter(out)};
  if (output.json) output.writer.Open(true);
  int status = kQNExitSuccess;
  for (const std::string& name : parsed.operands) {
    if (DescribeDirectory(name, parsed, output, err) != kQNExitSuccess) status = kQNExitFailure;
  }
  if (output.json) output.writer.Close();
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

// Takes the whole text as one number from 0 to 4294967295 and leaves value alone when it refuses.
// Base 0 accepts the C prefixes, so "0x10" is 16 and "010" is 8.
bool ParseUnsigned32(const std::string& text, unsigned int& value) {
  // strtoull would accept a minus sign and wrap the number around, so signs are refused first.
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would look like one of its own.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  // The check on end refuses trailing characters such as in "12x", and a text without digits,
  // where end stays at the start. The last test is needed because the parsed type is wider than
  // the result.
  if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
  value = static_cast<unsigned int>(parsed);
  return true;
}

// A file whose name has no text form is granted through its folder (tools/folder_question.h).
PVRef<const void> Register(TAsker& asker, const PVURL* file, unsigned int option) {
  if (!QNURLHasTextPath(file)) {
    const std::string folder = FolderOf(QNURLPath(file));
    return asker.Ask(EService::kSecondary, [&folder, file, option] {
      return static_cast<const void*>(QNCopyFolderFileRegistration(folder, file, option));
    });
  }
  return asker.Ask(EService::kSecondary, [file, option] {
    return static_cast<const void*>(GetGlyphmillVT()->CopyORVRegistrationInfo(file, option));
  });
}

// The registration information of file, as CopyRegistrationInfo of one file answers it.
PVRef<const void> FileInfo(TAsker& asker, const PVURL* file) {
  if (QNURLHasTextPath(file)) {
    return asker.Ask(EService::kSecondary,
                     [file] { return GetGlyphmillVT()->CopyRegistrationInfo(file); });
  }
  const std::string folder = FolderOf(QNURLPath(file));
  const void* element = file;
  auto files = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
  const PVArray* asked = files.get();
  PVRef<const void> answers = asker.Ask(
      EService::kPrimary, [&folder, asked] { return QNCopyFolderFilesInfo(folder, asked); });
  const void* answer =
      PVGetTypeID(answers.get()) == PVDictionaryGetTypeID()
          ? PVDictionaryGetValue(static_cast<const PVDictionary*>(answers.get()), file)
          : nullptr;
  return answer ? PVRef<const void>::Retain(answer) : PVRef<const void>();
}

// Why the worker refused to register file with option: the registration reply carries no
// reason the library hands on, so the worker is asked about the file (its answer gives the
// reason a file is no font or cannot be read); a font it describes failed validation, and the
// checks of each bit of option are tried alone to name the one it fails.
std::string RefusalReason(TAsker& asker, const PVURL* file, unsigned int option,
                          PVRef<const void>& error) {
  PVRef<const void> answer = FileInfo(asker, file);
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

int QNRunRegisterCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                         std::ostream& err) {
  TArguments parsed;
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
  TNaturalJSON result = TNaturalJSON::object();
  const auto fail = [&](const std::string& problem, const void* error) {
    FileError(err, "glyphmill register", name, problem);
    if (json) {
      result[QNJSONPathText(name)] =
          error ? QNNaturalJSONOfValue(error) : QNNaturalJSONError(problem);
      out << QNNaturalJSONText(result);
    }
    return kQNExitFailure;
  };
  if (const std::string problem = LocalProblem(name, EFileUse::kWorkerFile); !problem.empty())
    return fail(problem, nullptr);
  auto url = QNCreateFileURL(RealPath(name), false);
  if (!FitsRequest(url.get())) return fail(TooLongProblem(url.get()), nullptr);
  TAsker asker("glyphmill register", parsed);
  PVRef<const void> answer = Register(asker, url.get(), option);
  if (!answer) {
    if (asker.NoWorker()) return fail(asker.Error(), nullptr);
    PVRef<const void> error;
    const std::string reason = RefusalReason(asker, url.get(), option, error);
    return fail(reason, error ? error.get() : nullptr);
  }
  if (json) {
    result[QNJSONPathText(name)] = QNNaturalJSONOfValue(answer.get());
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

int QNRunBookmarkCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                         std::ostream& err) {
  TArguments parsed;
  if (const int status =
          QNParseOrReport(arguments, {}, "bookmark", kBookmarkUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "bookmark", "which files?");
  int status = kQNExitSuccess;
  for (const std::string& name : parsed.operands) {
    std::string problem = LocalProblem(name, EFileUse::kBookmark);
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

int QNRunResolveCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                        std::ostream& err) {
  TArguments parsed;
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
  TAsker asker("glyphmill resolve", parsed);
  std::vector<const void*> values;
  for (const auto& bookmark : bookmarks) values.push_back(bookmark.get());
  auto array = PVAdopt(PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), nullptr));
  const PVArray* all = array.get();
  PVRef<const void> answer =
      asker.Ask(EService::kSecondary, [all] { return GetGlyphmillVT()->CopyResolvedURLs(all); });
  if (!answer) {
    err << "glyphmill resolve: " << asker.Error() << "\n";
    return kQNExitFailure;
  }
  const std::vector<const void*> urls = QNCopyElements(answer.get());

  int status = kQNExitSuccess;
  TNaturalJSON json = TNaturalJSON::object();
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

int QNRunWorkerCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                       std::ostream& err) {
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
  if (std::find(arguments.begin(), arguments.end(), "--foreground") == arguments.end())
    words.push_back("--foreground");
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
