#include "worker/answer_cache.h"

#include <malloc.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sanitizer_build.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "worker/parser_pool.h"
#include "worker/parsing/file_answer.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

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

TFileIdentity Identity(uint64_t inode, int64_t mtime = 1) {
  return TFileIdentity{1, inode, 100, mtime, 7};
}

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
  PVRef<const void> error =
      PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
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
  PVRef<const void> error =
      PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
  cache.Insert(Identity(1), url.get(), Faces(url.get(), 4000).get());
  cache.Insert(Identity(2), url.get(), error.get());
  cache.Insert(Identity(3), url.get(), Faces(url.get(), 4000).get());
  const TFileIdentity identities[] = {Identity(3), Identity(2, 5), Identity(7), Identity(2),
                                      Identity(1)};
  constexpr size_t kCount = std::size(identities);
  PVRef<const void> marker =
      PVAdopt(static_cast<const void*>(PVStringCreateWithCString("untouched")));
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
  for (uint64_t i = 1; i <= 3; ++i)
    bounded.Insert(Identity(i), url.get(), Faces(url.get(), 4000).get());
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
  for (uint64_t i = 1; i <= 3; ++i)
    cache.Insert(Identity(i), url.get(), Faces(url.get(), 4000).get());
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
        if (!cache.CopyAnswer(id, url.get()))
          cache.Insert(id, url.get(), Faces(url.get(), 64).get());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.GetByteCount(), size_t{64 << 10});
  EXPECT_GT(cache.GetCount(), 0u);
}

// Bytes the C library has handed out and not been given back.
size_t LiveHeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A graph of its own equal to answer, as the worker makes one for each parse: decoded from its
// stream.
PVRef<const void> Decoded(const void* answer) {
  TPVFlattenContext flat(PVDataCreateMutable(0), true);
  flat.Flatten(answer);
  TPVResurrectContext context(reinterpret_cast<uint64_t>(flat.GetBytePtr()),
                              static_cast<uint64_t>(flat.GetLength()));
  return PVAdopt(context.Resurrect());
}

// The cache's bound holds for the memory its entries really take: filled far past a lowered
// bound with one kind of answer, each a graph of its own under a URL of its own (a long path,
// as deep font trees have), the heap grows by no more than the bound (and the blocks the value
// library keeps for reuse on this thread, 4 MiB at most), and by more than half of it, so that
// the bound is not met by charging far more than is held.
TEST(AnswerCacheTest, TheBoundHoldsForTheMemoryEntriesReallyTake) {
  if (GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator keeps no C library count";
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  TParserPoolOptions options;
  options.parsers = 1;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const std::string longFolder = "/home/someone/.local/share/fonts/" + std::string(120, 'f') + "/";
  for (const char* name : {"not-a-font.ttf", "sans.ttf", "collection.ttc", "variable.ttf"}) {
    std::vector<TFontFile> files;
    files.push_back(OpenFontFile(WorkerFixture(name)));
    const PVRef<const void> parsed = std::move(pool->ParseFiles(std::move(files))[0]);
    ASSERT_TRUE(parsed) << name;
    constexpr size_t kBound = 16u << 20;
    constexpr size_t kKeptBlocks = 4u << 20;
    size_t grown = 0;
    {
      TAnswerCache cache(kBound);
      const size_t before = LiveHeapBytes();
      // Until the entries make four bounds, so that each place is taken by several in turn.
      size_t entries = 1;
      for (uint64_t inode = 0; inode < entries; ++inode) {
        const std::string path = longFolder + std::to_string(inode) + "-" + name;
        const PVRef<const void> answer =
            Decoded(QNCopyAnswerForFile(parsed.get(), Url(path.c_str()).get()).get());
        cache.Insert(Identity(inode), Url(path.c_str()).get(), answer.get());
        if (inode == 0) entries = 4 * kBound / cache.GetByteCount() + 1;
      }
      const size_t after = LiveHeapBytes();
      grown = after > before ? after - before : 0;
      EXPECT_LE(cache.GetByteCount(), kBound) << name;
    }
    EXPECT_LE(grown, kBound + kKeptBlocks) << name;
    EXPECT_GE(grown, kBound / 2) << name;
  }
}

}  // namespace
