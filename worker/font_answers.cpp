#include "worker/font_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "worker/directory_entries.h"
#include "worker/file_answer.h"
#include "worker/file_urls.h"
#include "worker/worker_errors.h"

namespace {

PVRef<const void> Error(PVIndex code) { return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code))); }

// What a refused open means for the file's answer.
PVIndex OpenErrorCode(int error) { return error == EACCES || error == EPERM ? kGMErrorNotGranted : kGMErrorUnreadable; }

// Opened files handed to the pool a batch at a time, each batch on a thread of its own with up
// to kGMBatchesInFlight at once: a request fans out over every parser, the slowest file of one
// batch does not hold back the parsers free for the next, and no more than a few batches of
// descriptors are open. Each answer is filed at the place its file was added for.
class TParseBatches {
 public:
  // With forms, each answer's stream form is filed beside it (forms grows with answers).
  TParseBatches(TParserPool& pool, std::vector<PVRef<const void>>& answers,
                std::vector<std::shared_ptr<const TAnswerStreamForm>>* forms = nullptr)
      : fPool(pool), fAnswers(answers), fForms(forms) {}
  ~TParseBatches() { Finish(); }
  TParseBatches(const TParseBatches&) = delete;
  TParseBatches& operator=(const TParseBatches&) = delete;

  void Add(TFontFile file, size_t at) {
    fPending.push_back(std::move(file));
    fPendingAt.push_back(at);
    if (fPending.size() >= kGMFilesPerBatch) Flush();
  }

  // Waits for every batch. Answers are filed on the caller's thread (in Add and Finish), so the
  // answers vector may grow meanwhile.
  void Finish() {
    Flush();
    while (!fInFlight.empty()) Collect();
  }

 private:
  using TForms = std::vector<std::shared_ptr<const TAnswerStreamForm>>;
  struct TBatch {
    std::vector<size_t> at;
    std::future<std::pair<std::vector<PVRef<const void>>, TForms>> answers;
    bool done = false;  // under fDoneLock: the parse returned
  };

  void Flush() {
    if (fPending.empty()) return;
    if (fInFlight.size() >= kGMBatchesInFlight) CollectAny();
    auto batch = std::make_unique<TBatch>();
    batch->at = std::move(fPendingAt);
    const bool keep = fForms != nullptr;
    batch->answers = std::async(std::launch::async, [this, &pool = fPool, files = std::move(fPending), keep,
                                                     done = &batch->done]() mutable {
      // Done however the parse ends, an exception included, so that CollectAny never waits on
      // a batch that has ended (its future then gives the exception, as before).
      struct TDone {
        TParseBatches* batches;
        bool* done;
        ~TDone() {
          {
            std::lock_guard<std::mutex> hold(batches->fDoneLock);
            *done = true;
          }
          batches->fDoneChanged.notify_one();
        }
      } signal{this, done};
      TForms forms;
      std::vector<PVRef<const void>> answers = pool.ParseFiles(std::move(files), keep ? &forms : nullptr);
      return std::make_pair(std::move(answers), std::move(forms));
    });
    fInFlight.push_back(std::move(batch));
    fPending.clear();
    fPendingAt.clear();
  }

  // Waits until a batch has finished, whichever it is, and files the answers of every batch
  // finished by then: a batch held up by one slow file does not keep the parsers free of work.
  void CollectAny() {
    {
      std::unique_lock<std::mutex> hold(fDoneLock);
      fDoneChanged.wait(hold, [this] {
        return std::any_of(fInFlight.begin(), fInFlight.end(), [](const auto& batch) { return batch->done; });
      });
    }
    for (size_t i = fInFlight.size(); i-- > 0;) {
      bool done;
      {
        std::lock_guard<std::mutex> hold(fDoneLock);
        done = fInFlight[i]->done;
      }
      if (!done) continue;
      std::unique_ptr<TBatch> batch = std::move(fInFlight[i]);
      fInFlight.erase(fInFlight.begin() + static_cast<std::ptrdiff_t>(i));
      File(*batch);
    }
  }

  // Waits for the oldest batch and files its answers.
  void Collect() {
    std::unique_ptr<TBatch> batch = std::move(fInFlight.front());
    fInFlight.erase(fInFlight.begin());
    File(*batch);
  }

  void File(TBatch& batch) {
    auto [parsed, forms] = batch.answers.get();
    for (size_t k = 0; k < batch.at.size() && k < parsed.size(); ++k) {
      fAnswers[batch.at[k]] = std::move(parsed[k]);
      if (fForms && k < forms.size()) (*fForms)[batch.at[k]] = std::move(forms[k]);
    }
  }

  TParserPool& fPool;
  std::vector<PVRef<const void>>& fAnswers;
  TForms* fForms;
  std::vector<TFontFile> fPending;
  std::vector<size_t> fPendingAt;
  // Before the batches, so that a batch whose thread still runs (its future's destruction
  // waits for it) finds them.
  std::mutex fDoneLock;
  std::condition_variable fDoneChanged;
  std::vector<std::unique_ptr<TBatch>> fInFlight;
};

// Whether the link name of the directory open at fd leads to nothing: no file of the tree, as
// its open through the grants would find, told by one stat instead of resolving its path.
bool LeadsNowhere(int fd, const char* name) {
  struct stat target;
  return fstatat(fd, name, &target, 0) != 0 && errno == ENOENT;
}

// A file of a request: its absolute URL and its path (empty when the URL has none).
struct TPending {
  PVRef<const PVURL> url;
  std::string path;
};

// The answers of files, in order: each opened through the grants by its path and parsed by the pool.
std::vector<PVRef<const void>> AnswerFiles(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                           std::vector<TPending>& files) {
  std::vector<PVRef<const void>> answers(files.size());
  {
    TParseBatches batches(pool, answers);
    for (size_t i = 0; i < files.size(); ++i) {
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
      batches.Add(TFontFile{std::move(fd), PVRef<const PVURL>::Retain(files[i].url.get())}, i);
    }
  }
  for (auto& answer : answers) {
    if (!answer) answer = Error(kGMErrorCrashed);  // ParseFiles gives one per file; never trust a gap
  }
  return answers;
}

// Threads that look the subdirectories of a scanned directory up in the cache at once, the
// calling one included: most of a warm scan is a stat and a look-up per file, which run in
// parallel.
constexpr unsigned kLookUpThreads = 4;
// From this many entries on, a directory's regular files are looked up in the cache on those
// threads before the walk goes through them: below it the threads cost more than they save.
constexpr size_t kLookUpEntriesInParallel = 256;

using TEntries = std::vector<TGMDirectoryEntry>;

PVRef<PVDictionary> MakeDictionary(size_t capacity) {
  return PVAdopt(PVDictionaryCreateMutable(static_cast<PVIndex>(capacity), &kPVTypeDictionaryKeyCallBacks,
                                           &kPVTypeDictionaryValueCallBacks));
}

// A directory answer in the making: the tree is walked from descriptors the grant set opened,
// each regular file opened beneath its directory's descriptor (no path resolved again), and the
// opened files handed to the pool a batch at a time, so that a large tree fans out over the
// parsers while at most a batch of files and one descriptor per level are open.
class TDirectoryScan {
 public:
  // With spliced, Finish gives a stand-in that spliced writes as the answer (font_answers.h).
  TDirectoryScan(TParserPool& pool, const TPVSandboxGrantSet& grants, TSplicedAnswers* spliced)
      : fPool(pool), fGrants(grants), fSpliced(spliced), fBatches(pool, fAnswers, spliced ? &fForms : nullptr) {}

  void Walk(int fd, const std::string& path, int depth) {
    const pvbase::TUniqueFd directory(fd);
    TEntries entries = QNReadSortedDirectoryEntries(directory.Get());
    TAnswerCache* cache = fPool.GetCache();
    std::vector<TCachedTree> prefetched;
    if (depth == 0 && cache) prefetched = LookUpSubdirectories(*cache, directory.Get(), path, entries);
    std::vector<TLookedUpFile> lookedUp;
    if (cache) lookedUp = LookUpFiles(*cache, directory.Get(), path, entries);
    for (size_t e = 0; e < entries.size(); ++e) {
      auto& [name, type] = entries[e];
      if (fFound >= kGMMaxDirectoryFiles) break;
      // A regular file stated and looked up on another thread: as below, without the calls. One
      // the cache did not answer (or that changed since the listing) goes the way below.
      if (e < lookedUp.size() && lookedUp[e].tried) {
        TLookedUpFile& file = lookedUp[e];
        if (!file.stated) continue;
        if (file.answer) {
          ++fFound;
          const size_t at = Found(std::move(file.url), std::move(file.answer));
          if (fSpliced) fForms[at] = std::move(file.form);
          continue;
        }
      }
      // A subdirectory whose every file the cache answered, looked up on another thread: its
      // files as the walk below would have found them.
      if (e < prefetched.size() && prefetched[e].complete &&
          fFound + prefetched[e].urls.size() <= kGMMaxDirectoryFiles) {
        TCachedTree& tree = prefetched[e];
        for (size_t k = 0; k < tree.urls.size(); ++k) {
          const size_t at = Found(std::move(tree.urls[k]), std::move(tree.answers[k]));
          if (fSpliced) fForms[at] = std::move(tree.forms[k]);
        }
        fFound += tree.urls.size();
        continue;
      }
      struct stat info;
      bool stated = false;
      if (type == DT_UNKNOWN || (type == DT_REG && cache)) {
        if (fstatat(directory.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        stated = true;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      if (type == DT_DIR) {
        if (depth + 1 >= kGMMaxDirectoryDepth) continue;
        const int childFd = fGrants.OpenEntry(directory.Get(), path, name.c_str(), true);
        if (childFd >= 0) Walk(childFd, child, depth + 1);
      } else if (type == DT_REG || type == DT_LNK) {
        if (type == DT_LNK && LeadsNowhere(directory.Get(), name.c_str())) continue;
        PVRef<const PVURL> url = QNCreateFileURL(child);
        if (!url) continue;
        ++fFound;
        // A regular file of a directory opened through the grants, named by one component: its
        // identity is that of the file an open would give, so a cached answer needs no open.
        if (stated && type == DT_REG && cache) {
          std::shared_ptr<const TAnswerStreamForm> form;
          if (PVRef<const void> cached = TakeCached(*cache, info, url.get(), &form)) {
            const size_t at = Found(std::move(url), std::move(cached));
            if (fSpliced) fForms[at] = std::move(form);
            continue;
          }
        }
        errno = 0;
        // A link is followed by its path, through the grants: one out of the tree is refused.
        pvbase::TUniqueFd file(type == DT_LNK ? fGrants.OpenFileForReading(child.c_str())
                                              : fGrants.OpenEntry(directory.Get(), path, name.c_str(), false));
        if (!file) {
          // A link to a directory (not descended) or to nothing is no file of the tree.
          if (type == DT_LNK && (errno == EISDIR || errno == ENOENT)) {
            --fFound;
            continue;
          }
          Found(std::move(url), Error(OpenErrorCode(errno)));
          continue;
        }
        TFontFile font{std::move(file), PVRef<const PVURL>::Retain(url.get())};
        const size_t at = Found(std::move(url), PVRef<const void>());
        fBatches.Add(std::move(font), at);
      }
    }
  }

  // The cached answer of the regular file with status info and URL url, or null. With fSpliced
  // the answer as cached and its form, which the reply writes naming url: no face is copied
  // for a second URL of a file.
  PVRef<const void> TakeCached(TAnswerCache& cache, const struct stat& info, const PVURL* url,
                               std::shared_ptr<const TAnswerStreamForm>* form) const {
    if (!fSpliced) return cache.CopyAnswer(TFileIdentity::Of(info), url);
    PVRef<const void> cached = cache.CopyCachedAnswer(TFileIdentity::Of(info), form);
    if (cached && !*form) cached = QNCopyAnswerForFile(cached.get(), url);
    return cached;
  }

  // The files beneath one subdirectory, as Walk finds them, when the cache answers every one.
  struct TCachedTree {
    std::vector<PVRef<const PVURL>> urls;
    std::vector<PVRef<const void>> answers;
    std::vector<std::shared_ptr<const TAnswerStreamForm>> forms;
    bool complete = false;
  };

  // Walk's rules without opening a file: false at the first file the cache cannot answer (or a
  // link, which Walk opens), and at the bound, where Walk itself has to go. Takes fd.
  bool LookUpTree(TAnswerCache& cache, int fd, const std::string& path, int depth, TCachedTree* tree) const {
    const pvbase::TUniqueFd directory(fd);
    const TEntries entries = QNReadSortedDirectoryEntries(directory.Get());
    bool complete = true;
    for (auto [name, type] : entries) {
      if (tree->urls.size() >= kGMMaxDirectoryFiles) {
        complete = false;
        break;
      }
      struct stat info;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (fstatat(directory.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      if (type == DT_DIR) {
        if (depth + 1 >= kGMMaxDirectoryDepth) continue;
        const int childFd = fGrants.OpenEntry(directory.Get(), path, name.c_str(), true);
        if (childFd >= 0 && !LookUpTree(cache, childFd, child, depth + 1, tree)) {
          complete = false;
          break;
        }
      } else if (type == DT_LNK) {
        complete = false;
        break;
      } else if (type == DT_REG) {
        PVRef<const PVURL> url = QNCreateFileURL(child);
        if (!url) continue;
        std::shared_ptr<const TAnswerStreamForm> form;
        PVRef<const void> cached = TakeCached(cache, info, url.get(), &form);
        if (!cached) {
          complete = false;
          break;
        }
        tree->urls.push_back(std::move(url));
        tree->answers.push_back(std::move(cached));
        tree->forms.push_back(std::move(form));
      }
    }
    return complete;
  }

  // A regular file of a directory as LookUpFiles found it.
  struct TLookedUpFile {
    bool tried = false;   // looked up: the rest holds
    bool stated = false;  // false: the walk skips it, as its own failed fstatat would
    PVRef<const PVURL> url;
    PVRef<const void> answer;  // null: not answered by the cache (or no regular file, or no URL)
    std::shared_ptr<const TAnswerStreamForm> form;
  };

  // For each entry of the directory open at fd that its d_type calls a regular file, a stat
  // and a cache look-up on a few threads, when the directory has kLookUpEntriesInParallel
  // entries or more; by entry index. A file the cache answers is what the walk would find.
  std::vector<TLookedUpFile> LookUpFiles(TAnswerCache& cache, int fd, const std::string& path,
                                         const TEntries& entries) const {
    if (entries.size() < kLookUpEntriesInParallel) return {};
    std::vector<TLookedUpFile> files(entries.size());
    constexpr size_t kChunk = 64;
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t first; (first = next.fetch_add(kChunk)) < entries.size();) {
        for (size_t e = first; e < std::min(entries.size(), first + kChunk); ++e) {
          if (entries[e].type != DT_REG) continue;
          TLookedUpFile& file = files[e];
          file.tried = true;
          struct stat info;
          if (fstatat(fd, entries[e].name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          file.stated = true;
          if (!S_ISREG(info.st_mode)) {
            file.tried = false;  // it changed since the listing: the walk looks at it itself
            continue;
          }
          file.url = QNCreateFileURL(path == "/" ? "/" + entries[e].name : path + "/" + entries[e].name);
          if (!file.url) {
            file.tried = false;
            continue;
          }
          file.answer = TakeCached(cache, info, file.url.get(), &file.form);
          if (!file.answer) file.tried = false;  // the walk stats, opens and parses it
        }
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 0; i + 1 < kLookUpThreads; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the calling one looks up what is left
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return files;
  }

  // For each entry of the directory open at fd that is a subdirectory, what LookUpTree finds
  // beneath it, on a few threads; by entry index (the rest left incomplete). Nothing when there
  // are fewer than two subdirectories.
  std::vector<TCachedTree> LookUpSubdirectories(TAnswerCache& cache, int fd, const std::string& path,
                                                const TEntries& entries) const {
    std::vector<size_t> subdirectories;
    for (size_t e = 0; e < entries.size(); ++e) {
      if (entries[e].type == DT_DIR) subdirectories.push_back(e);
    }
    if (subdirectories.size() < 2) return {};
    std::vector<TCachedTree> trees(entries.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < subdirectories.size();) {
        const std::string& name = entries[subdirectories[i]].name;
        const int childFd = fGrants.OpenEntry(fd, path, name.c_str(), true);
        if (childFd < 0) continue;  // Walk tries it again and finds the same
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        TCachedTree& tree = trees[subdirectories[i]];
        tree.complete = LookUpTree(cache, childFd, child, 1, &tree);
      }
    };
    std::vector<std::thread> helpers;
    const size_t helperCount = std::min<size_t>(kLookUpThreads - 1, subdirectories.size() - 1);
    for (size_t i = 0; i < helperCount; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the calling one looks up what is left
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return trees;
  }

  // The answer: every file found but those that are no font. With fSpliced, a stand-in for it
  // that fSpliced writes.
  PVRef<const void> Finish() {
    fBatches.Finish();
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
  // answer from its stream form naming the key, or flattened as it is.
  class TDirectoryPiece : public TSplicedPiece {
   public:
    void Write(TSplicedStream& stream) const override {
      QNStreamOutDictionaryHeader(stream, static_cast<PVIndex>(fURLs.size()));
      for (size_t i = 0; i < fURLs.size(); ++i) {
        stream.Flatten(fURLs[i].get());
        if (fForms[i]) {
          fForms[i]->Write(stream, fURLs[i].get());
        } else {
          stream.Flatten(fAnswers[i].get());
        }
      }
    }
    size_t GetEstimatedBytes() const override { return fBytes; }

    std::vector<PVRef<const PVURL>> fURLs;
    std::vector<PVRef<const void>> fAnswers;
    std::vector<std::shared_ptr<const TAnswerStreamForm>> fForms;
    size_t fBytes = 0;
  };

  PVRef<const void> FinishSpliced() {
    auto piece = std::make_unique<TDirectoryPiece>();
    for (size_t i = 0; i < fURLs.size(); ++i) {
      if (QNIsWorkerError(fAnswers[i].get(), kGMErrorNotAFont)) continue;
      const size_t urlBytes = static_cast<size_t>(TPVFlattenContext::EstimatePVURLSize(fURLs[i].get()));
      piece->fBytes += fForms[i] ? fForms[i]->GetByteCount() + (fForms[i]->GetFaceCount() + 1) * urlBytes
                                 : static_cast<size_t>(TPVFlattenContext::EstimateSize(fAnswers[i].get())) + urlBytes;
      piece->fURLs.push_back(std::move(fURLs[i]));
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
    if (fSpliced) fForms.emplace_back();
    return fURLs.size() - 1;
  }

  TParserPool& fPool;
  const TPVSandboxGrantSet& fGrants;
  TSplicedAnswers* fSpliced;
  size_t fFound = 0;
  std::vector<PVRef<const PVURL>> fURLs;
  std::vector<PVRef<const void>> fAnswers;  // by fURLs' index; null while its parse runs
  std::vector<std::shared_ptr<const TAnswerStreamForm>> fForms;  // by fURLs' index, with fSpliced
  TParseBatches fBatches;  // last: its destructor waits before fAnswers and fForms go
};

}  // namespace

PVRef<const void> QNCopyFontAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(url ? PVURLCopyAbsoluteURL(url) : nullptr);
  if (!absolute) return Error(kGMErrorUnreadable);
  std::vector<TPending> files;
  files.push_back(TPending{PVRef<const PVURL>::Retain(absolute.get()), QNCopyFilePathOfURL(absolute.get())});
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
  for (size_t i = 0; i < distinct.size(); ++i) PVDictionaryAddValue(result.get(), distinct[i].url.get(), answers[i].get());
  return PVRef<const PVDictionary>::Adopt(result.release());
}

PVRef<const void> QNCopyDirectoryAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* directory,
                                        TSplicedAnswers* spliced) {
  PVRef<const PVURL> absolute = PVAdopt(directory ? PVURLCopyAbsoluteURL(directory) : nullptr);
  const std::string path = absolute ? QNCopyFilePathOfURL(absolute.get()) : std::string();
  if (path.empty()) return Error(kGMErrorUnreadable);
  errno = 0;
  const int fd = grants.OpenDirectoryForListing(path.c_str());
  if (fd < 0) return Error(OpenErrorCode(errno));
  TDirectoryScan scan(pool, grants, spliced);
  scan.Walk(fd, path, 0);
  return scan.Finish();
}
