#include "worker/font_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "worker/directory_entries.h"
#include "worker/parsing/file_answer.h"
#include "worker/file_urls.h"
#include "worker/request_stages.h"
#include "worker/resource_shortage.h"
#include "worker/tree_look_up.h"
#include "worker/parsing/worker_errors.h"

namespace {

PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

// What the refused open of a file of this kind means (the open gives EACCES for every kind it
// never hands out, and for the file system's own refusal).
PVIndex KindErrorCode(mode_t mode, int error, bool directory) {
  if (directory) return S_ISDIR(mode) ? kGMErrorPermissionDenied : kGMErrorUnreadable;
  if (S_ISDIR(mode)) return kGMErrorIsADirectory;
  if (!S_ISREG(mode)) return kGMErrorNotARegularFile;
  return error == EACCES || error == EPERM ? kGMErrorPermissionDenied : kGMErrorUnreadable;
}

// What a refused open of path through grants (as a file, or with directory as a directory to
// list) means for its answer: "not granted" only when the grants do not cover it; for a path
// they cover, what the file system said. Nothing of a path the grants do not cover is examined.
PVIndex OpenErrorCode(const TPVSandboxGrantSet& grants, const char* path, int error,
                      bool directory = false) {
  if (error == EISDIR && !directory) return kGMErrorIsADirectory;
  if (error != EACCES && error != EPERM) return kGMErrorUnreadable;
  if (!grants.Covers(path)) return kGMErrorNotGranted;
  struct stat info;
  return stat(path, &info) == 0 ? KindErrorCode(info.st_mode, error, directory)
                                : kGMErrorPermissionDenied;
}

// The same for an entry of a directory opened through the grants, which they cover.
PVIndex EntryErrorCode(int directory, const char* name, int error) {
  if (error == EISDIR) return kGMErrorIsADirectory;
  if (error != EACCES && error != EPERM) return kGMErrorUnreadable;
  struct stat info;
  return fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0
             ? KindErrorCode(info.st_mode, error, false)
             : kGMErrorPermissionDenied;
}

// Opened files handed to the pool as they are found, parsed on the request's own thread: the
// pool's run drives the parsers between one file and the next, so a request fans out over
// every idle parser without a thread of its own, and holds at most kGMMaxFilesInParse
// descriptors. Each answer is filed at the place its file was added for.
class TFileParses {
 public:
  using TForms = std::vector<std::shared_ptr<const TAnswerStreamForm>>;
  // With forms, each answer's stream form is filed beside it (forms grows with answers).
  TFileParses(TParserPool& pool, std::vector<PVRef<const void>>& answers, TForms* forms = nullptr)
      : fRun(pool, forms != nullptr, [&answers, forms](TParsedFile parsed) {
          answers[parsed.at] = std::move(parsed.answer);
          if (forms) (*forms)[parsed.at] = std::move(parsed.form);
        }) {}

  void Add(TFontFile file, size_t at) { fRun.Add(std::move(file), at); }
  // Waits for every answer. Answers are filed on the caller's thread (in Add and Finish), so
  // the answers vector may grow meanwhile.
  void Finish() { fRun.Finish(); }

 private:
  TParseRun fRun;
};

// A file of a request: its absolute URL and its path (empty when the URL has none).
struct TPending {
  PVRef<const PVURL> url;
  std::string path;
};

// The answers of files, in order: each opened through the grants by its path and parsed by the
// pool.
std::vector<PVRef<const void>> AnswerFiles(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                           std::vector<TPending>& files) {
  std::vector<PVRef<const void>> answers(files.size());
  {
    TFileParses parses(pool, answers);
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].path.empty()) {
        answers[i] = Error(kGMErrorUnreadable);
        continue;
      }
      errno = 0;
      pvbase::TUniqueFd fd(QNOpenWaitingForDescriptors(
          [&] { return grants.OpenFileForReading(files[i].path.c_str()); },
          [&] { parses.Finish(); }));
      if (!fd) {
        answers[i] = Error(OpenErrorCode(grants, files[i].path.c_str(), errno));
        continue;
      }
      parses.Add(TFontFile{std::move(fd), PVRef<const PVURL>::Retain(files[i].url.get())}, i);
    }
    parses.Finish();
  }
  for (auto& answer : answers) {
    if (!answer) answer = Error(kGMErrorCrashed);  // the run gives one per file; never trust a gap
  }
  return answers;
}

// Threads that look a tree up in the cache ahead of its walk, the calling one included: most
// of a warm scan is a stat and a look-up per file, which run in parallel; six keep ahead of the
// walk even where the client and the keeper of regions share the cores.
constexpr unsigned kLookUpThreads = 6;

using TEntries = std::vector<TDirectoryEntry>;

PVRef<PVDictionary> MakeDictionary(size_t capacity) {
  return PVAdopt(PVDictionaryCreateMutable(static_cast<PVIndex>(capacity),
                                           &kPVTypeDictionaryKeyCallBacks,
                                           &kPVTypeDictionaryValueCallBacks));
}

// A directory answer in the making: the tree is walked from descriptors the grant set opened,
// each regular file opened beneath its directory's descriptor (no path resolved again), and the
// opened files handed to the pool as they are found, so that a large tree fans out over the
// parsers while at most kGMMaxFilesInParse files and one descriptor per level are open.
class TDirectoryScan {
 public:
  // With spliced, Finish gives a stand-in that spliced writes as the answer (font_answers.h).
  TDirectoryScan(TParserPool& pool, const TPVSandboxGrantSet& grants, TSplicedAnswers* spliced)
      : fPool(pool),
        fGrants(grants),
        fSpliced(spliced),
        fParses(pool, fAnswers, spliced ? &fForms : nullptr) {}

  // The answer of the tree beneath the directory open at fd (taken), whose path is path.
  void Scan(int fd, const std::string& path) {
    TAnswerCache* cache = fPool.GetCache();
    std::unique_ptr<TLookedUpDirectory> listed;
    // Ahead of the walk only when there is something to find: with an empty cache the walk
    // would do every stat again.
    if (cache && cache->MayAnswer()) {
      listed = QNLookUpTree(
          fGrants, fd, path, 0,
          [this, cache](const TFileIdentity* identities, const PVRef<const PVURL>* urls,
                        size_t count, PVRef<const void>* answers,
                        std::shared_ptr<const TAnswerStreamForm>* forms) {
            TakeCached(*cache, identities, urls, count, answers, forms);
          },
          kLookUpThreads, fSpliced != nullptr);
      QNMarkRequestStage("look-up");
    }
    Walk(fd, path, 0, listed.get());
    QNMarkRequestStage("walk");
  }

 private:
  // Walks the directory open at fd (taken). With listed (the look-up ahead of the walk found it
  // so), what listed holds is taken as it is and only the rest is done here.
  void Walk(int fd, const std::string& path, int depth, TLookedUpDirectory* listed) {
    const pvbase::TUniqueFd directory(fd);
    TEntries own;
    if (!listed) {
      int error = 0;
      own = QNReadSortedDirectoryEntries(directory.Get(), &error);
      QNThrowIfShortage(error);
    }
    TEntries& entries = listed ? listed->entries : own;
    TAnswerCache* cache = fPool.GetCache();
    for (size_t e = 0; e < entries.size(); ++e) {
      TDirectoryEntry& listedEntry = entries[e];
      const std::string& name = listedEntry.name;
      if (QNDirectoryWalkIsFull(fFound)) break;
      TLookedUpDirectory* listedChild = nullptr;
      if (listed) {
        TLookedUpEntry& found = listed->found[e];
        if (found.kind == TLookedUpEntry::TKind::kSkip) continue;
        if (found.kind == TLookedUpEntry::TKind::kAnswered) {
          TakeFound(found);
          continue;
        }
        if (found.kind == TLookedUpEntry::TKind::kDirectory) {
          listedChild = listed->children[e].get();
          if (!listedChild->needsWalk) {
            TakeListed(*listedChild);
            continue;
          }
          listedEntry.type = DT_DIR;  // as it was listed
        }
      }
      // A regular file's status serves the cache: its identity finds a cached answer.
      const TDirectoryEntryClass classified =
          QNClassifyDirectoryEntry(directory.Get(), listedEntry, depth, cache != nullptr);
      const TDirectoryEntryKind kind = classified.kind;
      if (kind == TDirectoryEntryKind::kUnstated) {
        QNThrowIfShortage(classified.error);
        continue;  // gone since it was listed
      }
      const std::string child = QNEntryPath(path, name);
      if (kind == TDirectoryEntryKind::kDirectory) {
        // A subdirectory that cannot be opened for another reason than a shortage (its mode
        // refuses it, it went away) is none of the answer.
        const int childFd = QNOpenWaitingForDescriptors(
            [&] { return fGrants.OpenEntry(directory.Get(), path, name.c_str(), true); },
            [this] { fParses.Finish(); });
        if (childFd >= 0) Walk(childFd, child, depth + 1, listedChild);
      } else if (kind == TDirectoryEntryKind::kFile || kind == TDirectoryEntryKind::kLink) {
        PVRef<const PVURL> url = QNCreateFileURL(child);
        if (!url) continue;
        ++fFound;
        // A regular file of a directory opened through the grants, named by one component: its
        // identity is that of the file an open would give, so a cached answer needs no open.
        if (classified.stated && kind == TDirectoryEntryKind::kFile && cache) {
          std::shared_ptr<const TAnswerStreamForm> form;
          if (PVRef<const void> cached = TakeCached(*cache, classified.info, url, &form)) {
            const size_t at = Found(std::move(url), std::move(cached));
            if (fSpliced) fForms[at] = std::move(form);
            continue;
          }
        }
        errno = 0;
        // A link is followed by its path, through the grants: one out of the tree is refused.
        const bool link = kind == TDirectoryEntryKind::kLink;
        pvbase::TUniqueFd file(QNOpenWaitingForDescriptors(
            [&] {
              return link ? fGrants.OpenFileForReading(child.c_str())
                          : fGrants.OpenEntry(directory.Get(), path, name.c_str(), false);
            },
            [this] { fParses.Finish(); }));
        if (!file) {
          // A link to a directory (not descended) or to nothing is no file of the tree.
          if (link && (errno == EISDIR || errno == ENOENT)) {
            --fFound;
            continue;
          }
          const int error = errno;
          Found(std::move(url),
                Error(link ? OpenErrorCode(fGrants, child.c_str(), error)
                           : EntryErrorCode(directory.Get(), name.c_str(), error)));
          continue;
        }
        TFontFile font{std::move(file), PVRef<const PVURL>::Retain(url.get())};
        const size_t at = Found(std::move(url), PVRef<const void>());
        fParses.Add(std::move(font), at);
      }
    }
  }

  // The cached answer of the regular file with status info and URL url, or null. With fSpliced
  // the answer as cached and its form, which the reply writes naming url: no face is copied
  // for a second URL of a file.
  PVRef<const void> TakeCached(TAnswerCache& cache, const struct stat& info,
                               const PVRef<const PVURL>& url,
                               std::shared_ptr<const TAnswerStreamForm>* form) const {
    const TFileIdentity identity = TFileIdentity::Of(info);
    PVRef<const void> cached;
    TakeCached(cache, &identity, &url, 1, &cached, form);
    return cached;
  }

  // TakeCached for count files at once (TCachedAnswerLookUp), the cache's lock held once.
  // Without urls (only with fSpliced), the answers as cached.
  void TakeCached(TAnswerCache& cache, const TFileIdentity* identities,
                  const PVRef<const PVURL>* urls, size_t count, PVRef<const void>* answers,
                  std::shared_ptr<const TAnswerStreamForm>* forms) const {
    if (!fSpliced) {
      for (size_t i = 0; i < count; ++i)
        answers[i] = cache.CopyAnswer(identities[i], urls[i].get());
      return;
    }
    cache.CopyCachedAnswers(identities, count, answers, forms);
    if (!urls) return;
    for (size_t i = 0; i < count; ++i) {
      if (answers[i] && !forms[i])
        answers[i] = QNCopyAnswerForFile(answers[i].get(), urls[i].get());
    }
  }

  // A file the look-up found answered.
  void TakeFound(TLookedUpEntry& found) {
    ++fFound;
    const size_t at = Found(std::move(found.url), std::move(found.answer));
    if (!fSpliced) return;
    fForms[at] = std::move(found.form);
    fURLElements[at] = std::move(found.urlElement);
  }

  // The files beneath a directory the look-up found whole, as the walk would find them.
  void TakeListed(TLookedUpDirectory& listed) {
    for (size_t e = 0; e < listed.entries.size(); ++e) {
      if (QNDirectoryWalkIsFull(fFound)) return;
      TLookedUpEntry& found = listed.found[e];
      if (found.kind == TLookedUpEntry::TKind::kAnswered) TakeFound(found);
      if (found.kind == TLookedUpEntry::TKind::kDirectory) TakeListed(*listed.children[e]);
    }
  }

 public:
  // The answer: every file found but those that are no font. With fSpliced, a stand-in for it
  // that fSpliced writes.
  PVRef<const void> Finish() {
    fParses.Finish();
    QNMarkRequestStage("parse");
    for (PVRef<const void>& answer : fAnswers) {
      if (!answer) answer = Error(kGMErrorCrashed);
    }
    if (fSpliced) return FinishSpliced();
    PVRef<PVDictionary> result = MakeDictionary(fURLs.size());
    for (size_t i = 0; i < fURLs.size(); ++i) {
      if (QNIsWorkerError(fAnswers[i].get(), kGMErrorNotAFont)) continue;
      PVDictionaryAddValue(result.get(), fURLs[i].get(), fAnswers[i].get());
    }
    return PVRef<const void>::Adopt(result.release());
  }

 private:
  // The dictionary Finish makes, written from the scan's lists: its keys in the order found,
  // each once (a walk meets every path once, and distinct paths have distinct file URLs), each
  // answer from its stream form naming the key, or flattened as it is. A key is a URL object or,
  // for an answer with a form, its URL's stream element.
  class TDirectoryPiece : public TSplicedPiece {
   public:
    void Write(TSplicedStream& stream) const override {
      stream.FlattenDictionaryHeader(static_cast<PVIndex>(fURLs.size()));
      for (size_t i = 0; i < fURLs.size(); ++i) {
        if (!fURLs[i]) {
          const std::string& element = fURLElements[i];
          stream.AppendHeld(reinterpret_cast<const uint8_t*>(element.data()), element.size());
          fForms[i]->Write(stream, element);
          continue;
        }
        stream.Flatten(fURLs[i].get());
        if (fForms[i]) {
          fForms[i]->Write(stream, fURLs[i].get());
        } else {
          stream.Flatten(fAnswers[i].get());
        }
      }
    }
    size_t GetEstimatedBytes() const override { return fBytes; }

    std::vector<PVRef<const PVURL>> fURLs;  // null where fURLElements names the file
    std::vector<std::string> fURLElements;
    std::vector<PVRef<const void>> fAnswers;
    std::vector<std::shared_ptr<const TAnswerStreamForm>> fForms;
    size_t fBytes = 0;
  };

  PVRef<const void> FinishSpliced() {
    auto piece = std::make_unique<TDirectoryPiece>();
    for (size_t i = 0; i < fURLs.size(); ++i) {
      if (QNIsWorkerError(fAnswers[i].get(), kGMErrorNotAFont)) continue;
      const size_t urlBytes =
          fURLs[i] ? static_cast<size_t>(TPVFlattenContext::EstimatePVURLSize(fURLs[i].get()))
                   : fURLElements[i].size();
      piece->fBytes +=
          fForms[i]
              ? fForms[i]->GetByteCount() + (fForms[i]->GetFaceCount() + 1) * urlBytes
              : static_cast<size_t>(TPVFlattenContext::EstimateSize(fAnswers[i].get())) + urlBytes;
      piece->fURLs.push_back(std::move(fURLs[i]));
      piece->fURLElements.push_back(std::move(fURLElements[i]));
      piece->fAnswers.push_back(std::move(fAnswers[i]));
      piece->fForms.push_back(std::move(fForms[i]));
    }
    // A dictionary of its own, empty, that nothing else holds: the stand-in.
    PVRef<const void> standIn = PVRef<const void>::Adopt(MakeDictionary(0).release());
    fSpliced->Add(standIn.get(), std::move(piece));
    return standIn;
  }

  size_t Found(PVRef<const PVURL> url, PVRef<const void> answer) {
    fURLs.push_back(std::move(url));
    fAnswers.push_back(std::move(answer));
    if (fSpliced) {
      fForms.emplace_back();
      fURLElements.emplace_back();
    }
    return fURLs.size() - 1;
  }

  TParserPool& fPool;
  const TPVSandboxGrantSet& fGrants;
  TSplicedAnswers* fSpliced;
  size_t fFound = 0;
  std::vector<PVRef<const PVURL>> fURLs;
  std::vector<PVRef<const void>> fAnswers;  // by fURLs' index; null while its parse runs
  std::vector<std::shared_ptr<const TAnswerStreamForm>> fForms;  // by fURLs' index, with fSpliced
  std::vector<std::string> fURLElements;  // by fURLs' index, with fSpliced: where fURLs' is null
  TFileParses fParses;  // last: its destructor ends its parses before fAnswers and fForms go
};

}  // namespace

PVRef<const void> QNCopyFontAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                   const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(url ? PVURLCopyAbsoluteURL(url) : nullptr);
  if (!absolute) return Error(kGMErrorUnreadable);
  std::vector<TPending> files;
  files.push_back(
      TPending{PVRef<const PVURL>::Retain(absolute.get()), QNCopyFilePathOfURL(absolute.get())});
  std::vector<PVRef<const void>> answers = AnswerFiles(pool, grants, files);
  return std::move(answers[0]);
}

PVRef<const PVDictionary> QNCopyFontsAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                            const void* urls) {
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
    std::string path = QNCopyFilePathOfURL(absolute.get());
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
  for (size_t i = 0; i < distinct.size(); ++i)
    PVDictionaryAddValue(result.get(), distinct[i].url.get(), answers[i].get());
  return PVRef<const PVDictionary>::Adopt(result.release());
}

PVRef<const void> QNCopyDirectoryAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                        const PVURL* directory, TSplicedAnswers* spliced) {
  PVRef<const PVURL> absolute = PVAdopt(directory ? PVURLCopyAbsoluteURL(directory) : nullptr);
  const std::string path = absolute ? QNCopyFilePathOfURL(absolute.get()) : std::string();
  if (path.empty()) return Error(kGMErrorUnreadable);
  errno = 0;
  const int fd =
      QNOpenWaitingForDescriptors([&] { return grants.OpenDirectoryForListing(path.c_str()); });
  if (fd < 0) return Error(OpenErrorCode(grants, path.c_str(), errno, true));
  TDirectoryScan scan(pool, grants, spliced);
  scan.Scan(fd, path);
  return scan.Finish();
}
