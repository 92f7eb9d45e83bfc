#include "worker/answer_stream_form.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "worker/answer_cache_file.h"
#include "worker/directory_listings.h"
#include "worker/domain_answer.h"
#include "worker/parsing/file_answer.h"
#include "worker/file_urls.h"
#include "worker/font_answers.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

TBytes Flattened(const void* value) {
  PVRef<PVData> stream = QNCopySplicedValueBytes(value, nullptr);
  if (!stream) return {};
  const uint8_t* bytes = PVDataGetBytePtr(stream.get());
  return TBytes(bytes, bytes + PVDataGetLength(stream.get()));
}

// What the form writes naming file into a context, and into a spliced stream.
TBytes Written(const TAnswerStreamForm& form, const PVURL* file) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  form.Write(context, file);
  TSplicedStream stream(0, nullptr);
  form.Write(stream, file);
  TBytes spliced(stream.GetWholeLength());
  stream.CopyTo(spliced.data());
  const TBytes written(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
  EXPECT_EQ(spliced, written);
  return written;
}

PVRef<const PVString> Str(const char* text) { return PVAdopt(PVStringCreateWithCString(text)); }

PVRef<const PVURL> Url(const std::string& path) { return QNCreateFileURL(path); }

// A face of the usual value types, with "file" placed at position filePlace among its entries.
PVRef<const void> Face(const PVURL* file, int index, size_t filePlace) {
  PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  const int64_t number = index;
  PVRef<const PVNumber> indexValue = PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &number));
  const double weight = 80.5;
  PVRef<const PVNumber> weightValue = PVAdopt(PVNumberCreate(kPVNumberFloat64Type, &weight));
  PVRef<const PVString> family = Str("Sans \xC3\xA9tude");
  const void* names[] = {family.get()};
  PVRef<const PVArray> families = PVAdopt(PVArrayCreate(names, 1, &kPVTypeArrayCallBacks));
  PVRef<const PVString> en = Str("en"), fr = Str("fr");
  const void* languages[] = {en.get(), fr.get()};
  PVRef<const PVSet> lang = PVAdopt(PVSetCreate(languages, 2, &kPVTypeSetCallBacks));
  std::vector<std::pair<const char*, const void*>> entries = {{"family", families.get()},
                                                              {"index", indexValue.get()},
                                                              {"weight", weightValue.get()},
                                                              {"lang", lang.get()},
                                                              {"outline", PVBooleanGetTrue()}};
  entries.insert(entries.begin() + static_cast<long>(filePlace), {"file", file});
  for (const auto& [key, value] : entries) PVDictionarySetValue(face.get(), Str(key).get(), value);
  return PVRef<const void>::Adopt(face.release());
}

// An array of the faces, which it takes over.
PVRef<const void> Faces(std::vector<PVRef<const void>> faces) {
  std::vector<const void*> elements;
  for (const auto& face : faces) elements.push_back(face.get());
  return PVAdopt(static_cast<const void*>(PVArrayCreate(
      elements.data(), static_cast<PVIndex>(elements.size()), &kPVTypeArrayCallBacks)));
}

template <typename... T>
std::vector<PVRef<const void>> List(T... faces) {
  std::vector<PVRef<const void>> list;
  (list.push_back(std::move(faces)), ...);
  return list;
}

// The form writes, for the URL it was made with and for any other, what flattening the answer
// naming that URL writes.
TEST(AnswerStreamForm, WritesWhatTheAnswerNamingTheFileFlattensTo) {
  PVRef<const PVURL> source = Url("/fonts/a.ttf");
  const std::vector<PVRef<const void>> answers = List(
      Faces(List(Face(source.get(), 0, 0))), Faces(List(Face(source.get(), 0, 3))),
      Faces(List(Face(source.get(), 0, 5))),  // "file" last
      Faces(List(Face(source.get(), 0, 2), Face(source.get(), 1, 2), Face(source.get(), 2, 4))));
  std::vector<PVRef<const PVURL>> files;
  for (const char* path :
       {"/fonts/a.ttf",  // the source's own
        "/b", "/a/much/longer/path/than/the/thirty/bytes/a/short/url/has/font.otf",
        "/with space/and \xC3\xA9/and%/x.ttf"}) {  // escaped on the way
    files.push_back(Url(path));
  }
  for (size_t a = 0; a < answers.size(); ++a) {
    std::shared_ptr<const TAnswerStreamForm> form = TAnswerStreamForm::Make(answers[a].get());
    ASSERT_TRUE(form) << a;
    EXPECT_EQ(form->GetFaceCount(),
              static_cast<size_t>(PVArrayGetCount(static_cast<const PVArray*>(answers[a].get()))));
    EXPECT_EQ(Written(*form, source.get()), Flattened(answers[a].get())) << a;
    for (size_t f = 0; f < files.size(); ++f) {
      PVRef<const void> copy = QNCopyAnswerForFile(answers[a].get(), files[f].get());
      EXPECT_EQ(Written(*form, files[f].get()), Flattened(copy.get())) << a << " " << f;
    }
  }
}

// An answer read back from the cache file comes with a form cut from the bytes read: it writes,
// for any URL, what the form made from the answer writes. A record that does not decode is
// refused when asked, and the others still read.
TEST(AnswerStreamForm, TheFormReadFromTheCacheFileIsTheFormMade) {
  TPrivateRuntimeDirectory runtime;
  ASSERT_FALSE(runtime.Path().empty());
  std::string error;
  pvbase::TUniqueFd directory = QNOpenAnswerCacheDirectory(runtime.Path() + "/cache", &error);
  ASSERT_TRUE(directory) << error;
  PVRef<const PVURL> source = Url("/fonts/a.ttf");
  // A face holding another URL equal to its file's, under another key: no hole goes there.
  PVRef<const void> twin = Face(source.get(), 0, 1);
  PVRef<const PVURL> equal = Url("/fonts/a.ttf");
  PVDictionarySetValue(static_cast<PVDictionary*>(const_cast<void*>(twin.get())),
                       Str("source").get(), equal.get());
  const std::vector<PVRef<const void>> answers = List(
      Faces(List(Face(source.get(), 0, 0))), Faces(List(Face(source.get(), 0, 5))),
      Faces(List(Face(source.get(), 0, 2), Face(source.get(), 1, 2), Face(source.get(), 2, 4))),
      Faces(List(std::move(twin))),
      PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont))));
  std::vector<TBytes> streams;
  for (const auto& answer : answers) streams.push_back(Flattened(answer.get()));
  TBytes cut = streams[0];
  cut.resize(cut.size() - 3);  // checksummed with the file, yet no whole value
  std::vector<TAnswerCacheRecord> records;
  for (size_t i = 0; i <= streams.size(); ++i) {
    const TBytes& bytes = i < streams.size() ? streams[i] : cut;
    records.push_back(TAnswerCacheRecord{TFileIdentity{1, i + 1, 10, 20, 30}, 1, bytes.data(),
                                         bytes.size()});
  }
  ASSERT_TRUE(TAnswerCacheFile::Write(directory.Get(), records, 1 << 20, &error)) << error;
  std::string problem;
  const auto file = TAnswerCacheFile::Load(directory.Get(), &problem);
  ASSERT_TRUE(file) << problem;
  std::shared_ptr<const TAnswerStreamForm> form;
  EXPECT_FALSE(file->CopyAnswer(records.back().identity, &form));
  EXPECT_FALSE(form);
  std::vector<PVRef<const PVURL>> files;
  for (const char* path : {"/fonts/a.ttf", "/b", "/with space/and \xC3\xA9/x.ttf"})
    files.push_back(Url(path));
  for (size_t a = 0; a < answers.size(); ++a) {
    PVRef<const void> read = file->CopyAnswer(records[a].identity, &form);
    ASSERT_TRUE(read) << a;
    EXPECT_TRUE(PVEqual(read.get(), answers[a].get())) << a;
    std::shared_ptr<const TAnswerStreamForm> made = TAnswerStreamForm::Make(answers[a].get());
    ASSERT_EQ(!form, !made) << a;
    if (!made) continue;
    EXPECT_EQ(form->GetFaceCount(), made->GetFaceCount()) << a;
    for (size_t f = 0; f < files.size(); ++f)
      EXPECT_EQ(Written(*form, files[f].get()), Written(*made, files[f].get())) << a << " " << f;
  }
}

// A long stream is copied in parts on threads: the same bytes as its pieces one after another,
// and any range of it as that range of them, at piece ends and within pieces.
TEST(SplicedStream, ALongStreamCopiedInPartsIsItsPiecesInOrder) {
  std::mt19937 random(7);
  TBytes held(1u << 20);
  for (uint8_t& byte : held) byte = static_cast<uint8_t>(random());
  TSplicedStream stream(0, nullptr);
  TBytes expected;
  while (expected.size() < 3 * TSplicedStream::kCopyBytesPerThread + 12345) {
    TBytes own(random() % 3000);
    for (uint8_t& byte : own) byte = static_cast<uint8_t>(random());
    stream.StreamOut(own.data(), 1, static_cast<long>(own.size()));
    expected.insert(expected.end(), own.begin(), own.end());
    const size_t from = random() % held.size(), length = random() % (held.size() - from) % 200000;
    stream.AppendHeld(held.data() + from, length);
    expected.insert(expected.end(), held.begin() + static_cast<long>(from),
                    held.begin() + static_cast<long>(from + length));
  }
  ASSERT_EQ(stream.GetWholeLength(), expected.size());
  TBytes copied(expected.size());
  stream.CopyTo(copied.data());
  EXPECT_EQ(copied, expected);
  for (int k = 0; k < 50; ++k) {
    const size_t begin = random() % expected.size(),
                 end = begin + random() % (expected.size() - begin);
    TBytes range(end - begin);
    stream.CopyRange(range.data(), begin, end);
    ASSERT_TRUE(std::equal(range.begin(), range.end(), expected.begin() + static_cast<long>(begin)))
        << begin << " " << end;
  }
}

TEST(AnswerStreamForm, IsMadeOnlyForFaceArraysNamingOneFile) {
  PVRef<const PVURL> a = Url("/a.ttf"), b = Url("/b.ttf");
  PVRef<PVDictionary> noFile = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVDictionarySetValue(noFile.get(), Str("family").get(), Str("x").get());
  PVRef<const void> notADictionary = PVRef<const void>::Adopt(Str("face").release());
  PVRef<const void> error =
      PVAdopt(static_cast<const void*>(QNCreateWorkerError(kGMErrorNotAFont)));
  const std::vector<PVRef<const void>> answers =
      List(PVRef<const void>::Retain(error.get()), Faces({}),
           Faces(List(Face(a.get(), 0, 0), Face(b.get(), 1, 0))),
           Faces(List(Face(a.get(), 0, 0), PVRef<const void>::Retain(noFile.get()))),
           Faces(List(PVRef<const void>::Retain(notADictionary.get()))), PVRef<const void>());
  const char* labels[] = {"an error value",
                          "an empty array",
                          "faces naming two files",
                          "a face naming none",
                          "an element that is no face",
                          "null"};
  ASSERT_EQ(answers.size(), std::size(labels));
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_FALSE(TAnswerStreamForm::Make(answers[i].get())) << labels[i];
}

// The directory and domain replies written through stand-ins carry the bytes of the answers
// themselves: with files parsed now, with every answer from the cache (the tree looked up on
// several threads ahead of the walk), and with hard links that name one cached file by several
// URLs.
class SplicedReply : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
    ASSERT_FALSE(fRuntime.Path().empty());
    TParserPoolOptions options;
    options.parsers = 2;
    std::string error;
    fPool = TParserPool::Create(options, &error);
    ASSERT_TRUE(fPool) << error;
    options.cacheBytes = 0;  // every file parsed, walked one by one: the reference
    fUncached = TParserPool::Create(options, &error);
    ASSERT_TRUE(fUncached) << error;
    fLibrary = fRuntime.Path() + "/share";
    const std::string fonts = fLibrary + "/fonts";
    fs::create_directories(fonts + "/links/deeper");
    fs::create_directories(fLibrary + "/Fonts");
    for (const char* name : {"sans.ttf", "serif-bold.otf", "collection.ttc", "variable.ttf",
                             "sans.woff", "not-a-font.ttf", "truncated.ttf"}) {
      fs::copy_file(WorkerFixture(name), fonts + "/" + name);
    }
    fs::create_hard_link(fonts + "/collection.ttc", fonts + "/links/other name.ttc");
    fs::create_hard_link(fonts + "/variable.ttf", fonts + "/links/deeper/v.ttf");
    fs::create_hard_link(fonts + "/sans.ttf", fLibrary + "/Fonts/sans-again.ttf");
    fs::create_symlink(fonts + "/serif-bold.otf", fonts + "/links/to-serif");
    // Subdirectories without links, which a warm scan looks up on several threads.
    for (const char* folder : {"more/a", "more/b", "other"})
      fs::create_directories(fonts + "/" + folder);
    fs::create_hard_link(fonts + "/sans.woff", fonts + "/more/a/w.woff");
    // Names whose URLs need escapes, one of them beyond ASCII (its URL made another way).
    fs::create_hard_link(fonts + "/sans.ttf", fonts + "/more/a/caf\xC3\xA9 100%.ttf");
    fs::create_hard_link(fonts + "/serif-bold.otf", fonts + "/more/a/#[x].otf");
    fs::create_hard_link(fonts + "/collection.ttc", fonts + "/more/b/c.ttc");
    fs::create_hard_link(fonts + "/collection.ttc", fonts + "/more/c.ttc");
    fs::copy_file(WorkerFixture("not-a-font.ttf"), fonts + "/other/text.ttf");
    fs::create_hard_link(fonts + "/variable.ttf", fonts + "/other/v.ttf");
    // A directory large enough that a warm scan looks its files up on several threads (its
    // link keeps it from being looked up whole with the other subdirectories).
    fs::create_directories(fonts + "/many");
    fs::create_symlink(fonts + "/sans.ttf", fonts + "/many/link.ttf");
    for (int i = 0; i < 300; ++i) {
      const std::string name = fonts + "/many/" + std::to_string(i);
      if (i % 100 == 7) {
        fs::copy_file(WorkerFixture("not-a-font.ttf"), name + ".txt");
      } else {
        fs::create_hard_link(fonts + (i % 2 ? "/sans.ttf" : "/serif-bold.otf"), name + ".ttf");
      }
    }
    for (const std::string& path : {fLibrary, fLibrary + "/Fonts"}) {
      char* token = nullptr;
      ASSERT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token), 0);
      ASSERT_EQ(fGrants.ConsumeToken(path.c_str(), token), 0);
      std::free(token);
    }
  }

  static TBytes Spliced(const void* value, const TSplicedAnswers& spliced) {
    PVRef<PVData> stream = QNCopySplicedValueBytes(value, &spliced);
    if (!stream) return {};
    const uint8_t* bytes = PVDataGetBytePtr(stream.get());
    return TBytes(bytes, bytes + PVDataGetLength(stream.get()));
  }

  TBytes Directory(bool splice, TParserPool* pool = nullptr) {
    PVRef<const PVURL> directory = QNCreateFileURL(fLibrary + "/fonts", true);
    TSplicedAnswers spliced;
    PVRef<const void> answer = QNCopyDirectoryAnswer(pool ? *pool : *fPool, fGrants,
                                                     directory.get(), splice ? &spliced : nullptr);
    EXPECT_EQ(spliced.IsEmpty(), !splice);
    return splice ? Spliced(answer.get(), spliced) : Flattened(answer.get());
  }

  TBytes Domains(bool splice, TParserPool* pool = nullptr) {
    TSplicedAnswers spliced;
    PVRef<const PVDictionary> answer =
        QNCopyDomainAnswer(pool ? pool : fPool.get(), fGrants, {fLibrary, fLibrary + "/Fonts"},
                           kPVUserDomainMask, true, splice ? &spliced : nullptr);
    return splice ? Spliced(answer.get(), spliced) : Flattened(answer.get());
  }

  TPrivateRuntimeDirectory fRuntime;
  std::unique_ptr<TParserPool> fPool;
  std::unique_ptr<TParserPool> fUncached;
  std::string fLibrary;
  TPVSandboxGrantSet fGrants;
};

TEST_F(SplicedReply, DirectoryBytesEqualTheAnswersFlatten) {
  const TBytes reference = Directory(false, fUncached.get());
  ASSERT_GT(reference.size(), 1000u);
  EXPECT_EQ(Directory(true), reference);   // parsed now (later hard links from the cache)
  EXPECT_EQ(Directory(false), reference);  // every answer from the cache
  EXPECT_EQ(Directory(true), reference);
  fPool->GetCache()->Clear();
  EXPECT_EQ(Directory(false), reference);  // the links' answers cached first under other URLs now
  EXPECT_EQ(Directory(true), reference);
}

// A warm scan answers what the tree holds now, deep in it as well: a file written over in place
// (same inode and name, no new entry in its directory), one added, one removed, a FIFO, and a
// directory that cannot be listed.
TEST_F(SplicedReply, AWarmDirectoryAnswerFollowsChangesBeneathTheTree) {
  const std::string fonts = fLibrary + "/fonts";
  ASSERT_EQ(Directory(true), Directory(false, fUncached.get()));  // the cache filled
  const auto rewrite = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  };
  const struct {
    const char* label;
    std::function<void()> change;
  } changes[] = {
      {"a text file written over with a font",
       [&] { rewrite(WorkerFixture("sans.ttf"), fonts + "/other/text.ttf"); }},
      {"a file of a large folder written over",
       [&] { rewrite(WorkerFixture("sans.ttf"), fonts + "/many/107.txt"); }},
      {"a font added deep in the tree",
       [&] { fs::copy_file(WorkerFixture("variable.ttf"), fonts + "/more/b/new.ttf"); }},
      {"a font removed", [&] { fs::remove(fonts + "/more/a/w.woff"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo((fonts + "/more/pipe.ttf").c_str(), 0600), 0); }},
      {"a folder that cannot be listed",
       [&] {
         fs::create_directories(fonts + "/closed");
         fs::copy_file(WorkerFixture("sans.ttf"), fonts + "/closed/sans.ttf");
         fs::permissions(fonts + "/closed", fs::perms::none);
       }},
  };
  for (const auto& c : changes) {
    c.change();
    const TBytes reference = Directory(false, fUncached.get());
    EXPECT_EQ(Directory(true), reference) << c.label;
    EXPECT_EQ(Directory(false), reference) << c.label;
  }
  fs::permissions(fonts + "/closed", fs::perms::owner_all);
}

// Once the tree's folders have settled, a warm scan takes their kept listings: a change to any
// of them is still answered, each in a folder whose listing was kept.
TEST_F(SplicedReply, AWarmAnswerOfASettledTreeFollowsChangesToItsFolders) {
  const std::string fonts = fLibrary + "/fonts";
  std::this_thread::sleep_for(kGMListingSettleTime + std::chrono::milliseconds(100));
  ASSERT_EQ(Directory(true),
            Directory(false, fUncached.get()));  // the cache filled, the listings kept
  const struct {
    const char* label;
    std::function<void()> change;
  } changes[] = {
      {"a font added deep in the tree",
       [&] { fs::copy_file(WorkerFixture("variable.ttf"), fonts + "/more/b/new.ttf"); }},
      {"a font removed", [&] { fs::remove(fonts + "/more/a/w.woff"); }},
      {"a font renamed in a large folder",
       [&] { fs::rename(fonts + "/many/12.ttf", fonts + "/many/12 again.ttf"); }},
      {"a folder with a font added",
       [&] {
         fs::create_directories(fonts + "/other/new");
         fs::copy_file(WorkerFixture("sans.ttf"), fonts + "/other/new/sans.ttf");
       }},
      {"a font added at the top",
       [&] { fs::copy_file(WorkerFixture("sans.woff"), fonts + "/top.woff"); }},
  };
  for (const auto& c : changes) {
    c.change();
    const TBytes reference = Directory(false, fUncached.get());
    EXPECT_EQ(Directory(true), reference) << c.label;
  }
}

TEST_F(SplicedReply, DomainBytesEqualTheAnswersFlatten) {
  const TBytes reference = Domains(false, fUncached.get());
  ASSERT_GT(reference.size(), 1000u);
  EXPECT_EQ(Domains(true), reference);
  EXPECT_EQ(Domains(false), reference);
  EXPECT_EQ(Domains(true), reference);
}

}  // namespace
