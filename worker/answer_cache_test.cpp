#include "worker/answer_cache.h"

#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker/worker_errors.h"

namespace {

PVRef<const PVURL> Url(const char* path) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(path));
  return PVAdopt(PVURLCreateWithFileSystemPath(string.get(), false));
}

// A face array of one face naming file, weighing about bytes.
PVRef<const void> Faces(const PVURL* file, size_t bytes = 16) {
  PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<const PVString> fileKey = PVAdopt(PVStringCreateWithCString("file"));
  PVRef<const PVString> nameKey = PVAdopt(PVStringCreateWithCString("family"));
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(std::string(bytes, 'x').c_str()));
  PVDictionarySetValue(face.get(), fileKey.get(), file);
  PVDictionarySetValue(face.get(), nameKey.get(), name.get());
  const void* element = face.get();
  return PVAdopt(static_cast<const void*>(PVArrayCreate(&element, 1, nullptr)));
}

TFileIdentity Identity(uint64_t inode, int64_t mtime = 1) { return TFileIdentity{1, inode, 100, mtime, 7}; }

TEST(AnswerCacheTest, AnswersByIdentity) {
  TAnswerCache cache;
  PVRef<const PVURL> url = Url("/f/a.ttf");
  PVRef<const void> answer = Faces(url.get());
  cache.Insert(Identity(1), url.get(), answer.get());
  EXPECT_EQ(cache.CopyAnswer(Identity(1), url.get()).get(), answer.get());
  EXPECT_FALSE(cache.CopyAnswer(Identity(1, 2), url.get()));  // modified since
  EXPECT_FALSE(cache.CopyAnswer(Identity(2), url.get()));
  // Each field of the identity on its own names another file.
  void (*const changes[])(TFileIdentity&) = {
      [](TFileIdentity& id) { id.device = 2; },
      [](TFileIdentity& id) { id.size = 101; },
      [](TFileIdentity& id) { id.changeNanoseconds = 8; },  // rewritten, size and time set back
  };
  for (auto change : changes) {
    TFileIdentity other = Identity(1);
    change(other);
    EXPECT_FALSE(cache.CopyAnswer(other, url.get()));
  }
}

TEST(AnswerCacheTest, AnotherURLOfTheSameFileNamesItsOwnURL) {
  TAnswerCache cache;
  PVRef<const PVURL> url = Url("/f/a.ttf");
  PVRef<const PVURL> link = Url("/g/link.ttf");
  PVRef<const void> answer = Faces(url.get());
  cache.Insert(Identity(1), url.get(), answer.get());
  const PVRef<const void> viaLink = cache.CopyAnswer(Identity(1), link.get());
  ASSERT_TRUE(viaLink);
  EXPECT_TRUE(PVEqual(viaLink.get(), Faces(link.get()).get()));
  PVRef<const void> error = PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
  cache.Insert(Identity(2), url.get(), error.get());
  EXPECT_EQ(cache.CopyAnswer(Identity(2), link.get()).get(), error.get());
}

// Many identities looked up at once: each slot as its own look-up gives it, a miss untouched,
// and every hit counted as used.
TEST(AnswerCacheTest, ABatchAnswersEachIdentityAsItsOwnLookUpDoes) {
  PVRef<const PVURL> url = Url("/f/a.ttf");
  size_t weight = 0;
  {
    TAnswerCache probe;
    probe.Insert(Identity(1), url.get(), Faces(url.get(), 4000).get());
    weight = probe.GetByteCount();
  }
  TAnswerCache cache;
  PVRef<const void> error = PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
  cache.Insert(Identity(1), url.get(), Faces(url.get(), 4000).get());
  cache.Insert(Identity(2), url.get(), error.get());
  cache.Insert(Identity(3), url.get(), Faces(url.get(), 4000).get());
  const TFileIdentity identities[] = {Identity(3), Identity(2, 5), Identity(7), Identity(2), Identity(1)};
  constexpr size_t kCount = std::size(identities);
  PVRef<const void> marker = PVAdopt(static_cast<const void*>(PVStringCreateWithCString("untouched")));
  std::vector<PVRef<const void>> answers(kCount);
  for (auto& answer : answers) answer = PVRef<const void>::Retain(marker.get());
  std::vector<std::shared_ptr<const TAnswerStreamForm>> forms(kCount);
  cache.CopyCachedAnswers(identities, kCount, answers.data(), forms.data());
  for (size_t i = 0; i < kCount; ++i) {
    std::shared_ptr<const TAnswerStreamForm> form;
    PVRef<const void> alone = cache.CopyCachedAnswer(identities[i], &form);
    EXPECT_EQ(answers[i].get(), alone ? alone.get() : marker.get()) << i;
    EXPECT_EQ(forms[i], form) << i;
  }
  EXPECT_TRUE(forms[0]);   // a face array has its stream form
  EXPECT_FALSE(forms[3]);  // an error value has none
  // A hit of a batch counts as used: 1, the oldest, stays past the bound and 2 goes.
  TAnswerCache bounded(3 * weight + weight / 2);
  for (uint64_t i = 1; i <= 3; ++i) bounded.Insert(Identity(i), url.get(), Faces(url.get(), 4000).get());
  bounded.CopyCachedAnswers(identities + 4, 1, answers.data(), forms.data());
  bounded.Insert(Identity(4), url.get(), Faces(url.get(), 4000).get());
  EXPECT_TRUE(bounded.CopyAnswer(Identity(1), url.get()));
  EXPECT_FALSE(bounded.CopyAnswer(Identity(2), url.get()));
}

TEST(AnswerCacheTest, LeastRecentlyUsedGoFirstPastTheBound) {
  PVRef<const PVURL> url = Url("/f/a.ttf");
  size_t weight = 0;  // of one entry, as the cache counts it
  {
    TAnswerCache probe;
    probe.Insert(Identity(1), url.get(), Faces(url.get(), 4000).get());
    weight = probe.GetByteCount();
  }
  TAnswerCache cache(3 * weight + weight / 2);
  for (uint64_t i = 1; i <= 3; ++i) cache.Insert(Identity(i), url.get(), Faces(url.get(), 4000).get());
  ASSERT_EQ(cache.GetCount(), 3u);
  EXPECT_TRUE(cache.CopyAnswer(Identity(1), url.get()));  // 1 is now the most recent
  cache.Insert(Identity(4), url.get(), Faces(url.get(), 4000).get());
  EXPECT_EQ(cache.GetCount(), 3u);
  EXPECT_FALSE(cache.CopyAnswer(Identity(2), url.get()));
  EXPECT_TRUE(cache.CopyAnswer(Identity(1), url.get()));
  EXPECT_TRUE(cache.CopyAnswer(Identity(4), url.get()));
  EXPECT_LE(cache.GetByteCount(), 3 * weight + weight / 2);
  cache.Insert(Identity(9), url.get(), Faces(url.get(), 100000).get());  // larger than the bound
  EXPECT_FALSE(cache.CopyAnswer(Identity(9), url.get()));
  EXPECT_EQ(cache.GetCount(), 3u);
}

TEST(AnswerCacheTest, ManyThreads) {
  TAnswerCache cache(64 << 10);
  PVRef<const PVURL> url = Url("/f/a.ttf");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        const TFileIdentity id = Identity(i % 50, t);
        if (!cache.CopyAnswer(id, url.get())) cache.Insert(id, url.get(), Faces(url.get(), 64).get());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.GetByteCount(), size_t{64 << 10});
  EXPECT_GT(cache.GetCount(), 0u);
}

}  // namespace
