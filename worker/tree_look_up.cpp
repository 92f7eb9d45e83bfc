#include "worker/tree_look_up.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/helper_threads.h"
#include "platform/base/unique_fd.h"
#include "worker/directory_listings.h"
#include "worker/file_urls.h"
#include "worker/parsing/worker_limits.h"
#include "worker/resource_shortage.h"

namespace {

// Entries of one directory looked up by one thread at a time: a large directory is shared out
// in pieces of this many, a small one stays with the thread that listed it.
constexpr size_t kEntriesPerPiece = 64;

using TKind = TLookedUpEntry::TKind;

// A directory's descriptor, held until the last work that needs it is done.
using TSharedFd = std::shared_ptr<const pvbase::TUniqueFd>;

// A subdirectory to open and list (entry `entry` of directory), or a piece of a listed
// directory's entries to look up ([begin, end)); either way directory is open at fd.
struct TWork {
  TLookedUpDirectory* directory;
  TSharedFd held;  // fd's owner; null for the tree's own directory, which the caller holds
  int fd;
  std::string path;  // directory's
  int depth;         // directory's
  bool list;
  size_t entry = 0;           // with list
  size_t begin = 0, end = 0;  // without list
};

class TTreeLookUp {
 public:
  TTreeLookUp(const TPVSandboxGrantSet& grants, const TCachedAnswerLookUp& lookUp, bool urlElements)
      : fGrants(grants), fLookUp(lookUp), fURLElements(urlElements) {}

  // Lists the directory open at fd (the caller's) and looks up what this thread keeps of it;
  // the rest is left as work for Run. Once, on one thread; Run returns at once until it ends.
  // False when the directory could not be listed whole.
  bool Begin(TLookedUpDirectory* directory, int fd, const std::string& path, int depth) {
    bool listed = false;
    fFailure.Run([&] { listed = List(directory, nullptr, fd, path, depth); });
    Done();
    return listed;
  }

  // Throws, on the calling thread, what any thread of the look-up met (no memory, say): once
  // one has, the work left is dropped.
  void RethrowFailure() { fFailure.Rethrow(); }

  // Works until every directory is listed and looked up. Any number of threads at once.
  void Run() {
    for (;;) {
      std::optional<TWork> work;
      {
        std::unique_lock<std::mutex> hold(fLock);
        fChanged.wait(hold, [this] { return !fWork.empty() || fOutstanding == 0; });
        if (fWork.empty()) return;
        // Last in, first out: the look-up goes deep before wide, so the directories held open
        // for work still to do lie on a few paths, not across a whole level of the tree.
        work.emplace(std::move(fWork.back()));
        fWork.pop_back();
      }
      fFailure.Run([&] {
        if (fFailure.Failed()) return;
        if (work->list) {
          OpenAndList(*work);
        } else {
          LookUp(*work->directory, work->held, work->fd, work->path, work->depth, work->begin,
                 work->end);
        }
      });
      work.reset();  // its descriptor closed before the work counts as done
      Done();
    }
  }

 private:
  void Push(TWork work) {
    {
      std::lock_guard<std::mutex> hold(fLock);
      fWork.push_back(std::move(work));
      ++fOutstanding;
    }
    fChanged.notify_one();
  }

  void Done() {
    std::lock_guard<std::mutex> hold(fLock);
    if (--fOutstanding == 0) fChanged.notify_all();
  }

  // A subdirectory that does not open or list whole is left to the walk, which tries it itself
  // (and, short of descriptors, waits for them or gives the request up).
  void OpenAndList(const TWork& work) {
    TLookedUpDirectory& parent = *work.directory;
    const std::string& name = parent.entries[work.entry].name;
    const int fd = fGrants.OpenEntry(work.fd, work.path, name.c_str(), true);
    if (fd < 0) return;
    auto held = std::make_shared<const pvbase::TUniqueFd>(fd);
    // The tree owns the child before its pieces are queued: should this thread's part of it
    // fail, the pieces other threads took still find it.
    std::unique_ptr<TLookedUpDirectory>& child = parent.children[work.entry];
    child = std::make_unique<TLookedUpDirectory>();
    if (!List(child.get(), std::move(held), fd, QNEntryPath(work.path, name), work.depth + 1)) {
      child.reset();  // nothing of it was queued
      return;
    }
    parent.found[work.entry].kind = TKind::kDirectory;
  }

  // False when the directory could not be listed whole: nothing of it is kept or queued.
  bool List(TLookedUpDirectory* directory, const TSharedFd& held, int fd, const std::string& path,
            int depth) {
    int error = 0;
    directory->entries = TDirectoryListings::Shared().List(fd, nullptr, &error);
    if (error != 0) {
      directory->entries.clear();
      return false;
    }
    const size_t count = directory->entries.size();
    directory->found.resize(count);
    directory->children.resize(count);
    size_t begin = 0;
    for (; count - begin > kEntriesPerPiece; begin += kEntriesPerPiece) {
      Push(TWork{directory, held, fd, path, depth, false, 0, begin, begin + kEntriesPerPiece});
    }
    LookUp(*directory, held, fd, path, depth, begin, count);
    return true;
  }

  // The walk's rules for entries [begin, end) of directory, without opening a file.
  void LookUp(TLookedUpDirectory& directory, const TSharedFd& held, int fd, const std::string& path,
              int depth, size_t begin, size_t end) {
    // The regular files, looked up together once their stats are in.
    std::vector<TFileIdentity> identities;
    std::vector<size_t> at;
    identities.reserve(end - begin);
    at.reserve(end - begin);
    for (size_t e = begin; e < end; ++e) {
      TLookedUpEntry& found = directory.found[e];
      const TDirectoryEntryClass classified =
          QNClassifyDirectoryEntry(fd, directory.entries[e], depth, true);
      switch (classified.kind) {
        case TDirectoryEntryKind::kUnstated:
          // A file gone is none of the tree; one the kernel had no memory to state is the walk's.
          found.kind = classified.error == ENOMEM ? TKind::kWalk : TKind::kSkip;
          break;
        case TDirectoryEntryKind::kDirectory:
          if (!QNDirectoryWalkIsFull(fFiles.load(std::memory_order_relaxed))) {
            Push(TWork{&directory, held, fd, path, depth, true, e});
          }
          break;
        case TDirectoryEntryKind::kFile:
          fFiles.fetch_add(1, std::memory_order_relaxed);
          identities.push_back(TFileIdentity::Of(classified.info));
          at.push_back(e);
          break;
        case TDirectoryEntryKind::kLink:
          break;  // followed by the walk, through the grants
        case TDirectoryEntryKind::kNone:
          found.kind = TKind::kSkip;
          break;
      }
    }
    if (at.empty()) return;
    const std::string prefix = path == "/" ? path : path + "/";
    std::vector<PVRef<const void>> answers(at.size());
    std::vector<std::shared_ptr<const TAnswerStreamForm>> forms(at.size());
    std::vector<size_t> named;  // of at: the files named by a URL object, looked up with it
    if (fURLElements) {
      fLookUp(identities.data(), nullptr, at.size(), answers.data(), forms.data());
      const std::optional<std::string> encodedPrefix = QNEncodeDirectoryURLPrefix(prefix);
      for (size_t k = 0; k < at.size(); ++k) {
        if (!answers[k]) continue;  // the walk opens and parses it
        TLookedUpEntry& found = directory.found[at[k]];
        if (!forms[k]) {
          named.push_back(k);
        } else if (QNAppendFileURLElement(prefix, encodedPrefix ? &*encodedPrefix : nullptr,
                                          directory.entries[at[k]].name, &found.urlElement)) {
          found.kind = TKind::kAnswered;
          found.answer = std::move(answers[k]);
          found.form = std::move(forms[k]);
        } else {
          found.kind = TKind::kSkip;  // no URL: the walk would leave it out too
        }
      }
    } else {
      named.resize(at.size());
      for (size_t k = 0; k < at.size(); ++k) named[k] = k;
    }
    // The rest named by URL objects, looked up with them.
    std::vector<TFileIdentity> namedIdentities;
    std::vector<PVRef<const PVURL>> namedURLs;
    std::vector<size_t> namedAt;
    for (const size_t k : named) {
      PVRef<const PVURL> url = QNCreateFileURL(prefix + directory.entries[at[k]].name);
      if (!url) {
        directory.found[at[k]].kind = TKind::kSkip;
        continue;
      }
      namedIdentities.push_back(identities[k]);
      namedURLs.push_back(std::move(url));
      namedAt.push_back(at[k]);
    }
    if (namedAt.empty()) return;
    std::vector<PVRef<const void>> namedAnswers(namedAt.size());
    std::vector<std::shared_ptr<const TAnswerStreamForm>> namedForms(namedAt.size());
    fLookUp(namedIdentities.data(), namedURLs.data(), namedAt.size(), namedAnswers.data(),
            namedForms.data());
    for (size_t k = 0; k < namedAt.size(); ++k) {
      if (!namedAnswers[k]) continue;  // the walk opens and parses it
      TLookedUpEntry& found = directory.found[namedAt[k]];
      found.kind = TKind::kAnswered;
      found.url = std::move(namedURLs[k]);
      found.answer = std::move(namedAnswers[k]);
      found.form = std::move(namedForms[k]);
    }
  }

  const TPVSandboxGrantSet& fGrants;
  const TCachedAnswerLookUp& fLookUp;
  const bool fURLElements;
  std::atomic<size_t> fFiles{0};  // regular files met, for the bound
  TShortageCarrier fFailure;
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<TWork> fWork;  // under fLock
  size_t fOutstanding = 1;   // under fLock: work queued or being done; the first is Begin's
};

// Sets needsWalk on directory and beneath it; returns it.
bool Settle(TLookedUpDirectory& directory) {
  bool needsWalk = false;
  for (size_t e = 0; e < directory.found.size(); ++e) {
    const TKind kind = directory.found[e].kind;
    if (kind == TKind::kWalk || (kind == TKind::kDirectory && Settle(*directory.children[e])))
      needsWalk = true;
  }
  directory.needsWalk = needsWalk;
  return needsWalk;
}

}  // namespace

std::unique_ptr<TLookedUpDirectory> QNLookUpTree(const TPVSandboxGrantSet& grants, int fd,
                                                 const std::string& path, int depth,
                                                 const TCachedAnswerLookUp& lookUp,
                                                 unsigned threads, bool urlElements) {
  auto tree = std::make_unique<TLookedUpDirectory>();
  TTreeLookUp lookUps(grants, lookUp, urlElements);
  // The calling thread lists the top; helpers, parked between requests, work as they come.
  struct TJob {
    TTreeLookUp& lookUps;
    TLookedUpDirectory* tree;
    int fd;
    const std::string& path;
    int depth;
    std::thread::id caller;
    bool listed;
  } job{lookUps, tree.get(), fd, path, depth, std::this_thread::get_id(), true};
  pvbase::RunOnHelperThreads(static_cast<int>(threads) - 1, [](void* context) {
    auto& j = *static_cast<TJob*>(context);
    if (std::this_thread::get_id() == j.caller)
      j.listed = j.lookUps.Begin(j.tree, j.fd, j.path, j.depth);
    j.lookUps.Run();
  }, &job);
  lookUps.RethrowFailure();
  if (!job.listed) return nullptr;
  Settle(*tree);
  return tree;
}
