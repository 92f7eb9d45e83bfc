/*
 * Exercises TAnswerCache through its lookups, inserts and counters: an entry is found by file
 * identity, its answer names the URL asked for, and a byte bound pushes out the least recently
 * used. Small helpers build the URLs, the face arrays and the identities, and a face array is made
 * heavy by lengthening its family name. Each test builds caches of its own, so no state passes
 * between them.
 */
#include "worker/answer_cache.h"

#include <thread>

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

// Only the inode and the modification time vary between identities made here, so a test that needs
// another size changes the field itself.
TFileIdentity Identity(uint64_t inode, int64_t mtime = 1) { return TFileIdentity{1, inode, 100, mtime}; }

TEST(AnswerCacheTest, AnswersByIdentity) {
  TAnswerCache cache;
  PVRef<const PVURL> url = Url("/f/a.ttf");
  PVRef<const void> answer = Faces(url.get());
  cache.Insert(Identity(1), url.get(), answer.get());
  EXPECT_EQ(cache.CopyAnswer(Identity(1), url.get()).get(), answer.get());
  EXPECT_FALSE(cache.CopyAnswer(Identity(1, 2), url.get()));  // modified since
  EXPECT_FALSE(cache.CopyAnswer(Identity(2), url.get()));
  TFileIdentity bigger = Identity(1);
  bigger.size = 101;
  EXPECT_FALSE(cache.CopyAnswer(bigger, url.get()));
}

TEST(AnswerCacheTest, AnotherURLOfTheSameFileNamesItsOwnURL) {
  TAnswerCache cache;
  PVRef<const PVURL> url = Url("/f/a.ttf");
  PVRef<const PVURL> link = Url("/g/link.ttf");
  PVRef<const void> answer = Faces(url.get());
  cache.Insert(Identity(1), url.get(), answer.get());
  const PVRef<const void> viaLink = cache.CopyAnswer(Identity(1), link.get());
  ASSERT_TRUE(viaLink);
  // Compared by value with an array built for the link: the answer must be the stored one with the
  // link's URL in place of the first.
  EXPECT_TRUE(PVEqual(viaLink.get(), Faces(link.get()).get()));
  PVRef<const void> error = PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
  cache.Insert(Identity(2), url.get(), error.get());
  // An error value names no file, so the very same object is expected whichever URL asks.
  EXPECT_EQ(cache.CopyAnswer(Identity(2), link.get()).get(), error.get());
}

TEST(AnswerCacheTest, LeastRecentlyUsedGoFirstPastTheBound) {
  PVRef<const PVURL> url = Url("/f/a.ttf");
  size_t weight = 0;  // of one entry, as the cache counts it
  {
    TAnswerCache probe;
    probe.Insert(Identity(1), url.get(), Faces(url.get(), 4000).get());
    weight = probe.GetByteCount();
  }
  // Room for three and a half entries: three fit, a fourth makes four weights, and dropping one
  // entry brings the total back under the bound.
  TAnswerCache cache(3 * weight + weight / 2);
  for (uint64_t i = 1; i <= 3; ++i) cache.Insert(Identity(i), url.get(), Faces(url.get(), 4000).get());
  ASSERT_EQ(cache.GetCount(), 3u);
  EXPECT_TRUE(cache.CopyAnswer(Identity(1), url.get()));  // 1 is now the most recent
  cache.Insert(Identity(4), url.get(), Faces(url.get(), 4000).get());
  EXPECT_EQ(cache.GetCount(), 3u);
  // The lookup of 1 left 2 as the oldest, so 2 makes way for 4; without that lookup 1 would have
  // gone.
  EXPECT_FALSE(cache.CopyAnswer(Identity(2), url.get()));
  EXPECT_TRUE(cache.CopyAnswer(Identity(1), url.get()));
  EXPECT_TRUE(cache.CopyAnswer(Identity(4), url.get()));
  EXPECT_LE(cache.GetByteCount(), 3 * weight + weight / 2);
  cache.Insert(Identity(9), url.get(), Faces(url.get(), 100000).get());  // larger than the bound
  EXPECT_FALSE(cache.CopyAnswer(Identity(9), url.get()));
  // The oversized answer is refused without emptying the cache to make room for it.
  EXPECT_EQ(cache.GetCount(), 3u);
}

TEST(AnswerCacheTest, ManyThreads) {
  TAnswerCache cache(64 << 10);
  PVRef<const PVURL> url = Url("/f/a.ttf");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        // The thread number serves as modification time, so each thread has 50 identities of its
        // own and asks for each ten times.
        const TFileIdentity id = Identity(i % 50, t);
        if (!cache.CopyAnswer(id, url.get())) cache.Insert(id, url.get(), Faces(url.get(), 64).get());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.GetByteCount(), size_t{64 << 10});
  EXPECT_GT(cache.GetCount(), 0u);
}

}  // namespace
