// The answers kept on disk, so that they outlive the worker: one file in the user's cache
// directory ($XDG_CACHE_HOME/glyphmill, else ~/.cache/glyphmill), read back when a worker
// starts and written again, whole, as answers are added.
//
// The directory is the user's alone (mode 0700, owned by the user, no symbolic link), and the
// file too (0600): one that is not is refused, never read nor written. The file is written under
// a temporary name and renamed over the last one, so that a reader sees one whole file or the one
// before it. Its layout, in host order (the file stays on the machine that wrote it):
//
//   header  64 bytes: magic "GMANSWRS", format version (u32), header size (u32, 64), entry
//           count (u64), file size (u64), XXH3-64 of every byte after the header (u64), the
//           versions of fontconfig and FreeType that made the answers (u32 each), 16 zero bytes
//   index   one 64-byte record per entry, most recently used first: device, inode, size,
//           modification and change times in nanoseconds (file_identity.h), the last use in
//           seconds since the epoch, the answer's offset in the file and its length
//   answers each entry's answer as a value stream, after the index
//
// A file of another format version or made by other versions of the libraries is ignored, as is
// a damaged one (a size, a bound or the checksum does not hold): each with one log line, and the
// next write makes it again. Every answer read back goes through the hardened decoder and must be
// one whole value, a face array or an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/value/value.h"
#include "worker/answer_stream_form.h"
#include "worker/file_identity.h"
#include "worker/parsing/worker_limits.h"

inline constexpr uint32_t kGMAnswerCacheFileVersion = 1;
inline constexpr char kGMAnswerCacheFileName[] = "answers";

// The cache directory this user's environment names: $XDG_CACHE_HOME/glyphmill when that is an
// absolute path, else $HOME/.cache/glyphmill; empty when neither can be had.
std::string QNDefaultAnswerCacheDirectory();

// Opens the cache directory at path, making it (0700) and its missing parents when absent. -1
// with *error set (a sentence) when it cannot be had, or is refused: a symbolic link, not a
// directory, owned by another user, or open to the group or others.
pvbase::TUniqueFd QNOpenAnswerCacheDirectory(const std::string& path, std::string* error);

// Removes the cache file of the directory open at directory, and any temporary one a write left.
// False with *error set when one cannot be removed.
bool QNClearAnswerCacheDirectory(int directory, std::string* error);

// One entry to write: bytes (a value stream, borrowed) for identity, last used at usedSeconds.
struct TAnswerCacheRecord {
  TFileIdentity identity;
  int64_t usedSeconds = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// One cache file as read, held in memory and immutable: any thread.
class TAnswerCacheFile {
 public:
  // The file of the directory open at directory. Null when there is none; null with *problem set
  // (a sentence) when there is one that is ignored: damaged, of another version, or refused.
  static std::shared_ptr<const TAnswerCacheFile> Load(int directory, std::string* problem);
  // Writes records (most recently used first) as the file of directory, as many as fit
  // maxBytes, atomically; the file written, or null with *error set.
  static std::shared_ptr<const TAnswerCacheFile> Write(
      int directory, const std::vector<TAnswerCacheRecord>& records, uint64_t maxBytes,
      std::string* error);
  ~TAnswerCacheFile();
  TAnswerCacheFile(const TAnswerCacheFile&) = delete;
  TAnswerCacheFile& operator=(const TAnswerCacheFile&) = delete;

  size_t GetCount() const { return fIndex.size(); }
  bool Contains(const TFileIdentity& identity) const { return fIndex.count(identity) != 0; }
  // The answer kept for identity, decoded anew; null when there is none or it does not decode.
  // With form, also its stream form (TAnswerStreamForm::Make's), cut from the bytes decoded.
  PVRef<const void> CopyAnswer(const TFileIdentity& identity,
                               std::shared_ptr<const TAnswerStreamForm>* form = nullptr) const;
  // Each entry as a record whose bytes are this file's (valid while it lives), in file order.
  std::vector<TAnswerCacheRecord> GetRecords() const;

 private:
  struct TSlot {
    uint64_t offset;
    uint64_t length;
    int64_t usedSeconds;
  };
  TAnswerCacheFile() = default;
  // Reads the file open at fd (taken); null with *problem set when it does not hold.
  static std::shared_ptr<const TAnswerCacheFile> Read(pvbase::TUniqueFd fd, std::string* problem);

  std::unique_ptr<uint8_t[]> fStorage;
  const uint8_t* fBytes = nullptr;
  size_t fSize = 0;
  std::vector<TFileIdentity> fOrder;  // the index's order
  std::unordered_map<TFileIdentity, TSlot, TFileIdentity::THash> fIndex;
};
