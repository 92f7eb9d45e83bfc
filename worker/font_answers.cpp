#include "worker/font_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "worker/worker_errors.h"

namespace {

PVRef<const void> Error(PVIndex code) { return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code))); }

// What a refused open means for the file's answer.
PVIndex OpenErrorCode(int error) { return error == EACCES || error == EPERM ? kGMErrorNotGranted : kGMErrorUnreadable; }

// The POSIX path of an absolute file URL, or empty.
std::string FilePath(const PVURL* url) {
  if (!url || !PVURLIsFileURL(url)) return {};
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
  if (!path) return {};
  const PVIndex size = PVStringGetMaximumSizeOfFileSystemRepresentation(path.get());
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!PVStringGetFileSystemRepresentation(path.get(), bytes.data(), size)) return {};
  bytes.resize(std::char_traits<char>::length(bytes.c_str()));
  if (bytes.empty() || bytes[0] != '/') return {};
  return bytes;
}

PVRef<const PVURL> URLForPath(const std::string& path) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(path.c_str()));
  if (!string) return {};
  return PVAdopt(PVURLCreateWithFileSystemPath(string.get(), false));
}

// A file to answer: its URL and either its opened descriptor or the error that refused it.
struct TPending {
  PVRef<const PVURL> url;
  std::string path;
};

// The answers of files, in order: each opened through grants (a batch at a time, so that a
// large directory never holds more than a batch of descriptors) and parsed by the pool.
std::vector<PVRef<const void>> AnswerFiles(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                           std::vector<TPending>& files) {
  std::vector<PVRef<const void>> answers(files.size());
  for (size_t start = 0; start < files.size(); start += kGMFilesPerBatch) {
    const size_t end = std::min(files.size(), start + kGMFilesPerBatch);
    std::vector<TFontFile> batch;
    std::vector<size_t> where;
    for (size_t i = start; i < end; ++i) {
      if (files[i].path.empty()) {
        answers[i] = Error(kGMErrorUnreadable);
        continue;
      }
      errno = 0;
      pvbase::TUniqueFd fd(grants.OpenFileForReading(files[i].path.c_str()));
      if (!fd) {
        answers[i] = Error(OpenErrorCode(errno));
        continue;
      }
      batch.push_back(TFontFile{std::move(fd), PVRef<const PVURL>::Retain(files[i].url.get())});
      where.push_back(i);
    }
    if (batch.empty()) continue;
    std::vector<PVRef<const void>> parsed = pool.ParseFiles(std::move(batch));
    for (size_t k = 0; k < where.size() && k < parsed.size(); ++k) answers[where[k]] = std::move(parsed[k]);
  }
  for (auto& answer : answers) {
    if (!answer) answer = Error(kGMErrorCrashed);  // ParseFiles gives one per file; never trust a gap
  }
  return answers;
}

PVRef<PVDictionary> MakeDictionary(size_t capacity) {
  return PVAdopt(PVDictionaryCreateMutable(static_cast<PVIndex>(capacity), &kPVTypeDictionaryKeyCallBacks,
                                           &kPVTypeDictionaryValueCallBacks));
}

// The regular files (and links) beneath the directory open at fd, whose path is path, sorted
// within each directory, into files. Subdirectories are opened through grants by their paths.
void ListTree(const TPVSandboxGrantSet& grants, int fd, const std::string& path, int depth,
              std::vector<TPending>& files) {
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> subdirectories;
  for (const std::string& name : names) {
    if (files.size() >= kGMMaxDirectoryFiles) break;
    struct stat info;
    if (fstatat(dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    if (S_ISDIR(info.st_mode)) {
      subdirectories.push_back(child);
    } else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
      PVRef<const PVURL> url = URLForPath(child);
      if (url) files.push_back(TPending{std::move(url), child});
    }
  }
  closedir(directory);
  if (depth + 1 >= kGMMaxDirectoryDepth) return;
  for (const std::string& child : subdirectories) {
    if (files.size() >= kGMMaxDirectoryFiles) break;
    const int childFd = grants.OpenDirectoryForListing(child.c_str());
    if (childFd >= 0) ListTree(grants, childFd, child, depth + 1, files);
  }
}

}  // namespace

PVRef<const void> QNCopyFontAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(url ? PVURLCopyAbsoluteURL(url) : nullptr);
  if (!absolute) return Error(kGMErrorUnreadable);
  std::vector<TPending> files;
  files.push_back(TPending{PVRef<const PVURL>::Retain(absolute.get()), FilePath(absolute.get())});
  std::vector<PVRef<const void>> answers = AnswerFiles(pool, grants, files);
  return std::move(answers[0]);
}

PVRef<const PVDictionary> QNCopyFontsAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants, const void* urls) {
  if (!urls || PVGetTypeID(urls) != PVArrayGetTypeID()) return {};
  const auto* array = static_cast<const PVArray*>(urls);
  const PVIndex count = PVArrayGetCount(array);
  std::vector<TPending> files;
  files.reserve(static_cast<size_t>(count));
  for (PVIndex i = 0; i < count; ++i) {
    const void* value = PVArrayGetValueAtIndex(array, i);
    if (!value || PVGetTypeID(value) != PVURLGetTypeID()) return {};
    PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(static_cast<const PVURL*>(value)));
    if (!absolute) return {};
    std::string path = FilePath(absolute.get());
    files.push_back(TPending{std::move(absolute), std::move(path)});
  }
  // A URL named twice is answered once.
  std::vector<TPending> distinct;
  {
    PVRef<PVDictionary> seen = MakeDictionary(files.size());
    for (TPending& file : files) {
      if (PVDictionaryContainsKey(seen.get(), file.url.get())) continue;
      PVDictionaryAddValue(seen.get(), file.url.get(), PVBooleanGetTrue());
      distinct.push_back(std::move(file));
    }
  }
  std::vector<PVRef<const void>> answers = AnswerFiles(pool, grants, distinct);
  PVRef<PVDictionary> result = MakeDictionary(distinct.size());
  for (size_t i = 0; i < distinct.size(); ++i) PVDictionaryAddValue(result.get(), distinct[i].url.get(), answers[i].get());
  return PVRef<const PVDictionary>::Adopt(result.release());
}

PVRef<const void> QNCopyDirectoryAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* directory) {
  PVRef<const PVURL> absolute = PVAdopt(directory ? PVURLCopyAbsoluteURL(directory) : nullptr);
  const std::string path = absolute ? FilePath(absolute.get()) : std::string();
  if (path.empty()) return Error(kGMErrorUnreadable);
  errno = 0;
  const int fd = grants.OpenDirectoryForListing(path.c_str());
  if (fd < 0) return Error(OpenErrorCode(errno));
  std::vector<TPending> files;
  ListTree(grants, fd, path, 0, files);
  std::vector<PVRef<const void>> answers = AnswerFiles(pool, grants, files);
  PVRef<PVDictionary> result = MakeDictionary(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (QNIsWorkerError(answers[i].get(), kGMErrorNotAFont)) continue;
    PVDictionaryAddValue(result.get(), files[i].url.get(), answers[i].get());
  }
  return PVRef<const void>::Adopt(result.release());
}
