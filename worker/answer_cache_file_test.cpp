/*
 * Writes, reads back, damages and clears the answer file in a real directory below a private
 * runtime directory. The fixture opens the cache directory and builds three answers with their
 * value streams; tests write those streams as records and judge the outcome from a fresh load, the
 * raw bytes or the directory's listing. Damage is done by patching fixed byte offsets, so these
 * tests are tied to the header and record layout and must change with it. Refusals are checked by
 * a piece of the message as well as by the null result.
 */
#include "worker/answer_cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <xxhash.h>

#include "platform/base/byte_order.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "stream/flatten_context.h"
#include "worker/parsing/worker_errors.h"

namespace {

namespace fs = std::filesystem;

// The bytes are copied into a vector, so that the result does not depend on the local context.
std::vector<uint8_t> StreamOf(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value);
  return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
}

PVRef<const void> Faces(const char* family) {
  PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString("family"));
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(family));
  PVDictionarySetValue(face.get(), key.get(), name.get());
  const void* element = face.get();
  return PVAdopt(static_cast<const void*>(PVArrayCreate(&element, 1, nullptr)));
}

// Only the inode varies, so two identities differ exactly when their inodes do.
TFileIdentity Identity(uint64_t inode) { return TFileIdentity{3, inode, 1000, 20, 30}; }

class AnswerCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    fPath = fRuntime.Path() + "/cache/glyphmill";
    std::string error;
    fDirectory = QNOpenAnswerCacheDirectory(fPath, &error);
    ASSERT_TRUE(fDirectory) << error;
    fAnswers.push_back(Faces("Mill Sans"));
    fAnswers.push_back(PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorCrashed))));
    fAnswers.push_back(Faces("Mill Serif"));
    // fStreams runs parallel to fAnswers. Records borrow pointers into it, so it must not change
    // while a write uses them.
    for (const auto& answer : fAnswers) fStreams.push_back(StreamOf(answer.get()));
  }

  // The three answers written, the first the most recently used.
  std::shared_ptr<const TAnswerCacheFile> WriteThree(
      uint64_t maxBytes = kGMAnswerCacheFileMaxBytes) {
    std::vector<TAnswerCacheRecord> records;
    for (size_t i = 0; i < fStreams.size(); ++i) {
      // Inodes 1, 2, 3 get last uses 100, 99, 98: most recently used first, the order Write
      // expects.
      records.push_back(TAnswerCacheRecord{Identity(i + 1), static_cast<int64_t>(100 - i),
                                           fStreams[i].data(), fStreams[i].size()});
    }
    std::string error;
    auto file = TAnswerCacheFile::Write(fDirectory.Get(), records, maxBytes, &error);
    // An ASSERT cannot be used in a function that returns a value, so callers may still get null.
    EXPECT_TRUE(file) << error;
    return file;
  }

  std::string FilePath() const { return fPath + "/" + kGMAnswerCacheFileName; }
  std::vector<uint8_t> Bytes() const {
    std::ifstream in(FilePath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Writes bytes over the file in place.
  void Rewrite(const std::vector<uint8_t>& bytes) const {
    // Truncating in place keeps the file's mode at 0600, so a load reaches the content checks
    // instead of refusing the file for its permissions.
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // Declared first and so destroyed last, after fDirectory has been closed.
  TPrivateRuntimeDirectory fRuntime;
  std::string fPath;
  pvbase::TUniqueFd fDirectory;
  std::vector<PVRef<const void>> fAnswers;
  std::vector<std::vector<uint8_t>> fStreams;
};

TEST_F(AnswerCacheFileTest, WrittenPrivatelyAndReadBackWhole) {
  WriteThree();
  struct stat status;
  ASSERT_EQ(stat(FilePath().c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(fPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  std::string problem;
  const auto file = TAnswerCacheFile::Load(fDirectory.Get(), &problem);
  ASSERT_TRUE(file) << problem;
  EXPECT_EQ(file->GetCount(), 3u);
  for (size_t i = 0; i < fAnswers.size(); ++i) {
    EXPECT_TRUE(PVEqual(file->CopyAnswer(Identity(i + 1)).get(), fAnswers[i].get())) << i;
  }
  // One nanosecond of change time, 31 instead of 30, is enough to make it another file.
  TFileIdentity changed = Identity(1);
  changed.changeNanoseconds += 1;
  EXPECT_FALSE(file->CopyAnswer(changed));
  // Nothing left beside it.
  size_t names = 0;
  // Counts each name but the answer file's, so a temporary file left by the write would show up
  // here.
  for (const auto& entry : fs::directory_iterator(fPath))
    names += entry.path().filename() != kGMAnswerCacheFileName;
  EXPECT_EQ(names, 0u);
}

TEST_F(AnswerCacheFileTest, TheLeastRecentlyUsedGoFirstPastTheBound) {
  // Room for the header, two records and the first two answers: the third, the oldest, goes.
  const uint64_t bound = 64 + 2 * 64 + fStreams[0].size() + fStreams[1].size();
  const auto file = WriteThree(bound);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetCount(), 2u);
  EXPECT_TRUE(file->Contains(Identity(1)));
  EXPECT_TRUE(file->Contains(Identity(2)));
  EXPECT_FALSE(file->Contains(Identity(3)));
  EXPECT_LE(Bytes().size(), bound);
}

// Each spoiling of a good file makes it one that is ignored, with what was wrong.
TEST_F(AnswerCacheFileTest, ADamagedOrForeignFileIsIgnored) {
  WriteThree();
  const std::vector<uint8_t> good = Bytes();
  // Sets the checksum right again, so that what is checked after it is reached.
  auto resealed = [](std::vector<uint8_t> bytes) {
    // The checksum sits at offset 32: magic 8, version 4, header size 4, entry count 8 and file
    // size 8 bytes come before it. It covers the bytes from 64 on, so a change to the index needs
    // resealing while a change to the header does not.
    pvbase::StoreHost<uint64_t>(bytes.data() + 32,
                                XXH3_64bits(bytes.data() + 64, bytes.size() - 64));
    return bytes;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Each takes its bytes
  // by value and returns the spoiled copy.
  const struct {
    const char* label;
    std::vector<uint8_t> (*spoil)(std::vector<uint8_t>, decltype(resealed)&);
    const char* problem;
  } cases[] = {
      {"a byte of an answer flipped",
       [](std::vector<uint8_t> b, auto&) {
         // Answers follow the index, so the third byte from the end belongs to an answer, and only
         // the checksum can tell that it changed.
         b[b.size() - 3] ^= 0x40;
         return b;
       },
       "checksum"},
      {"cut short",
       [](std::vector<uint8_t> b, auto&) {
         // The header still gives the old file size, one byte more than is there.
         b.resize(b.size() - 1);
         return b;
       },
       "checksum"},
      {"shorter than a header",
       [](std::vector<uint8_t> b, auto&) {
         b.resize(40);
         return b;
       },
       "damaged"},
      {"another magic",
       [](std::vector<uint8_t> b, auto&) {
         b[0] = 'X';
         return b;
       },
       "header"},
      {"another format version",
       [](std::vector<uint8_t> b, auto&) {
         pvbase::StoreHost<uint32_t>(b.data() + 8, 2);
         return b;
       },
       "another version"},
      {"another fontconfig",
       [](std::vector<uint8_t> b, auto&) {
         pvbase::StoreHost<uint32_t>(b.data() + 40, 1);
         return b;
       },
       "another version"},
      {"an entry past the end",
       [](std::vector<uint8_t> b, auto& reseal) {
         // The first index record starts at 64 and its length field is 56 bytes in. A length equal
         // to the whole file must overrun, since the answer's offset is at least 64 + 3 * 64 =
         // 256.
         pvbase::StoreHost<uint64_t>(b.data() + 64 + 56, b.size());
         return reseal(std::move(b));
       },
       "outside the file"},
      {"an entry over the index",
       [](std::vector<uint8_t> b, auto& reseal) {
         // The offset field is 48 bytes into the record. Offset 64 is inside the file but points
         // at the index, so a check of the file's end alone would accept it.
         pvbase::StoreHost<uint64_t>(b.data() + 64 + 48, 64);
         return reseal(std::move(b));
       },
       "outside the file"},
      {"more entries than the file holds",
       [](std::vector<uint8_t> b, auto& reseal) {
         // 2^60 entries of 64 bytes make 2^66, which wraps to 0 in 64 bits, so a plain
         // multiplication would find the index fitting. The checksum itself holds here; the
         // message expected is the one shared with the size checks.
         pvbase::StoreHost<uint64_t>(b.data() + 16, uint64_t{1} << 60);
         return reseal(std::move(b));
       },
       "checksum"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the good bytes, so damage does not add up.
    Rewrite(c.spoil(good, resealed));
    std::string problem;
    EXPECT_FALSE(TAnswerCacheFile::Load(fDirectory.Get(), &problem)) << c.label;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.label << ": " << problem;
  }
  // An entry whose bytes are a whole value but no answer (a string) is none.
  PVRef<const PVString> text = PVAdopt(PVStringCreateWithCString("no answer"));
  const std::vector<uint8_t> stream = StreamOf(text.get());
  std::string error;
  const std::vector<TAnswerCacheRecord> records = {
      TAnswerCacheRecord{Identity(9), 1, stream.data(), stream.size()}};
  // This write replaces the last spoiled file. It succeeds because records are not judged by kind
  // when written; the load below accepts the file too, and only CopyAnswer turns the string away.
  ASSERT_TRUE(
      TAnswerCacheFile::Write(fDirectory.Get(), records, kGMAnswerCacheFileMaxBytes, &error))
      << error;
  std::string problem;
  const auto file = TAnswerCacheFile::Load(fDirectory.Get(), &problem);
  ASSERT_TRUE(file) << problem;
  EXPECT_FALSE(file->CopyAnswer(Identity(9)));
}

TEST_F(AnswerCacheFileTest, ADirectoryOrFileOthersCouldTouchIsRefused) {
  WriteThree();
  // The content stays good, so the mode alone can cause the refusal.
  ASSERT_EQ(chmod(FilePath().c_str(), 0644), 0);
  std::string problem;
  EXPECT_FALSE(TAnswerCacheFile::Load(fDirectory.Get(), &problem));
  EXPECT_NE(problem.find("0600"), std::string::npos) << problem;

  const std::string other = fRuntime.Path() + "/other";
  const struct {
    const char* label;
    void (*make)(const std::string& path);
    const char* refusal;
    bool needsRoot;
  } cases[] = {
      {"mode 0755",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // A separate chmod, because the umask cuts the mode given to mkdir: under 077, a mkdir
         // with 0755 would make 0700 and the case would test nothing.
         chmod(p.c_str(), 0755);
       },
       "open to other users", false},
      {"mode 0710",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // Search permission for the group alone, without read or write, is already too much.
         chmod(p.c_str(), 0710);
       },
       "open to other users", false},
      {"a link to a private directory",
       [](const std::string& p) {
         // The target is a private directory that would pass by itself, so only the link can be
         // what is refused.
         mkdir((p + "-target").c_str(), 0700);
         symlink((p + "-target").c_str(), p.c_str());
       },
       "no directory", false},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "no directory", false},
      {"another user's",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         if (chown(p.c_str(), 65534, 65534) != 0) return;
       },
       "belongs to another user", true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a directory away
    std::error_code ignored;
    fs::remove_all(other, ignored);
    // remove_all deletes a link without following it, so the target needs a removal of its own.
    fs::remove_all(other + "-target", ignored);
    c.make(other);
    std::string error;
    EXPECT_FALSE(QNOpenAnswerCacheDirectory(other, &error)) << c.label;
    EXPECT_NE(error.find(c.refusal), std::string::npos) << c.label << ": " << error;
  }
}

TEST_F(AnswerCacheFileTest, ClearingLeavesNothing) {
  WriteThree();
  // Leaves an empty answers.12345.tmp, as an interrupted write could. The descriptor is closed at
  // once, since only the name matters.
  close(openat(fDirectory.Get(), (std::string(kGMAnswerCacheFileName) + ".12345.tmp").c_str(),
               O_CREAT | O_WRONLY, 0600));
  std::string error;
  ASSERT_TRUE(QNClearAnswerCacheDirectory(fDirectory.Get(), &error)) << error;
  EXPECT_TRUE(fs::is_empty(fPath));
  std::string problem;
  EXPECT_FALSE(TAnswerCacheFile::Load(fDirectory.Get(), &problem));
  // An empty problem is how a caller tells a missing file from an ignored one, as both give null.
  EXPECT_EQ(problem, "");  // none: not a problem
}

}  // namespace
