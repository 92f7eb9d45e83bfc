#include "worker/answer_cache.h"

#include "stream/flatten_context.h"
#include "worker/file_answer.h"

// Bookkeeping of one entry beside its answer: list node, index slot, identity and URL.
static constexpr size_t kEntryOverheadBytes = 256;

TFileIdentity TFileIdentity::Of(const struct stat& status) {
  TFileIdentity id;
  id.device = status.st_dev;
  id.inode = status.st_ino;
  id.size = status.st_size;
  id.modificationNanoseconds = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  id.changeNanoseconds = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return id;
}

size_t TAnswerCache::THash::operator()(const TFileIdentity& id) const {
  uint64_t h = id.device * 0x9E3779B97F4A7C15ULL;
  h ^= id.inode + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(id.size) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(id.modificationNanoseconds) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(id.changeNanoseconds) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

PVRef<const void> TAnswerCache::CopyAnswer(const TFileIdentity& identity, const PVURL* file,
                                           std::shared_ptr<const TAnswerStreamForm>* form) {
  PVRef<const void> answer;
  PVRef<const PVURL> cachedFile;
  {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fIndex.find(identity);
    if (found == fIndex.end()) return {};
    fEntries.splice(fEntries.begin(), fEntries, found->second);
    answer = PVRef<const void>::Retain(found->second->answer.get());
    cachedFile = PVRef<const PVURL>::Retain(found->second->file.get());
    if (form) *form = found->second->form;
  }
  if (PVEqual(cachedFile.get(), file)) return answer;
  return QNCopyAnswerForFile(answer.get(), file);
}

PVRef<const void> TAnswerCache::CopyCachedAnswer(const TFileIdentity& identity,
                                                 std::shared_ptr<const TAnswerStreamForm>* form) {
  PVRef<const void> answer;
  std::shared_ptr<const TAnswerStreamForm> kept;
  CopyCachedAnswers(&identity, 1, &answer, &kept);
  if (answer && form) *form = std::move(kept);
  return answer;
}

void TAnswerCache::CopyCachedAnswers(const TFileIdentity* identities, size_t count, PVRef<const void>* answers,
                                     std::shared_ptr<const TAnswerStreamForm>* forms) {
  std::lock_guard<std::mutex> hold(fLock);
  for (size_t i = 0; i < count; ++i) {
    auto found = fIndex.find(identities[i]);
    if (found == fIndex.end()) continue;
    fEntries.splice(fEntries.begin(), fEntries, found->second);
    forms[i] = found->second->form;
    answers[i] = PVRef<const void>::Retain(found->second->answer.get());
  }
}

std::shared_ptr<const TAnswerStreamForm> TAnswerCache::Insert(const TFileIdentity& identity, const PVURL* file,
                                                              const void* answer) {
  if (answer == nullptr) return nullptr;
  std::shared_ptr<const TAnswerStreamForm> form = TAnswerStreamForm::Make(answer);
  const size_t bytes = static_cast<size_t>(TPVFlattenContext::EstimateSize(answer)) + kEntryOverheadBytes +
                       (form ? form->GetByteCount() : 0);
  std::lock_guard<std::mutex> hold(fLock);
  if (auto found = fIndex.find(identity); found != fIndex.end()) {
    fBytes -= found->second->bytes;
    fEntries.erase(found->second);
    fIndex.erase(found);
  }
  if (bytes > fMaxBytes) return form;
  fEntries.push_front(
      TEntry{identity, PVRef<const PVURL>::Retain(file), PVRef<const void>::Retain(answer), form, bytes});
  fIndex.emplace(identity, fEntries.begin());
  fBytes += bytes;
  EvictLocked();
  return form;
}

void TAnswerCache::EvictLocked() {
  while (fBytes > fMaxBytes && !fEntries.empty()) {
    fBytes -= fEntries.back().bytes;
    fIndex.erase(fEntries.back().identity);
    fEntries.pop_back();
  }
}

void TAnswerCache::Clear() {
  std::lock_guard<std::mutex> hold(fLock);
  fIndex.clear();
  fEntries.clear();
  fBytes = 0;
}

size_t TAnswerCache::GetCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fEntries.size();
}

size_t TAnswerCache::GetByteCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fBytes;
}
