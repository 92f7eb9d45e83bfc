/*
 * Reads and writes the answer cache on disk: a header, a table of fixed-size records, then the
 * answers' stream bytes end to end. Load opens the file in a directory already checked, and Read
 * takes it whole into memory, checks it and builds the index; CopyAnswer later decodes single
 * answers from those bytes on demand. Write lays out the same format in a temporary file, renames
 * it into place and passes the open descriptor to Read, so a fresh cache meets the same checks as
 * a loaded one. Records from GetRecords point into the loaded bytes, so the TAnswerCacheFile must
 * outlive them.
 */
#include "worker/answer_cache_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <xxhash.h>

#include "platform/base/byte_order.h"
#include "platform/base/eintr.h"
#include "stream/resurrect_context.h"

namespace {

// Eight characters without a closing zero, hence compared and copied by sizeof and never as a C
// string.
constexpr char kMagic[8] = {'G', 'M', 'A', 'N', 'S', 'W', 'R', 'S'};
constexpr size_t kHeaderBytes = 64;
// Eight fields of 8 bytes: device, inode, size, modification and change time, last use at 40,
// offset at 48, length at 56. Read and Write each spell out these positions and must agree.
constexpr size_t kRecordBytes = 64;
// The header's fields.
constexpr size_t kVersionAt = 8, kHeaderSizeAt = 12, kCountAt = 16, kFileSizeAt = 24,
                 kChecksumAt = 32, kFontconfigAt = 40, kFreeTypeAt = 44;
// The temporary file a write makes is named kGMAnswerCacheFileName + "." + pid + this.
constexpr char kTemporarySuffix[] = ".tmp";

uint32_t FreeTypeVersion() {
  // Major 3, minor 4, patch 5 would give 30405. These macros are fixed when the program is built,
  // while FcGetVersion asks the library in use.
  return FREETYPE_MAJOR * 10000 + FREETYPE_MINOR * 100 + FREETYPE_PATCH;
}
uint32_t FontconfigVersion() { return static_cast<uint32_t>(FcGetVersion()); }

std::string Sentence(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The user's alone: owned by the user, nothing for the group or others.
bool IsPrivate(const struct stat& status) {
  // 077 covers the bits of group and others: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
  // does not.
  return status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Makes each missing directory of path (absolute) with mode 0700.
bool MakeDirectories(const std::string& path, std::string* error) {
  // The search starts at 1 to pass over the root's slash. For /a/b the prefixes are /a and then,
  // with no slash left, the whole path.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST is the usual case for the upper directories, and also covers another process making
    // the same one at this moment.
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Sentence("cannot make " + prefix, errno);
      return false;
    }
    // Tested after mkdir, so that the last component is made too.
    if (slash == std::string::npos) return true;
  }
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = pvbase::RetryOnEINTR([&] { return write(fd, bytes, length); });
    // write may take fewer bytes than asked, hence the loop. A result of 0 counts as failure,
    // since repeating it might never end.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::string TemporaryName() {
  // The process id keeps two processes apart, but not two threads: writes by one process to the
  // same directory must not overlap.
  return std::string(kGMAnswerCacheFileName) + "." + std::to_string(getpid()) + kTemporarySuffix;
}

}  // namespace

std::string QNDefaultAnswerCacheDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative or empty value is passed over and HOME tried next. The empty path returned when
  // neither serves becomes an error in QNOpenAnswerCacheDirectory.
  if (cache && cache[0] == '/') return std::string(cache) + "/glyphmill";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/glyphmill";
  return {};
}

pvbase::TUniqueFd QNOpenAnswerCacheDirectory(const std::string& path, std::string* error) {
  if (path.empty() || path[0] != '/') {
    *error = "no cache directory (neither XDG_CACHE_HOME nor HOME names an absolute path)";
    return {};
  }
  struct stat status;
  // lstat looks at a link itself, so a dangling one counts as present and nothing is made in its
  // place; the open below then refuses it.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = Sentence("cannot examine the cache directory " + path, errno);
      return {};
    }
    if (!MakeDirectories(path, error)) return {};
  }
  pvbase::TUniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    *error = errno == ELOOP || errno == ENOTDIR
                 ? "the cache directory " + path + " is no directory (or a link to one)"
                 : Sentence("cannot open the cache directory " + path, errno);
    return {};
  }
  // Examined through the descriptor, so owner and mode are those of the very directory the later
  // openat and renameat calls work in, whatever happens to the path.
  if (fstat(directory.Get(), &status) != 0) {
    *error = Sentence("cannot examine the cache directory " + path, errno);
    return {};
  }
  if (status.st_uid != geteuid()) {
    *error = "the cache directory " + path + " belongs to another user";
    return {};
  }
  if ((status.st_mode & 077) != 0) {
    *error = "the cache directory " + path + " is open to other users (its mode should be 0700)";
    return {};
  }
  return directory;
}

bool QNClearAnswerCacheDirectory(int directory, std::string* error) {
  // Nothing to remove is success, so clearing twice is fine.
  if (unlinkat(directory, kGMAnswerCacheFileName, 0) != 0 && errno != ENOENT) {
    *error = Sentence("cannot remove the answer cache", errno);
    return false;
  }
  // A second descriptor, because closedir closes the one it was given and the caller's must stay
  // open.
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!entries) {
    // fdopendir takes over the descriptor only when it succeeds.
    if (listing >= 0) close(listing);
    return true;  // the cache itself is gone
  }
  const std::string prefix = std::string(kGMAnswerCacheFileName) + ".";
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    // The length test demands at least one character between prefix and suffix, and keeps the
    // subtraction below from wrapping. Leftovers of any process id match.
    if (name.size() > prefix.size() + std::strlen(kTemporarySuffix) &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - std::strlen(kTemporarySuffix), std::string::npos,
                     kTemporarySuffix) == 0) {
      unlinkat(directory, name.c_str(), 0);
    }
  }
  closedir(entries);
  return true;
}

TAnswerCacheFile::~TAnswerCacheFile() = default;

std::shared_ptr<const TAnswerCacheFile> TAnswerCacheFile::Load(int directory,
                                                               std::string* problem) {
  pvbase::TUniqueFd fd(
      openat(directory, kGMAnswerCacheFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A missing file leaves *problem untouched, which is how a caller tells "no cache yet" from a
    // cache that was refused.
    if (errno != ENOENT) *problem = Sentence("it cannot be opened", errno);
    return nullptr;
  }
  return Read(std::move(fd), problem);
}

std::shared_ptr<const TAnswerCacheFile> TAnswerCacheFile::Read(pvbase::TUniqueFd fd,
                                                               std::string* problem) {
  struct stat status;
  if (fstat(fd.Get(), &status) != 0) {
    *problem = Sentence("it cannot be examined", errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode) || !IsPrivate(status)) {
    *problem = "it is no regular file of this user's alone (its mode should be 0600)";
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  // The lower limit lets the header be read and kHeaderBytes be subtracted below; the upper one
  // caps the allocation.
  if (size < kHeaderBytes || size > kGMAnswerCacheFileMaxBytes) {
    *problem = "it is damaged (" + std::to_string(size) + " bytes)";
    return nullptr;
  }
  // Read, not mapped: a file cut short by someone meanwhile is then a short read, not a fault.
  std::shared_ptr<TAnswerCacheFile> file(new TAnswerCacheFile());
  file->fStorage.reset(new (std::nothrow) uint8_t[size]);
  if (!file->fStorage) {
    *problem = "no memory to read it";
    return nullptr;
  }
  // pread names its position each time, so it does not matter that Write hands over a descriptor
  // standing at the file's end.
  for (uint64_t done = 0; done < size;) {
    const ssize_t n = pvbase::RetryOnEINTR([&] {
      return pread(fd.Get(), file->fStorage.get() + done, size - done, static_cast<off_t>(done));
    });
    if (n <= 0) {
      *problem =
          n < 0 ? Sentence("it cannot be read", errno) : "it is damaged (cut short while read)";
      return nullptr;
    }
    done += static_cast<uint64_t>(n);
  }
  file->fBytes = file->fStorage.get();
  file->fSize = size;
  const uint8_t* bytes = file->fBytes;
  using pvbase::LoadHost;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadHost<uint32_t>(bytes + kHeaderSizeAt) != kHeaderBytes) {
    *problem = "it is damaged (no cache file's header)";
    return nullptr;
  }
  // Answers cached under another fontconfig or FreeType are refused as a whole, not one by one.
  if (LoadHost<uint32_t>(bytes + kVersionAt) != kGMAnswerCacheFileVersion ||
      LoadHost<uint32_t>(bytes + kFontconfigAt) != FontconfigVersion() ||
      LoadHost<uint32_t>(bytes + kFreeTypeAt) != FreeTypeVersion()) {
    *problem = "it is of another version";
    return nullptr;
  }
  const uint64_t count = LoadHost<uint64_t>(bytes + kCountAt);
  // Dividing avoids the overflow that count * kRecordBytes could have, and bounds the reserves
  // below: 1000 bytes allow at most (1000 - 64) / 64 = 14 records. The checksum starts after the
  // header, whose fields are tested one by one.
  if (LoadHost<uint64_t>(bytes + kFileSizeAt) != size ||
      count > (size - kHeaderBytes) / kRecordBytes ||
      LoadHost<uint64_t>(bytes + kChecksumAt) !=
          XXH3_64bits(bytes + kHeaderBytes, size - kHeaderBytes)) {
    *problem = "it is damaged (its size or checksum does not hold)";
    return nullptr;
  }
  const uint64_t answersAt = kHeaderBytes + count * kRecordBytes;
  file->fOrder.reserve(count);
  file->fIndex.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* record = bytes + kHeaderBytes + i * kRecordBytes;
    TFileIdentity identity;
    identity.device = LoadHost<uint64_t>(record);
    identity.inode = LoadHost<uint64_t>(record + 8);
    identity.size = LoadHost<int64_t>(record + 16);
    identity.modificationNanoseconds = LoadHost<int64_t>(record + 24);
    identity.changeNanoseconds = LoadHost<int64_t>(record + 32);
    // The braces take offset, length, last use, while the record stores last use first.
    const TSlot slot{LoadHost<uint64_t>(record + 48), LoadHost<uint64_t>(record + 56),
                     LoadHost<int64_t>(record + 40)};
    // Comparing with size - offset avoids a sum that could wrap, and needs offset <= size tested
    // first. With size 1000 and offset 900, a length of up to 100 passes.
    if (slot.offset < answersAt || slot.offset > size || slot.length == 0 ||
        slot.length > size - slot.offset) {
      *problem = "it is damaged (entry " + std::to_string(i) + " lies outside the file)";
      return nullptr;
    }
    // For a repeated identity the first record wins, and fOrder lists it once, so both containers
    // name the same set.
    if (file->fIndex.emplace(identity, slot).second) file->fOrder.push_back(identity);
  }
  return file;
}

namespace {

// A read that notes where each URL element lies, so that the answer's stream form can be cut
// from the bytes read rather than made by flattening the answer again.
class TURLNotingContext : public TPVResurrectContext {
 public:
  TURLNotingContext(const uint8_t* bytes, size_t length)
      : TPVResurrectContext(reinterpret_cast<uint64_t>(bytes), length), fStart(bytes) {
    KeepScalarDecoders();
  }
  const PVURL* ResurrectPVURL() override {
    // The element has to include its tag, which the decoder consumed before calling here.
    // Positions count from the answer's first byte.
    const size_t start = static_cast<size_t>(fCursor - fStart) - kPVTagBytes;  // its tag is read
    const PVURL* url = TPVResurrectContext::ResurrectPVURL();
    if (url) fURLs.push_back({url, start, static_cast<size_t>(fCursor - fStart)});
    return url;
  }
  bool MetUnknownTag() const { return fUnknownTags != 0; }

  std::vector<TAnswerStreamForm::TURLElement> fURLs;

 private:
  const uint8_t* const fStart;
};

}  // namespace

PVRef<const void> TAnswerCacheFile::CopyAnswer(
    const TFileIdentity& identity, std::shared_ptr<const TAnswerStreamForm>* form) const {
  const auto found = fIndex.find(identity);
  if (found == fIndex.end()) return {};
  const uint8_t* bytes = fBytes + found->second.offset;
  const size_t length = found->second.length;
  TURLNotingContext context(bytes, length);
  PVRef<const void> answer = PVAdopt(context.Resurrect());
  // The decoding must end exactly at the record's length; bytes left over make the whole answer a
  // miss.
  if (!answer || context.HasFailed() || context.GetCursor() != context.GetEnd()) return {};
  const PVTypeID type = PVGetTypeID(answer.get());
  // Only a face array or an error value is an answer, so anything else that decodes is a miss too.
  if (type != PVArrayGetTypeID() && type != PVErrorGetTypeID()) return {};
  if (form) {
    // Bytes the decoder skipped would pass into replies through a form cut from them.
    *form = context.MetUnknownTag()
                ? TAnswerStreamForm::Make(answer.get())
                : TAnswerStreamForm::MakeFromStream(answer.get(), bytes, length, context.fURLs);
  }
  return answer;
}

std::vector<TAnswerCacheRecord> TAnswerCacheFile::GetRecords() const {
  std::vector<TAnswerCacheRecord> records;
  records.reserve(fOrder.size());
  for (const TFileIdentity& identity : fOrder) {
    const TSlot& slot = fIndex.at(identity);
    records.push_back(
        TAnswerCacheRecord{identity, slot.usedSeconds, fBytes + slot.offset, slot.length});
  }
  return records;
}

std::shared_ptr<const TAnswerCacheFile> TAnswerCacheFile::Write(
    int directory, const std::vector<TAnswerCacheRecord>& records, uint64_t maxBytes,
    std::string* error) {
  // As many of the most recently used as fit.
  size_t kept = 0;
  uint64_t size = kHeaderBytes;
  // Stops at the first record that does not fit, without trying smaller ones after it. With
  // maxBytes 1000 and lengths 300, 400, 200 the size grows to 428, then 892; 1156 is too much, so
  // two are kept. An empty record also ends the run, as Read refuses length 0.
  for (; kept < records.size(); ++kept) {
    const uint64_t grown = size + kRecordBytes + records[kept].length;
    if (grown > maxBytes || records[kept].length == 0) break;
    size = grown;
  }
  std::vector<uint8_t> head(kHeaderBytes + kept * kRecordBytes, 0);
  // Answers begin right after the table: in that example at 64 + 2 * 64 = 192 and at 492, ending
  // at 892, the size computed above.
  uint64_t offset = head.size();
  for (size_t i = 0; i < kept; ++i) {
    uint8_t* record = head.data() + kHeaderBytes + i * kRecordBytes;
    const TAnswerCacheRecord& r = records[i];
    pvbase::StoreHost<uint64_t>(record, r.identity.device);
    pvbase::StoreHost<uint64_t>(record + 8, r.identity.inode);
    pvbase::StoreHost<int64_t>(record + 16, r.identity.size);
    pvbase::StoreHost<int64_t>(record + 24, r.identity.modificationNanoseconds);
    pvbase::StoreHost<int64_t>(record + 32, r.identity.changeNanoseconds);
    pvbase::StoreHost<int64_t>(record + 40, r.usedSeconds);
    pvbase::StoreHost<uint64_t>(record + 48, offset);
    pvbase::StoreHost<uint64_t>(record + 56, r.length);
    offset += r.length;
  }
  XXH3_state_t* state = XXH3_createState();
  if (!state) {
    *error = "no memory for the checksum";
    return nullptr;
  }
  // Fed in file order, table first and then answers, so that the digest equals the one Read takes
  // over everything after the header in one call.
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, head.data() + kHeaderBytes, head.size() - kHeaderBytes);
  for (size_t i = 0; i < kept; ++i) XXH3_64bits_update(state, records[i].bytes, records[i].length);
  const uint64_t checksum = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  std::memcpy(head.data(), kMagic, sizeof kMagic);
  pvbase::StoreHost<uint32_t>(head.data() + kVersionAt, kGMAnswerCacheFileVersion);
  pvbase::StoreHost<uint32_t>(head.data() + kHeaderSizeAt, kHeaderBytes);
  pvbase::StoreHost<uint64_t>(head.data() + kCountAt, kept);
  pvbase::StoreHost<uint64_t>(head.data() + kFileSizeAt, size);
  pvbase::StoreHost<uint64_t>(head.data() + kChecksumAt, checksum);
  pvbase::StoreHost<uint32_t>(head.data() + kFontconfigAt, FontconfigVersion());
  pvbase::StoreHost<uint32_t>(head.data() + kFreeTypeAt, FreeTypeVersion());

  // Written whole under a name of this process's, then renamed over the file: a reader sees the
  // old file or the new one.
  const std::string temporary = TemporaryName();
  unlinkat(directory, temporary.c_str(), 0);  // left by a process of this id that was killed
  // O_RDWR because Read goes through this same descriptor afterwards; O_EXCL so that only a newly
  // made file is written to.
  pvbase::TUniqueFd fd(openat(directory, temporary.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *error = Sentence("cannot make " + temporary, errno);
    return nullptr;
  }
  // fchmod sets 0600 exactly, whatever the umask removed at creation.
  bool written = fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), head.data(), head.size());
  for (size_t i = 0; written && i < kept; ++i)
    written = WriteAll(fd.Get(), records[i].bytes, records[i].length);
  // On failure the previous cache file stays as it was and only the temporary one is removed.
  if (!written || renameat(directory, temporary.c_str(), directory, kGMAnswerCacheFileName) != 0) {
    *error = Sentence("cannot write the answer cache", errno);
    unlinkat(directory, temporary.c_str(), 0);
    return nullptr;
  }
  std::string problem;
  // The descriptor still refers to the file after its renaming.
  std::shared_ptr<const TAnswerCacheFile> file = Read(std::move(fd), &problem);
  if (!file) *error = "the answer cache just written does not read back: " + problem;
  return file;
}
