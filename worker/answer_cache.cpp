/*
 * Keeps decoded answers in a list ordered by last use, with a hash index from file identity to
 * list node, and turns to an attached cache file where memory has nothing. A hit moves its node to
 * the front under fLock and hands out a retained answer, so an eviction on another thread cannot
 * free what the caller holds. A miss is decoded outside the lock and stored by Keep, which Insert
 * uses too; Insert alone raises fChanges and calls the handler. fEntries, fIndex and fBytes must
 * change together under one hold of fLock.
 */
#include "worker/answer_cache.h"

#include <cstring>
#include <ctime>
#include <string>

#include "stream/flatten_context.h"
#include "stream/string_uniquer.h"
#include "worker/parsing/file_answer.h"

namespace {

// Bookkeeping of one entry beside its answer and URL: its list node, its index node and slot,
// each with the allocator's header; and a stream form's object and control block.
constexpr size_t kEntryOverheadBytes = 256;
constexpr size_t kFormOverheadBytes = 160;
// What the allocator adds to a block, and the header of a value object, counted from above.
constexpr size_t kObjectBytes = 64;
// A container's entry: the value's pointer, for a dictionary or set its key and hash slot too,
// at the emptiest its hash table is kept.
constexpr size_t kArrayElementBytes = 8;
constexpr size_t kHashedElementBytes = 48;

// True when string is the process-wide string table's own (string_uniquer.h): the decoder
// makes the strings of an answer so while the table has room.
bool IsInTheStringTable(const PVString* string) {
  static const TPVStringUniquer sTable;
  // The test is on the pointer, not the text: an equal string that is another object is charged in
  // full.
  if (const char* text = PVStringGetCStringPtr(string)) {
    return sTable.GetUniqueString(reinterpret_cast<const unsigned char*>(text),
                                  std::strlen(text)) == string;
  }
  const PVIndex length = PVStringGetLength(string);
  // Sized for the longest UTF-8 form plus the closing zero. The unused tail stays zero, which is
  // why the length is taken with strlen and not size().
  std::string utf8(
      static_cast<size_t>(PVStringGetMaximumSizeForEncoding(length, kPVStringEncodingUTF8)) + 1,
      '\0');
  if (!PVStringGetCString(string, utf8.data(), static_cast<PVIndex>(utf8.size()))) return false;
  return sTable.GetUniqueString(reinterpret_cast<const unsigned char*>(utf8.data()),
                                std::strlen(utf8.c_str())) == string;
}

// One running sum for a whole walk: the container callbacks reach the same object through their
// context pointer. Nothing marks a value as visited, so the graph must have no cycles.
struct THeldBytes {
  size_t bytes = 0;
  void Add(const void* value) {
    // Keep counts the file's URL too, and NamedFile gives null for an error value, which adds
    // nothing here.
    if (!value) return;
    const PVTypeID type = PVGetTypeID(value);
    if (type == PVBooleanGetTypeID()) return;  // the two shared constants
    bytes += kObjectBytes;
    if (type == PVStringGetTypeID()) {
      const auto* string = static_cast<const PVString*>(value);
      if (IsInTheStringTable(string)) {
        bytes -= kObjectBytes;  // one for the whole process, kept by the table whatever is cached
      } else {
        // Two bytes a character: a string of 10 outside the table comes to 64 + 20 = 84.
        bytes += 2 * static_cast<size_t>(PVStringGetLength(string));
      }
    } else if (type == PVURLGetTypeID()) {
      // The text, and the string made of it on first demand.
      bytes += kObjectBytes +
               2 * static_cast<size_t>(PVURLGetBytes(static_cast<const PVURL*>(value), nullptr, 0));
    } else if (type == PVDataGetTypeID()) {
      bytes += static_cast<size_t>(PVDataGetLength(static_cast<const PVData*>(value)));
    } else if (type == PVCharacterSetGetTypeID()) {
      const auto* set = static_cast<const PVCharacterSet*>(value);
      const PVData* form = PVCharacterSetGetStreamForm(set);
      bytes += form ? static_cast<size_t>(PVDataGetLength(form))
                    : static_cast<size_t>(TPVFlattenContext::EstimateSize(value));
    } else if (type == PVArrayGetTypeID()) {
      const auto* array = static_cast<const PVArray*>(value);
      const PVIndex count = PVArrayGetCount(array);
      bytes += static_cast<size_t>(count) * kArrayElementBytes;
      // An array of three such strings of 4 characters comes to 64 + 3 * 8 + 3 * (64 + 8) = 304.
      for (PVIndex i = 0; i < count; ++i) Add(PVArrayGetValueAtIndex(array, i));
    } else if (type == PVDictionaryGetTypeID()) {
      const auto* dictionary = static_cast<const PVDictionary*>(value);
      bytes += static_cast<size_t>(PVDictionaryGetCount(dictionary)) * kHashedElementBytes;
      PVDictionaryApplyFunction(
          dictionary,
          [](const void* key, const void* element, void* context) {
            static_cast<THeldBytes*>(context)->Add(key);
            static_cast<THeldBytes*>(context)->Add(element);
          },
          this);
    } else if (type == PVSetGetTypeID()) {
      const auto* set = static_cast<const PVSet*>(value);
      bytes += static_cast<size_t>(PVSetGetCount(set)) * kHashedElementBytes;
      PVSetApplyFunction(
          set,
          [](const void* element, void* context) {
            static_cast<THeldBytes*>(context)->Add(element);
          },
          this);
    } else if (type == PVErrorGetTypeID()) {
      bytes += kObjectBytes;  // its domain string, shared by every error value of the worker
    }
    // A number or a UUID is its header.
  }
};

}  // namespace

size_t QNCountHeldBytes(const void* value) {
  THeldBytes held;
  held.Add(value);
  return held.bytes;
}

TFileIdentity TFileIdentity::Of(const struct stat& status) {
  TFileIdentity id;
  id.device = status.st_dev;
  id.inode = status.st_ino;
  id.size = status.st_size;
  // Widened before the multiplication, so the product is formed in 64 bits: 1 s and 500 ns give
  // 1000000500.
  id.modificationNanoseconds =
      static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  // A program can set a file's modification time back after writing to it, but not its change
  // time, so the pair tells apart what the first alone would not.
  id.changeNanoseconds =
      static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return id;
}

size_t TFileIdentity::THash::operator()(const TFileIdentity& id) const {
  // Each step mixes in shifts of the hash so far, so the same number in another field gives
  // another result. A collision costs the index only a further comparison.
  uint64_t h = id.device * 0x9E3779B97F4A7C15ULL;
  h ^= id.inode + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(id.size) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(id.modificationNanoseconds) + 0x9E3779B97F4A7C15ULL + (h << 6) +
       (h >> 2);
  h ^= static_cast<uint64_t>(id.changeNanoseconds) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

namespace {

// Wall-clock time. Eviction goes by place in the list and not by this value, so a clock set back
// does not disturb it.
int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// The URL the faces of answer name (their "file"), or null (an error value).
PVRef<const PVURL> NamedFile(const void* answer) {
  if (PVGetTypeID(answer) != PVArrayGetTypeID() ||
      PVArrayGetCount(static_cast<const PVArray*>(answer)) == 0)
    return {};
  // The first face speaks for the whole array; the others are not looked at.
  const void* face = PVArrayGetValueAtIndex(static_cast<const PVArray*>(answer), 0);
  if (PVGetTypeID(face) != PVDictionaryGetTypeID()) return {};
  static const PVString* const sFileKey = PVStringCreateWithCString("file");
  const void* file = PVDictionaryGetValue(static_cast<const PVDictionary*>(face), sFileKey);
  if (PVGetTypeID(file) != PVURLGetTypeID()) return {};
  return PVRef<const PVURL>::Retain(static_cast<const PVURL*>(file));
}

}  // namespace

PVRef<const void> TAnswerCache::CopyAnswer(const TFileIdentity& identity, const PVURL* file,
                                           std::shared_ptr<const TAnswerStreamForm>* form) {
  PVRef<const void> answer;
  PVRef<const PVURL> cachedFile;
  {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fIndex.find(identity);
    if (found != fIndex.end()) {
      // Splicing relinks the node without copying it, so the iterator held in fIndex stays valid.
      fEntries.splice(fEntries.begin(), fEntries, found->second);
      found->second->usedSeconds = NowSeconds();
      answer = PVRef<const void>::Retain(found->second->answer.get());
      cachedFile = PVRef<const PVURL>::Retain(found->second->file.get());
      if (form) *form = found->second->form;
    }
  }
  // Runs after the lock is released, since CopyFromFile takes fLock itself and the mutex is not
  // recursive. On a miss there too, *form is left as it was.
  if (!answer) {
    std::shared_ptr<const TAnswerStreamForm> kept;
    answer = CopyFromFile(identity, &kept);
    if (!answer) return {};
    if (form) *form = std::move(kept);
    cachedFile = NamedFile(answer.get());
  }
  // Only a differing URL costs a copy. The form handed out is in both cases the one kept with the
  // cached answer.
  if (PVEqual(cachedFile.get(), file)) return answer;
  return QNCopyAnswerForFile(answer.get(), file);
}

PVRef<const void> TAnswerCache::CopyCachedAnswer(const TFileIdentity& identity,
                                                 std::shared_ptr<const TAnswerStreamForm>* form) {
  PVRef<const void> answer;
  std::shared_ptr<const TAnswerStreamForm> kept;
  // A batch of one. The form goes through a local so that the caller's is written only on a hit.
  CopyCachedAnswers(&identity, 1, &answer, &kept);
  if (answer && form) *form = std::move(kept);
  return answer;
}

void TAnswerCache::CopyCachedAnswers(const TFileIdentity* identities, size_t count,
                                     PVRef<const void>* answers,
                                     std::shared_ptr<const TAnswerStreamForm>* forms) {
  std::vector<size_t> missed;
  {
    std::lock_guard<std::mutex> hold(fLock);
    const int64_t now = NowSeconds();
    for (size_t i = 0; i < count; ++i) {
      auto found = fIndex.find(identities[i]);
      if (found == fIndex.end()) {
        // The file is only asked whether it has the identity; decoding waits until the lock is
        // free, so that other threads' look-ups are not held up.
        if (fFile && fFile->Contains(identities[i])) missed.push_back(i);
        continue;
      }
      // Later hits end up further forward: identities A, B, C, all in memory, leave the list
      // starting C, B, A.
      fEntries.splice(fEntries.begin(), fEntries, found->second);
      found->second->usedSeconds = now;
      forms[i] = found->second->form;
      answers[i] = PVRef<const void>::Retain(found->second->answer.get());
    }
  }
  for (const size_t i : missed) {
    std::shared_ptr<const TAnswerStreamForm> form;
    // May still find nothing, as the file can have been exchanged since the lock was released; the
    // slots then stay untouched.
    if (PVRef<const void> answer = CopyFromFile(identities[i], &form)) {
      answers[i] = std::move(answer);
      forms[i] = std::move(form);
    }
  }
}

PVRef<const void> TAnswerCache::CopyFromFile(const TFileIdentity& identity,
                                             std::shared_ptr<const TAnswerStreamForm>* form) {
  // This reference keeps the file's bytes alive through the decoding, even if SetFile or Clear
  // drops the cache's own meanwhile.
  std::shared_ptr<const TAnswerCacheFile> file = GetFile();
  if (!file) return {};
  std::shared_ptr<const TAnswerStreamForm> read;
  PVRef<const void> answer = file->CopyAnswer(identity, &read);  // decoded without the lock
  if (!answer) return {};
  const PVRef<const PVURL> named = NamedFile(answer.get());
  *form = Keep(identity, named.get(), answer.get(), std::move(read));
  return answer;
}

std::shared_ptr<const TAnswerStreamForm> TAnswerCache::Insert(const TFileIdentity& identity,
                                                              const PVURL* file,
                                                              const void* answer) {
  if (answer == nullptr) return nullptr;
  std::shared_ptr<const TAnswerStreamForm> form = Keep(identity, file, answer, nullptr);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> hold(fLock);
    // Counted even when Keep found the answer too large to hold.
    ++fChanges;
    // Copied under the lock and called after it, so the handler may call back into the cache
    // without deadlock. One replaced in between can still run once more.
    handler = fChangeHandler;
  }
  if (handler) handler();
  return form;
}

std::shared_ptr<const TAnswerStreamForm> TAnswerCache::Keep(
    const TFileIdentity& identity, const PVURL* file, const void* answer,
    std::shared_ptr<const TAnswerStreamForm> form) {
  // Making the form and counting bytes both walk the whole answer, so they come before the lock.
  // An answer of 5000 bytes, a URL of 200 and a form of 3000 are charged 5000 + 200 + 256 + 3000 +
  // 160 = 8616.
  if (!form) form = TAnswerStreamForm::Make(answer);
  const size_t bytes = QNCountHeldBytes(answer) + QNCountHeldBytes(file) + kEntryOverheadBytes +
                       (form ? form->GetByteCount() + kFormOverheadBytes : 0);
  std::lock_guard<std::mutex> hold(fLock);
  // The old entry goes before the size test, so an oversized answer still displaces the outdated
  // one, and its caller still gets the form.
  if (auto found = fIndex.find(identity); found != fIndex.end()) {
    fBytes -= found->second->bytes;
    fEntries.erase(found->second);
    fIndex.erase(found);
  }
  if (bytes > fMaxBytes) return form;
  fEntries.push_front(TEntry{identity, PVRef<const PVURL>::Retain(file),
                             PVRef<const void>::Retain(answer), form, bytes, NowSeconds()});
  fIndex.emplace(identity, fEntries.begin());
  fBytes += bytes;
  // With a bound of 1000, 900 held and 300 added, entries leave from the back until at most 1000
  // remain. The new one is at the front and fits alone, so it survives.
  EvictLocked();
  return form;
}

// The caller must hold fLock.
void TAnswerCache::EvictLocked() {
  while (fBytes > fMaxBytes && !fEntries.empty()) {
    fBytes -= fEntries.back().bytes;
    // Before pop_back, because the key is read from the entry itself.
    fIndex.erase(fEntries.back().identity);
    fEntries.pop_back();
  }
}

void TAnswerCache::Clear() {
  std::lock_guard<std::mutex> hold(fLock);
  fIndex.clear();
  fEntries.clear();
  fBytes = 0;
  // fChanges and the handler are left as they are, and the handler is not called.
  fFile.reset();
}

void TAnswerCache::SetFile(std::shared_ptr<const TAnswerCacheFile> file) {
  std::lock_guard<std::mutex> hold(fLock);
  fFile = std::move(file);
}

std::shared_ptr<const TAnswerCacheFile> TAnswerCache::GetFile() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fFile;
}

void TAnswerCache::SetChangeHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(fLock);
  fChangeHandler = std::move(handler);
}

uint64_t TAnswerCache::GetChangeCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fChanges;
}

std::vector<TAnswerCache::TKeptAnswer> TAnswerCache::CopyAnswers() const {
  std::lock_guard<std::mutex> hold(fLock);
  std::vector<TKeptAnswer> answers;
  answers.reserve(fEntries.size());
  // The order matters to TAnswerCacheFile::Write, which keeps the leading records that fit and
  // drops the rest.
  for (const TEntry& entry : fEntries) {
    answers.push_back(TKeptAnswer{entry.identity, PVRef<const void>::Retain(entry.answer.get()),
                                  entry.usedSeconds});
  }
  return answers;
}

bool TAnswerCache::MayAnswer() const {
  std::lock_guard<std::mutex> hold(fLock);
  // True promises nothing for a given identity, only that asking is not pointless.
  return !fEntries.empty() || (fFile && fFile->GetCount() > 0);
}

size_t TAnswerCache::GetCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fEntries.size();
}

size_t TAnswerCache::GetByteCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fBytes;
}
