// A granted tree listed ahead of a directory answer's walk, on several threads: each directory
// listed from a descriptor opened beneath its parent's, each regular file stated and looked up
// in the answer cache. The walk takes what is found here as it is; what is left to it (a file
// the cache did not answer, a link that leads somewhere, a directory not listed ahead) it does
// itself, from its own descriptors, as it would without the look-up.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sandbox/grant_set.h"
#include "platform/value/value.h"
#include "worker/answer_cache.h"
#include "worker/answer_stream_form.h"
#include "worker/directory_entries.h"

// What the look-up found for one entry of a directory.
struct TLookedUpEntry {
  enum class TKind : uint8_t {
    kWalk,       // left to the walk
    kSkip,       // no file of the answer: its stat failed, it is neither file, directory nor
                 // link, a link to nothing, a directory too deep or not listable
    kAnswered,   // a regular file the cache answered: url (or urlElement), answer and form
    kDirectory,  // a subdirectory listed ahead: the directory's child at this index
  };
  TKind kind = TKind::kWalk;
  PVRef<const PVURL> url;  // null when urlElement is given instead
  std::string
      urlElement;  // the file URL's stream element (file_urls.h), when asked for and form is set
  PVRef<const void> answer;
  std::shared_ptr<const TAnswerStreamForm> form;
};

struct TLookedUpDirectory {
  std::vector<TDirectoryEntry> entries;                     // sorted by name
  std::vector<TLookedUpEntry> found;                        // by entry index
  std::vector<std::unique_ptr<TLookedUpDirectory>> children;  // by entry index, for kDirectory
  bool needsWalk = false;  // something here or beneath is left to the walk
};

// The cached answers of count regular files, by their identities and file URLs: answers[i]
// and forms[i] set where the cache has one (forms[i] null when the answer has no stream form),
// untouched elsewhere. urls null: the answers as cached, each with its form (a form writes the
// answer naming any URL; the look-up asks again, with URLs, for the answers without one).
// Called on several threads at once.
using TCachedAnswerLookUp = std::function<void(
    const TFileIdentity* identities, const PVRef<const PVURL>* urls, size_t count,
    PVRef<const void>* answers, std::shared_ptr<const TAnswerStreamForm>* forms)>;

// The tree beneath the directory open at fd, whose path is path and whose depth in the walk is
// depth, with the walk's rules (kGMMaxDirectoryDepth, kGMMaxDirectoryFiles: a directory met
// past the bound is left to the walk), on up to threads threads, the calling one included. fd
// stays the caller's and open; every descriptor opened here is closed before the call returns.
// With urlElements, a file answered with a form is named by urlElement, and no URL object is
// made for it. Null when the directory at fd could not be listed whole: the walk does it all.
// What a thread of the look-up throws (no memory, TOutOfResources) is thrown here once every
// thread is done.
std::unique_ptr<TLookedUpDirectory> QNLookUpTree(const TPVSandboxGrantSet& grants, int fd,
                                                 const std::string& path, int depth,
                                                 const TCachedAnswerLookUp& lookUp,
                                                 unsigned threads, bool urlElements = false);
