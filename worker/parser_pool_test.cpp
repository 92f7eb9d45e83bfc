#include "worker/parser_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "worker/parser_pool_testing.h"
#include "worker/parsing/parser_protocol.h"
#include "worker/resource_shortage.h"
#include "platform/base/sanitizer_build.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

int KernelLandlockABI() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

int ErrnoOf(const PVRef<const void>& answer) {
  int value = -1;
  if (PVGetTypeID(answer.get()) != PVNumberGetTypeID()) return -1;
  PVNumberGetValue(static_cast<const PVNumber*>(answer.get()), kPVNumberIntType, &value);
  return value;
}

PVIndex ErrorCode(const void* answer) {
  if (!QNIsWorkerError(answer)) return 0;
  return PVErrorGetCode(static_cast<const PVError*>(answer));
}

// For the tests that make a parser misbehave.
#define GM_REQUIRE_PARSER_TEST_HOOKS() \
  if (!kGMParserTestHooksBuilt) GTEST_SKIP() << "this build has no parser test hooks"

std::vector<std::string> FixtureFonts() {
  return {"sans.ttf",        "serif-bold.otf",  "sans.woff",     "collection.ttc", "variable.ttf",
          "broken-cmap.ttf", "broken-name.ttf", "truncated.ttf", "not-a-font.ttf", "rejected.bdf"};
}

std::vector<std::string> InstalledDejaVuFonts() {
  std::vector<std::string> fonts;
  std::error_code error;
  for (const char* folder : {"/usr/share/fonts/truetype/dejavu"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".ttf") fonts.push_back(entry.path().string());
  }
  std::sort(fonts.begin(), fonts.end());
  return fonts;
}

class ParserPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (WorkerFixtureDirectory().empty()) return;
    TParserPoolOptions options;
    options.parsers = 4;
    options.testHooks = kGMParserTestHooksBuilt;
    sPool = TParserPool::Create(options, &sError).release();
  }
  static void TearDownTestSuite() {
    delete sPool;
    sPool = nullptr;
  }
  void SetUp() override {
    if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
    ASSERT_NE(sPool, nullptr) << sError;
  }
  static PVRef<const void> Parse(const std::string& path, TParserPool* pool = sPool) {
    std::vector<TFontFile> files;
    files.push_back(OpenFontFile(path));
    return std::move(pool->ParseFiles(std::move(files))[0]);
  }
  static TParserPool* sPool;
  static std::string sError;
};
TParserPool* ParserPoolTest::sPool = nullptr;
std::string ParserPoolTest::sError;

// Every file beneath $GM_WORKER_AGREEMENT_DIR, when it is set: for a larger corpus by hand.
std::vector<std::string> ExtraCorpus() {
  std::vector<std::string> files;
  const char* folder = std::getenv("GM_WORKER_AGREEMENT_DIR");
  if (folder == nullptr) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Every face of every fixture and installed DejaVu font, through the confined parsers, against
// fc-query on the same file, property by property.
TEST_F(ParserPoolTest, AgreesWithFontconfigFaceByFace) {
  std::vector<std::string> paths;
  for (const auto& name : FixtureFonts()) paths.push_back(WorkerFixture(name));
  for (const auto& path : InstalledDejaVuFonts()) paths.push_back(path);
  for (const auto& path : ExtraCorpus()) paths.push_back(path);
  std::vector<TFontFile> files;
  for (const auto& path : paths) files.push_back(OpenFontFile(path));
  const std::vector<PVRef<const void>> answers = sPool->ParseFiles(std::move(files));
  ASSERT_EQ(answers.size(), paths.size());
  size_t faces = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::vector<TFaceText> expected = QueryWithFontconfig(paths[i]);
    if (expected.empty()) {
      EXPECT_EQ(ErrorCode(answers[i].get()), kGMErrorNotAFont);
      continue;
    }
    const std::vector<TFaceText> actual = DescribeAnswer(answers[i].get());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t f = 0; f < expected.size(); ++f) {
      for (const auto& property : kComparedProperties)
        EXPECT_EQ(actual[f].at(property), expected[f].at(property))
            << "face " << f << " " << property;
    }
    faces += expected.size();
  }
  EXPECT_GE(faces, 14u);
}

TEST_F(ParserPoolTest, ParsersRunConfinedAndHoldOnlyTheirChannel) {
  const int abi = KernelLandlockABI();
  EXPECT_EQ(sPool->GetLandlockABI(), abi);
  for (pid_t pid : TParserPoolTesting::IdleParserPids(*sPool)) {
    // A parser is not dumpable, so its descriptors are root's to list.
    std::vector<std::string> descriptors;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      descriptors.push_back(entry.path().filename());
    if (!error || geteuid() == 0) {
      EXPECT_EQ(descriptors, std::vector<std::string>{"3"}) << "parser " << pid;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, seccomp;
    while (std::getline(status, line))
      if (line.rfind("Seccomp:", 0) == 0) seccomp = line;
    EXPECT_EQ(seccomp, "Seccomp:\t2") << "parser " << pid;
  }
}

// A confined parser opens no path (not the font it is parsing either, nor through its own
// descriptor), execs nothing and makes no socket.
TEST_F(ParserPoolTest, ConfinedParserIsRefused) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  const std::string font = WorkerFixture("sans.ttf");
  TFontFile file = OpenFontFile(font);
  struct TCase {
    const char* label;
    EParserCommand command;
    std::string path;
    int fd;
  } cases[] = {
      {"open /etc/passwd", EParserCommand::kTryOpenPath, "/etc/passwd", -1},
      {"open the font by path", EParserCommand::kTryOpenPath, font, file.fd.Get()},
      {"open a missing path", EParserCommand::kTryOpenPath, "/nonexistent/x", -1},
      {"open the font through /proc/self/fd", EParserCommand::kTryOpenFont, "", file.fd.Get()},
      {"exec /bin/true", EParserCommand::kTryExec, "/bin/true", -1},
      {"make a socket", EParserCommand::kTrySocket, "", -1},
      // Shared memory would not count against the parser's data limit.
      {"map shared memory", EParserCommand::kTryMapShared, "", -1},
      // What its zygote may do, its parsers may not.
      {"fork", EParserCommand::kTryFork, "", -1},
  };
  for (const TCase& c : cases) {
    // EPERM is the filter's answer: the call never reached the kernel's path walk.
    EXPECT_EQ(ErrnoOf(TParserPoolTesting::Run(*sPool, c.command, c.path, c.fd)), EPERM) << c.label;
  }
  EXPECT_EQ(sPool->GetReplacedCount(), 0u);
}

TEST_F(ParserPoolTest, ErrorValuesOfFilesThatCannotBeParsed) {
  const uint64_t replaced = sPool->GetReplacedCount();
  std::vector<TFontFile> files;
  files.push_back(OpenFontFile(WorkerFixture("not-a-font.ttf")));
  files.push_back(OpenFontFile(WorkerFixtureDirectory()));
  files.push_back(OpenFontFile("/nonexistent/font.ttf"));
  const std::filesystem::path empty = WorkerFixture("empty.ttf");
  std::ofstream(empty.string()).close();
  files.push_back(OpenFontFile(empty.string()));
  // FreeType opens it and fontconfig turns its face down: no font, and no parser gone wrong.
  files.push_back(OpenFontFile(WorkerFixture("rejected.bdf")));
  const std::vector<PVRef<const void>> answers = sPool->ParseFiles(std::move(files));
  EXPECT_EQ(ErrorCode(answers[0].get()), kGMErrorNotAFont);
  EXPECT_EQ(ErrorCode(answers[1].get()), kGMErrorUnreadable);  // a directory
  EXPECT_EQ(ErrorCode(answers[2].get()), kGMErrorUnreadable);  // no descriptor
  EXPECT_EQ(ErrorCode(answers[3].get()), kGMErrorNotAFont);
  EXPECT_EQ(ErrorCode(answers[4].get()), kGMErrorNotAFont);
  EXPECT_EQ(sPool->GetReplacedCount(), replaced);
  std::filesystem::remove(empty);
}

TEST_F(ParserPoolTest, FacesNameTheirFileAndContent) {
  const PVRef<const void> answer = Parse(WorkerFixture("collection.ttc"));
  ASSERT_EQ(PVGetTypeID(answer.get()), PVArrayGetTypeID());
  const auto* faces = static_cast<const PVArray*>(answer.get());
  ASSERT_EQ(PVArrayGetCount(faces), 3);
  PVRef<const PVString> fileKey = PVAdopt(PVStringCreateWithCString("file"));
  PVRef<const PVString> idKey = PVAdopt(PVStringCreateWithCString("contentid"));
  TFontFile expected = OpenFontFile(WorkerFixture("collection.ttc"));
  const void* firstID = nullptr;
  for (PVIndex i = 0; i < 3; ++i) {
    const auto* face = static_cast<const PVDictionary*>(PVArrayGetValueAtIndex(faces, i));
    EXPECT_TRUE(PVEqual(PVDictionaryGetValue(face, fileKey.get()), expected.url.get()));
    const void* id = PVDictionaryGetValue(face, idKey.get());
    ASSERT_EQ(PVGetTypeID(id), PVUUIDGetTypeID());
    const PVUUIDBytes bytes = PVUUIDGetBytes(static_cast<const PVUUID*>(id));
    EXPECT_EQ(bytes.byte[6] >> 4, 8);
    EXPECT_EQ(bytes.byte[8] >> 6, 2);
    if (firstID == nullptr) firstID = id;
    EXPECT_TRUE(PVEqual(id, firstID));
  }
}

// Several callers at once, and a file spread over the parsers by face index, give what one
// caller with one parser per file gets.
TEST_F(ParserPoolTest, ConcurrentCallersAndFanOutAgree) {
  TParserPoolOptions options;
  options.parsers = 3;
  options.fanOutBytes = 1;  // every file is spread
  options.cacheBytes = 0;
  std::string error;
  std::unique_ptr<TParserPool> spread = TParserPool::Create(options, &error);
  ASSERT_NE(spread, nullptr) << error;
  const std::vector<std::string> names = FixtureFonts();
  auto parseAll = [&](TParserPool* pool) {
    std::vector<TFontFile> files;
    for (const auto& name : names) files.push_back(OpenFontFile(WorkerFixture(name)));
    return pool->ParseFiles(std::move(files));
  };
  const std::vector<PVRef<const void>> reference = parseAll(sPool);
  std::vector<std::vector<PVRef<const void>>> results(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] { results[t] = parseAll(t % 2 == 0 ? spread.get() : sPool); });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t)
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_TRUE(PVEqual(results[t][i].get(), reference[i].get()))
          << names[i] << " in caller " << t;
  EXPECT_EQ(spread->GetReplacedCount(), 0u);
}

TEST_F(ParserPoolTest, CachedAnswersUntilTheFileChanges) {
  const std::string path = WorkerFixture("changing.ttf");
  std::filesystem::copy_file(WorkerFixture("sans.ttf"), path,
                             std::filesystem::copy_options::overwrite_existing);
  const PVRef<const void> first = Parse(path);
  const PVRef<const void> again = Parse(path);
  EXPECT_EQ(first.get(), again.get());  // the cached object, no parse
  // Rewritten in place with other bytes of the same size.
  std::filesystem::copy_file(WorkerFixture("broken-cmap.ttf"), path,
                             std::filesystem::copy_options::overwrite_existing);
  const PVRef<const void> changed = Parse(path);
  EXPECT_NE(changed.get(), first.get());
  EXPECT_FALSE(PVEqual(changed.get(), first.get()));
  std::filesystem::remove(path);
}

// A parser that hangs, runs out of memory or crashes is killed and replaced; its file gets the
// error value and the other parses, in flight at the same time, are answered as usual.
TEST_F(ParserPoolTest, FaultyParsersAreReplacedWhileOthersAnswer) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  TParserPoolOptions options;
  options.parsers = 2;
  // The sanitizer's allocator fills memory several times slower; the hang waits the longer.
  options.parseTimeLimit = std::chrono::milliseconds(GM_ADDRESS_SANITIZER ? 2000 : 300);
  options.memoryLimit = 32ULL << 20;
  options.testHooks = true;
  options.cacheBytes = 0;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const PVRef<const void> reference = Parse(WorkerFixture("sans.ttf"));

  struct TCase {
    const char* label;
    EParserCommand command;
    std::vector<PVIndex> codes;
  } cases[] = {
      {"hang", EParserCommand::kHang, {kGMErrorTimedOut}},
#if GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER
      // Where malloc returns null, a sanitizer's allocator reports and dies when the limit
      // refuses it memory, and its report, short of memory too, may fail a check of its own
      // and wait for ever on a lock: the parser is killed at the time limit then. Either
      // way it is gone and the file has its error.
      {"memory", EParserCommand::kExhaustMemory,
       {kGMErrorTooLarge, kGMErrorCrashed, kGMErrorTimedOut}},
      {"memory through new", EParserCommand::kExhaustByNew,
       {kGMErrorTooLarge, kGMErrorCrashed, kGMErrorTimedOut}},
#else
      {"memory", EParserCommand::kExhaustMemory, {kGMErrorTooLarge}},
      // std::bad_alloc unwinds through the allocator's and the unwinder's locks.
      {"memory through new", EParserCommand::kExhaustByNew, {kGMErrorTooLarge}},
#endif
      {"crash", EParserCommand::kCrash, {kGMErrorCrashed}},
  };
  uint64_t replaced = 0;
  for (const TCase& c : cases) {
    PVRef<const void> faulty;
    std::thread fault([&] { faulty = TParserPoolTesting::Run(*pool, c.command); });
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(PVEqual(Parse(WorkerFixture("sans.ttf"), pool.get()).get(), reference.get()))
          << c.label;
    fault.join();
    const PVIndex code = ErrorCode(faulty.get());
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
        << c.label << " gave " << code;
    EXPECT_EQ(pool->GetReplacedCount(), ++replaced) << c.label;
    EXPECT_EQ(pool->GetParserCount(), 2u) << c.label;
  }
  EXPECT_TRUE(PVEqual(Parse(WorkerFixture("variable.ttf"), pool.get()).get(),
                      Parse(WorkerFixture("variable.ttf")).get()));
}

// A file that hangs, exhausts or crashes its parser costs one parse: asked again it gets the
// same answer from the cache and no parser is replaced, until the file changes.
TEST_F(ParserPoolTest, AFileThatBreaksItsParserCostsOneParseUntilItChanges) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  TParserPoolOptions options;
  options.parsers = 2;
  options.parseTimeLimit = std::chrono::milliseconds(GM_ADDRESS_SANITIZER ? 2000 : 300);
  options.memoryLimit = 32ULL << 20;
  options.testHooks = true;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const struct {
    const char* hook;
    std::vector<PVIndex> codes;
  } cases[] = {
      {kGMParserHookHang, {kGMErrorTimedOut}},
      {kGMParserHookCrash, {kGMErrorCrashed}},
      // A sanitizer's allocator may die or wedge instead of failing the allocation.
      {kGMParserHookExhaustMemory,
       GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER
           ? std::vector<PVIndex>{kGMErrorTooLarge, kGMErrorCrashed, kGMErrorTimedOut}
           : std::vector<PVIndex>{kGMErrorTooLarge}},
  };
  uint64_t replaced = 0;
  for (const auto& c : cases) {
    const std::string path = WorkerFixture(std::string(c.hook) + ".ttf");
    std::filesystem::copy_file(WorkerFixture("sans.ttf"), path,
                               std::filesystem::copy_options::overwrite_existing);
    const PVIndex code = ErrorCode(Parse(path, pool.get()).get());
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
        << c.hook << " gave " << code;
    EXPECT_EQ(pool->GetReplacedCount(), ++replaced) << c.hook;
    EXPECT_EQ(ErrorCode(Parse(path, pool.get()).get()), code) << c.hook;
    EXPECT_EQ(pool->GetReplacedCount(), replaced) << c.hook << ": parsed again";
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);  // changed: asked again
    std::this_thread::sleep_for(std::chrono::milliseconds(10));     // past a coarse clock's tick
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(Parse(path, pool.get()));
    EXPECT_EQ(pool->GetReplacedCount(), ++replaced) << c.hook << ": not parsed again";
    std::filesystem::remove(path);
  }
}

// Started on demand, a pool starts no parser until a file needs one, then all of them; an
// answer no parser could give (none starts) says nothing of the file and is not kept.
TEST_F(ParserPoolTest, StartedOnDemandParsersStartWithTheFirstParseAndAFailureToStartIsNotKept) {
  TParserPoolOptions options;
  options.parsers = 2;
  options.startOnDemand = true;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  EXPECT_EQ(pool->GetParserCount(), 0u);
  EXPECT_TRUE(PVEqual(Parse(WorkerFixture("sans.ttf"), pool.get()).get(),
                      Parse(WorkerFixture("sans.ttf")).get()));
  EXPECT_EQ(pool->GetParserCount(), 2u);

  options.parserExecutable = "/bin/false";  // runs, and never says it is ready
  std::unique_ptr<TParserPool> broken = TParserPool::Create(options, &error);
  ASSERT_NE(broken, nullptr) << error;
  EXPECT_EQ(ErrorCode(Parse(WorkerFixture("sans.ttf"), broken.get()).get()), kGMErrorCrashed);
  EXPECT_EQ(broken->GetCache()->GetCount(), 0u);
  options.parserExecutable = "/nonexistent/glyphmill-parser";
  EXPECT_EQ(TParserPool::Create(options, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/glyphmill-parser"), std::string::npos) << error;
}

// The processes whose parent is this one.
size_t ChildCount() {
  size_t count = 0;
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (worker_test::ReadFile(entry.path() / "status").find(parent) != std::string::npos) ++count;
  }
  return count;
}

// Started on demand, the parsers start behind the first calls that need one: calls at once,
// more than the parsers, are each answered as a pool started ahead answers them, and a pool
// ended while its parsers still start ends every one of them.
TEST_F(ParserPoolTest, StartedOnDemandCallsAtOnceAreAnsweredAndAnEndWhileStartingLeavesNoParser) {
  TParserPoolOptions options;
  options.parsers = 3;
  options.startOnDemand = true;
  options.cacheBytes = 0;  // every call parses
  const PVRef<const void> expected = Parse(WorkerFixture("sans.ttf"));
  std::string error;
  const size_t children = ChildCount();
  {
    std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
    ASSERT_NE(pool, nullptr) << error;
    std::vector<PVRef<const void>> answers(8);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < answers.size(); ++i) {
      callers.emplace_back([&, i] { answers[i] = Parse(WorkerFixture("sans.ttf"), pool.get()); });
    }
    for (std::thread& caller : callers) caller.join();
    for (const PVRef<const void>& answer : answers)
      EXPECT_TRUE(PVEqual(answer.get(), expected.get()));
    EXPECT_EQ(pool->GetParserCount(), 3u);
  }
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
    ASSERT_NE(pool, nullptr) << error;
    EXPECT_TRUE(PVEqual(Parse(WorkerFixture("sans.ttf"), pool.get()).get(), expected.get()));
  }
  EXPECT_EQ(ChildCount(), children);
}

}  // namespace

namespace {

const void* Get(const void* dictionary, const char* key) {
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), name.get());
}

// The family names of an answer's faces, one text.
std::string Families(const void* answer) {
  if (PVGetTypeID(answer) != PVArrayGetTypeID())
    return "error " + std::to_string(ErrorCode(answer));
  std::string text;
  const auto* faces = static_cast<const PVArray*>(answer);
  for (PVIndex i = 0; i < PVArrayGetCount(faces); ++i) {
    const void* families = Get(PVArrayGetValueAtIndex(faces, i), "family");
    if (families == nullptr || PVGetTypeID(families) != PVArrayGetTypeID()) continue;
    const auto* names = static_cast<const PVArray*>(families);
    for (PVIndex n = 0; n < PVArrayGetCount(names); ++n) {
      char name[4096] = {};
      PVStringGetCString(static_cast<const PVString*>(PVArrayGetValueAtIndex(names, n)), name,
                         sizeof name);
      text += std::string(name) + ";";
    }
  }
  return text;
}

// A copy of a fixture under a name that holds a test hook.
std::string HookedCopy(const std::string& hook, const std::string& fixture = "sans.ttf") {
  const std::string path = WorkerFixture(hook + "-" + fixture);
  std::filesystem::copy_file(WorkerFixture(fixture), path,
                             std::filesystem::copy_options::overwrite_existing);
  return path;
}

// A parse that runs out of memory makes its file "too large", an answer that stands: cached,
// so the file is not parsed again until it changes. With room, the same file parses.
TEST_F(ParserPoolTest, ParseOutOfMemoryIsTooLargeAndCached) {
#if GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator dies where malloc returns null";
#endif
  TParserPoolOptions options;
  options.parsers = 1;
  options.memoryLimit = 2ULL << 20;  // the bomb's table alone needs 8 MiB
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const PVRef<const void> first = Parse(WorkerFixture("bomb.woff"), pool.get());
  EXPECT_EQ(ErrorCode(first.get()), kGMErrorTooLarge);
  EXPECT_EQ(pool->GetReplacedCount(), 1u);  // its parser reached its limit
  const PVRef<const void> again = Parse(WorkerFixture("bomb.woff"), pool.get());
  EXPECT_EQ(again.get(), first.get());  // from the cache, no parse
  EXPECT_EQ(pool->GetReplacedCount(), 1u);
  EXPECT_EQ(PVGetTypeID(Parse(WorkerFixture("bomb.woff")).get()), PVArrayGetTypeID());  // 256 MiB
}

// A parser taken over by a hostile file knows no other file and its lies stay its own: it
// cannot tell one caller what another caller's file held, nor answer for the other files of
// its own caller, nor have a lie kept in the cache for everyone.
TEST_F(ParserPoolTest, AHostileParserSeesNoOtherFileAndItsLiesAreNotKept) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  TParserPoolOptions options;
  options.parsers = 1;  // one parser for everything, were parsers reused
  options.testHooks = true;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const std::string victim = WorkerFixture("serif-bold.otf");
  const std::string truth = Families(Parse(WorkerFixture("sans.ttf")).get());
  ASSERT_EQ(truth.find("forged"), std::string::npos);

  // One caller's file, then another caller's hostile one.
  const PVRef<const void> victims = Parse(victim, pool.get());
  ASSERT_EQ(PVGetTypeID(victims.get()), PVArrayGetTypeID());
  const std::string told = Families(Parse(HookedCopy(kGMParserHookLie), pool.get()).get());
  EXPECT_EQ(told, "none;") << "the hostile parser learnt of " << told;

  // The hostile file first, then a well-known font in the same call, then that font again.
  std::vector<TFontFile> files;
  files.push_back(OpenFontFile(HookedCopy(kGMParserHookLie, "collection.ttc")));
  files.push_back(OpenFontFile(WorkerFixture("sans.ttf")));
  const std::vector<PVRef<const void>> answers = pool->ParseFiles(std::move(files));
  EXPECT_EQ(Families(answers[1].get()), truth);
  EXPECT_EQ(Families(Parse(WorkerFixture("sans.ttf"), pool.get()).get()), truth);
}

// A parser that floods its answer is cut off at the bound: its file has "crashed", and the
// parses beside it are answered.
TEST_F(ParserPoolTest, AFloodedAnswerIsCutOffAtItsBound) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  const PVRef<const void> reference = Parse(WorkerFixture("variable.ttf"));
  const uint64_t replaced = sPool->GetReplacedCount();
  std::vector<TFontFile> files;
  files.push_back(OpenFontFile(HookedCopy(kGMParserHookFlood)));
  files.push_back(OpenFontFile(WorkerFixture("variable.ttf")));
  const std::vector<PVRef<const void>> answers = sPool->ParseFiles(std::move(files));
  EXPECT_EQ(ErrorCode(answers[0].get()), kGMErrorCrashed);
  EXPECT_TRUE(PVEqual(answers[1].get(), reference.get()));
  EXPECT_EQ(sPool->GetReplacedCount(), replaced + 1);
}

// Large files (here every file from 64 KiB on) together hold at most half of the parsers:
// while two of them, each spread over the parsers, hang until the time limit, another call's
// ordinary file is answered at once rather than after them.
TEST_F(ParserPoolTest, LargeFilesLeaveParsersForOtherCalls) {
  GM_REQUIRE_PARSER_TEST_HOOKS();
  TParserPoolOptions options;
  options.parsers = 4;
  options.fanOutBytes = 64 << 10;
  options.parseTimeLimit = std::chrono::milliseconds(GM_ADDRESS_SANITIZER ? 3000 : 1500);
  options.testHooks = true;
  options.cacheBytes = 0;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  std::vector<std::string> large;
  for (const char* name : {"one.ttf", "two.ttf"}) {
    large.push_back(WorkerFixture(std::string(kGMParserHookHang) + "-" + name));
    std::ofstream(large.back()) << std::string(128 << 10, 'x');
  }
  std::vector<PVRef<const void>> hung(large.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < large.size(); ++i)
    callers.emplace_back([&, i] { hung[i] = Parse(large[i], pool.get()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are parsing by now
  const auto asked = std::chrono::steady_clock::now();
  const PVRef<const void> answer = Parse(WorkerFixture("sans.ttf"), pool.get());
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(PVGetTypeID(answer.get()), PVArrayGetTypeID());
  EXPECT_LT(waited, options.parseTimeLimit / 2);
  for (auto& caller : callers) caller.join();
  for (const auto& timedOut : hung) EXPECT_EQ(ErrorCode(timedOut.get()), kGMErrorTimedOut);
  for (const auto& path : large) std::filesystem::remove(path);
}

// A zygote is retired after its share of forks, long before its lifetime limits, and a new
// one takes its place without a parse going wrong.
TEST_F(ParserPoolTest, ZygotesRetireAfterTheirForks) {
  TParserPoolOptions options;
  options.parsers = 1;
  options.forksPerZygote = 3;
  options.cacheBytes = 0;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const std::vector<pid_t> first = TParserPoolTesting::IdleParserPids(*pool);
  const PVRef<const void> reference = Parse(WorkerFixture("sans.ttf"));
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(PVEqual(Parse(WorkerFixture("sans.ttf"), pool.get()).get(), reference.get()));
  EXPECT_EQ(pool->GetReplacedCount(), 0u);
  EXPECT_EQ(pool->GetParserCount(), 1u);
  EXPECT_NE(TParserPoolTesting::IdleParserPids(*pool), first);
}

}  // namespace

namespace {

// A parser that cannot be had for want of this process's descriptors makes the request's
// resource error, never an answer about the file, and leaves the zygote sound for the next call.
TEST(ParserPoolShortage, NoDescriptorForAParserIsTheResourceErrorNotAnAnswer) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  if (GM_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers' checks need descriptors the test takes away";
  TParserPoolOptions options;
  options.parsers = 1;
  options.cacheBytes = 0;
  std::string error;
  std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  const auto files = [] {
    std::vector<TFontFile> one;
    one.push_back(OpenFontFile(WorkerFixture("sans.ttf")));
    return one;
  };
  std::vector<TFontFile> asked = files();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor from here on
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  bool refused = false;
  try {
    pool->ParseFiles(std::move(asked));
  } catch (const TOutOfResources&) {
    refused = true;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(refused);
  const std::vector<PVRef<const void>> answers = pool->ParseFiles(files());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(PVGetTypeID(answers[0].get()), PVArrayGetTypeID());
}

}  // namespace
