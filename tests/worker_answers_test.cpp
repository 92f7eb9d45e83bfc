// The worker's domain, bookmark and registration answers through its real process, asked the
// way programs ask them: through the client library's queries, and through the message
// routines where the error reply's code is what is tested. One worker serves the whole suite
// on a private runtime directory, with a private XDG_DATA_HOME that the client and the worker
// both see. The client library keeps its service ports for the life of the process, so the
// runtime directory is made once per process: a repeated suite starts a fresh worker there,
// which the cached ports reach again as they would a restarted worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/glyphmill.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/pv_bookmark.h"
#include "platform/value/pv_search_path.h"
#include "sandbox/extensions.h"
#include "stream/flatten_context.h"
#include "tests/worker_process.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"
#include "worker/domain_answer.h"
#include "worker/file_urls.h"
#include "worker/parsing/font_validation.h"
#include "worker/registration_answer.h"
#include "worker/request_handler.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using worker_test::TWorkerProcess;

// Gives null for a null or for anything that is no dictionary, so lookups can be nested: a step
// that finds nothing hands null to the next one, and the test fails at its expectation. What it
// returns is not released by the callers and is used while the outer answer is held.
const void* Get(const void* dictionary, const void* key) {
  if (!dictionary || PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return nullptr;
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), key);
}
const void* Get(const void* dictionary, const char* key) {
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
  return Get(dictionary, name.get());
}
const void* GetDirectory(const void* dictionary, const std::string& path) {
  return Get(dictionary, QNCreateFileURL(path, true).get());
}
const void* GetFile(const void* dictionary, const std::string& path) {
  return Get(dictionary, QNCreateFileURL(path).get());
}
// Returns -1 for null and for what is neither dictionary nor array, which keeps a missing answer
// apart from an empty one (0). A loop that runs up to this count does nothing in either case.
PVIndex Count(const void* container) {
  if (!container) return -1;
  if (PVGetTypeID(container) == PVDictionaryGetTypeID()) {
    return PVDictionaryGetCount(static_cast<const PVDictionary*>(container));
  }
  if (PVGetTypeID(container) == PVArrayGetTypeID())
    return PVArrayGetCount(static_cast<const PVArray*>(container));
  return -1;
}
// The argument must be an array or null, since the elements are read by index. The set makes
// comparisons independent of the order in which the worker lists files, and elements that are no
// URL are passed over.
std::set<std::string> Paths(const void* urls) {
  std::set<std::string> paths;
  for (PVIndex i = 0; i < Count(urls); ++i) {
    const void* url = PVArrayGetValueAtIndex(static_cast<const PVArray*>(urls), i);
    if (PVGetTypeID(url) == PVURLGetTypeID())
      paths.insert(QNCopyFilePathOfURL(static_cast<const PVURL*>(url)));
  }
  return paths;
}
// An empty string stands for null or a value of another type, so comparing with the expected path
// fails with a readable message.
std::string PathOf(const void* url) {
  if (!url || PVGetTypeID(url) != PVURLGetTypeID()) return {};
  return QNCopyFilePathOfURL(static_cast<const PVURL*>(url));
}
// Here -1 means that the value is no error object, which covers null as well as a good answer. The
// tables of expected codes use -1 in the same sense.
PVIndex ErrorCode(const void* value) {
  if (!value || PVGetTypeID(value) != PVErrorGetTypeID()) return -1;
  return PVErrorGetCode(static_cast<const PVError*>(value));
}

// All tests share one worker and one set of files, so a test that adds fonts to the user's
// directories has to take them out again: the listing tests compare whole sets and exact counts.
class WorkerAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the worker unset when there are no fixtures. SetUp checks the same condition first
    // and skips, before it would assert that the worker runs.
    if (WorkerFixtureDirectory().empty()) return;
    if (!sRuntime) sRuntime = std::make_unique<TPrivateRuntimeDirectory>();
    // What the tests make goes in a folder made afresh each time the suite runs in this process.
    sFiles = sRuntime->Path() + "/files";
    // A folder that does not exist is no error here. On a repeated run the old files have to go,
    // because copy_file throws when its target exists.
    fs::remove_all(sFiles);
    fs::create_directories(sFiles);
    sData = sFiles + "/data";
    sFonts = sData + "/fonts";
    fs::create_directories(sFonts + "/sub");
    // This differs from the folder above in case alone, so the file system must tell the two names
    // apart. Both count as font directories of the user domain, which is why the tests expect two
    // entries there.
    fs::create_directories(sData + "/Fonts");
    // The text file is placed among the fonts on purpose: a listing with the flag false names it,
    // one with the flag true leaves it out.
    for (const char* name : {"sans.ttf", "collection.ttc", "not-a-font.ttf"}) {
      fs::copy_file(WorkerFixture(name), sFonts + "/" + name);
    }
    // Sits one level down so that the listings show whether subfolders are searched.
    fs::copy_file(WorkerFixture("variable.ttf"), sFonts + "/sub/variable.ttf");
    fs::copy_file(WorkerFixture("serif-bold.otf"), sData + "/Fonts/serif-bold.otf");
    // The client names its user directory from here, and the worker it starts inherits it.
    setenv("XDG_DATA_HOME", sData.c_str(), 1);
    // The worker's log goes to a file that SetUp prints when the worker is not running and that
    // the validation test searches for the reason of a refusal.
    sWorker =
        std::make_unique<TWorkerProcess>(sRuntime->Path(), sRuntime->Path() + "/worker.stderr");
  }
  static void TearDownTestSuite() {
    sWorker.reset();
    unsetenv("XDG_DATA_HOME");
  }
  void SetUp() override {
    if (WorkerFixtureDirectory().empty())
      GTEST_SKIP() << "python3 with fontTools is needed for the fixtures";
    ASSERT_TRUE(sWorker && sWorker->Pid() > 0)
        << worker_test::ReadFile(sRuntime->Path() + "/worker.stderr");
  }

  // Resolves the service name and looks it up in the runtime directory's name service on each
  // call. The caller owns the port it gets and releases it with PVIPCPortRelease after sending.
  static PVPortName Port() {
    char name[kGMServiceNameBufferSize];
    TSessionManager().ResolveServiceName(name, sizeof name, kGMServiceName);
    PVPortName port = kPVPortNull;
    PVNamesLookUp(name, &port);
    return port;
  }

  // The answer is adopted, so the returned reference releases it; it outlives the client object
  // made here.
  static PVRef<const void> Domains(unsigned long mask, bool flag) {
    TGlyphmill glyphmill;
    return PVAdopt(glyphmill.CopyDomainInfo(mask, flag));
  }

  // 14006 through the message routine: its status and the URL string.
  static int32_t ResolveRaw(const PVData* bookmark, std::string* url) {
    // The order matters: the size is read while the context still holds the buffer, and
    // OrphanBuffer then takes the buffer out of the context so that the message can carry it.
    TPVVMFlattenContext value(bookmark);
    const auto size = static_cast<uint32_t>(value.GetBufferSize());
    const uint64_t address = value.OrphanBuffer();
    // Zeroed, so a reply that writes no URL reads as an empty string. Its 2048 bytes are also the
    // limit that the test with the long path goes beyond.
    char returned[2048] = {};
    const PVPortName port = Port();
    const int32_t status = GMSendResolveBookmark(port, address, size, returned);
    PVIPCPortRelease(port);
    *url = returned;
    return status;
  }

  // 14002 through the message routine: its status; the region it brought is released.
  static int32_t RegisterRaw(const std::string& path, uint32_t option) {
    PVRef<const PVURL> url = QNCreateFileURL(path);
    const void* element = url.get();
    PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
    PVData* blob = nullptr;
    // The result is not checked, so that a path with no file behind it still reaches the worker
    // and the worker's own answer is what gets tested.
    QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, true);
    TVMDataFlattenContext extensions(blob);
    PVRelease(blob);
    const auto size = static_cast<uint32_t>(extensions.GetBufferSize());
    const uint64_t address = extensions.OrphanBuffer();
    char returned[2048] = {};
    OOLMemory reply;
    const PVPortName port = Port();
    const int32_t status = GMSendGetORVRegistrationInfoForFonttSandboxed(
        port, QNCopyURLBytes(url.get()).c_str(), address, size, option, returned, &reply.fAddress,
        &reply.fSize);
    PVIPCPortRelease(port);
    return status;
  }

  // The bookmark is made in the test's own process; the worker sees it for the first time when
  // asked to resolve it.
  static PVRef<const PVData> Bookmark(const std::string& path) {
    return PVAdopt(PVURLCreateBookmarkData(QNCreateFileURL(path).get()));
  }

  // Teardown leaves this directory in place. Tests that make folders directly in it, and not under
  // sFiles, must clear them before they start.
  static std::unique_ptr<TPrivateRuntimeDirectory> sRuntime;
  static std::unique_ptr<TWorkerProcess> sWorker;
  static std::string sFiles, sData, sFonts;
};

std::unique_ptr<TPrivateRuntimeDirectory> WorkerAnswers::sRuntime;
std::unique_ptr<TWorkerProcess> WorkerAnswers::sWorker;
std::string WorkerAnswers::sFiles, WorkerAnswers::sData, WorkerAnswers::sFonts;

// What a flag 0 listing of the directory should hold: its regular files and links to them.
std::set<std::string> FilesBeneath(const std::string& directory) {
  // A directory that does not exist gives the empty set, which callers use to pass over machines
  // without fonts.
  std::set<std::string> files;
  std::error_code error;
  if (!fs::is_directory(directory, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    bool index = false;
    // The index files are left out by exact name, because the worker's listing is expected not to
    // hold them.
    for (const char* skipped : kGMIndexFileNames) index |= name == skipped;
    // The check follows links, so a link to a regular file counts and a dangling one does not. The
    // iterator by default does not descend into linked directories.
    if (!index && entry.is_regular_file(error)) files.insert(entry.path().string());
  }
  return files;
}

// A file the grants cover but that cannot be read as a font is answered with what it is, never
// "not granted": a directory, a FIFO (opened without waiting for a writer).
TEST_F(WorkerAnswers, AFileOfAnotherKindIsAnsweredWithItsKind) {
  const std::string kinds = sRuntime->Path() + "/kinds";
  fs::remove_all(kinds);  // left by an earlier run of the suite in this process
  // All three names end in .ttf, so the suffix cannot tell the cases apart and the answer has to
  // come from what each one is.
  fs::create_directories(kinds + "/folder.ttf");
  ASSERT_EQ(mkfifo((kinds + "/fifo.ttf").c_str(), 0600), 0);
  fs::copy_file(WorkerFixture("sans.ttf"), kinds + "/sans.ttf");
  const struct {
    std::string path;
    PVIndex code;  // -1: a face array
  } cases[] = {{kinds + "/folder.ttf", kGMErrorIsADirectory},
               {kinds + "/fifo.ttf", kGMErrorNotARegularFile},
               {kinds + "/sans.ttf", -1}};
  // Holds the references that keep the URLs alive while the raw pointers in elements are used.
  // Growth of the vector moves the references but not the objects they point to.
  std::vector<PVRef<const PVURL>> urls;
  std::vector<const void*> elements;
  for (const auto& c : cases) {
    urls.push_back(QNCreateFileURL(c.path));
    elements.push_back(urls.back().get());
  }
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(
      elements.data(), static_cast<PVIndex>(elements.size()), &kPVTypeArrayCallBacks));
  TGlyphmill glyphmill;
  // A request with an array is answered by a dictionary keyed by the URLs that were asked for,
  // with an error value as the entry of a file that failed.
  PVRef<const void> answers = PVAdopt(glyphmill.CopyRegistrationInfo(array.get()));
  ASSERT_EQ(Count(answers.get()), 3);
  for (size_t i = 0; i < urls.size(); ++i) {
    const void* answer = Get(answers.get(), urls[i].get());
    EXPECT_EQ(ErrorCode(answer), cases[i].code) << cases[i].path;
    // A single URL gets its answer directly, without a dictionary around it, and must carry the
    // same code as in the array.
    PVRef<const void> alone = PVAdopt(glyphmill.CopyRegistrationInfo(urls[i].get()));
    EXPECT_EQ(ErrorCode(alone.get()), cases[i].code) << cases[i].path << " asked alone";
  }
}

TEST_F(WorkerAnswers, DomainsWithTheFlagFalseListTheFontFilesOfEachDomain) {
  PVRef<const void> answer =
      Domains(kPVUserDomainMask | kPVLocalDomainMask | kPVSystemDomainMask, false);
  ASSERT_EQ(Count(answer.get()), 3);
  const void* user = Get(answer.get(), "user");
  // The two are the folders fonts and Fonts under the data directory; sub is no entry of its own,
  // and its font appears under fonts.
  EXPECT_EQ(Count(user), 2);
  EXPECT_EQ(Paths(GetDirectory(user, sFonts)),
            (std::set<std::string>{sFonts + "/collection.ttc", sFonts + "/not-a-font.ttf",
                                   sFonts + "/sans.ttf", sFonts + "/sub/variable.ttf"}));
  EXPECT_EQ(Paths(GetDirectory(user, sData + "/Fonts")),
            (std::set<std::string>{sData + "/Fonts/serif-bold.otf"}));
  // The system's and the local domain's font directories, whatever this machine holds there.
  for (const auto& [domain, library] :
       {std::pair{"system", "/usr/share"}, std::pair{"local", "/usr/local/share"}}) {
    const void* directories = Get(answer.get(), domain);
    // The domain must have an entry even when it is empty: 0 passes, while the -1 of a missing one
    // stops the test.
    ASSERT_GE(Count(directories), 0) << domain;
    const std::string fonts = std::string(library) + "/fonts";
    if (fs::is_directory(fonts)) {
      EXPECT_EQ(Paths(GetDirectory(directories, fonts)), FilesBeneath(fonts)) << domain;
    }
  }
}

TEST_F(WorkerAnswers, DomainsWithTheFlagTrueAnswerEveryFont) {
  PVRef<const void> answer = Domains(kPVUserDomainMask, true);
  ASSERT_EQ(Count(answer.get()), 1);
  const void* fonts = GetDirectory(Get(answer.get(), "user"), sFonts);
  // Of the four files in the folder, sans.ttf, collection.ttc and sub/variable.ttf remain. With
  // the flag true the entry is a dictionary from file URL to the file's faces, where the flag
  // false gives an array of URLs.
  EXPECT_EQ(Count(fonts), 3);  // the text file is no font and is left out
  EXPECT_EQ(Count(GetFile(fonts, sFonts + "/sans.ttf")), 1);
  // The count is of faces, not files: this one collection holds three.
  EXPECT_EQ(Count(GetFile(fonts, sFonts + "/collection.ttc")), 3);
  EXPECT_GE(Count(GetFile(fonts, sFonts + "/sub/variable.ttf")), 2);
  EXPECT_EQ(GetFile(fonts, sFonts + "/not-a-font.ttf"), nullptr);
  EXPECT_EQ(Count(GetFile(GetDirectory(Get(answer.get(), "user"), sData + "/Fonts"),
                          sData + "/Fonts/serif-bold.otf")),
            1);

  answer = Domains(kPVSystemDomainMask, true);
  ASSERT_EQ(Count(answer.get()), 1);
  // A machine without system fonts has nothing to count, so the check is made only where the
  // directory holds files.
  if (!FilesBeneath("/usr/share/fonts").empty()) {
    EXPECT_GT(Count(GetDirectory(Get(answer.get(), "system"), "/usr/share/fonts")), 0);
  }
}

TEST_F(WorkerAnswers, AMaskWithNoDirectoryGetsTheEmptyDictionary) {
  // The masks are no bit at all, a domain for which the worker has no directories, and a bit
  // outside the domains the other tests ask for.
  for (const unsigned long mask :
       {0UL, static_cast<unsigned long>(kPVNetworkDomainMask), 0x10000UL}) {
    for (const bool flag : {false, true}) {
      PVRef<const void> answer = Domains(mask, flag);
      // Null would mean that the request failed; an empty dictionary is a proper answer, and that
      // is what is wanted for both flags.
      ASSERT_TRUE(answer) << mask;
      EXPECT_EQ(Count(answer.get()), 0) << mask;
    }
  }
}

TEST_F(WorkerAnswers, AFontAddedToTheUserDirectoryShowsInTheNextAnswer) {
  const std::string added = sFonts + "/sub/added.ttf";
  // The content is WOFF under a .ttf name. It must still count as a font with one face, so the
  // suffix does not decide how it is read.
  fs::copy_file(WorkerFixture("sans.woff"), added);
  // The temporary answer lives until the end of the full expression, and Paths copies the strings
  // out before that, so the nested borrowed pointers stay valid.
  EXPECT_EQ(Paths(GetDirectory(Get(Domains(kPVUserDomainMask, false).get(), "user"), sFonts))
                .count(added),
            1u);
  EXPECT_EQ(Count(GetFile(GetDirectory(Get(Domains(kPVUserDomainMask, true).get(), "user"), sFonts),
                          added)),
            1);
  // Shows that a removed file leaves the next listing, and also restores the folder that the other
  // tests count.
  fs::remove(added);
  EXPECT_EQ(Paths(GetDirectory(Get(Domains(kPVUserDomainMask, false).get(), "user"), sFonts))
                .count(added),
            0u);
}

TEST_F(WorkerAnswers, BookmarksFollowARenameAndAMoveButNotAReplacement) {
  const std::string original = sFonts + "/bookmarked.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), original);
  // Made before any rename, so it records the file under its first name. The same bookmark is
  // resolved again after each change.
  PVRef<const PVData> bookmark = Bookmark(original);
  ASSERT_TRUE(bookmark);
  const std::string outside = sFiles + "/elsewhere.ttf";
  fs::copy_file(WorkerFixture("collection.ttc"), outside);
  PVRef<const PVData> moved = Bookmark(outside);
  ASSERT_TRUE(moved);

  TGlyphmill glyphmill;
  PVRef<const PVURL> url = PVAdopt(glyphmill.CopyResolvedURL(bookmark.get()));
  EXPECT_EQ(PathOf(url.get()), original);

  const std::string renamed = sFonts + "/renamed.ttf";
  // A rename keeps the file itself and changes its name, so the bookmark must now give the new
  // path.
  fs::rename(original, renamed);
  url = PVAdopt(glyphmill.CopyResolvedURL(bookmark.get()));
  EXPECT_EQ(PathOf(url.get()), renamed);

  // Moved from outside into a font directory of the user domain.
  fs::rename(outside, sFonts + "/sub/moved.ttc");
  url = PVAdopt(glyphmill.CopyResolvedURL(moved.get()));
  EXPECT_EQ(PathOf(url.get()), sFonts + "/sub/moved.ttc");

  // Another file under the same name is not the bookmarked one.
  fs::copy_file(WorkerFixture("sans.ttf"), sFonts + "/replacement");
  // Renaming over the old name puts a different file there and removes the bookmarked one. Copying
  // over it would have kept the same file with new content, which would not test a replacement.
  fs::rename(sFonts + "/replacement", renamed);
  EXPECT_FALSE(PVAdopt(glyphmill.CopyResolvedURL(bookmark.get())));
  std::string text;
  // The library call above gives just null, so the message routine is asked for the reason: the
  // base for file errors plus the code for not found.
  EXPECT_EQ(ResolveRaw(bookmark.get(), &text), kGMFileErrorReplyBase + kGMErrorNotFound);

  // An array: a URL for the one that resolves, an error value in the place of the others.
  fs::remove(sFonts + "/sub/moved.ttc");
  PVRef<const PVString> junk = PVAdopt(PVStringCreateWithCString("no bookmark"));
  PVRef<const PVData> kept = Bookmark(sFonts + "/sans.ttf");
  // Answers are expected at the positions of the requests. The two bookmarks whose files are gone
  // give not found, while the string, which is no bookmark data at all, gives an error of its own.
  const void* values[] = {kept.get(), moved.get(), bookmark.get(), junk.get()};
  PVRef<const PVArray> bookmarks = PVAdopt(PVArrayCreate(values, 4, &kPVTypeArrayCallBacks));
  PVRef<const void> answer = PVAdopt(glyphmill.CopyResolvedURLs(bookmarks.get()));
  ASSERT_EQ(Count(answer.get()), 4);
  const auto* resolved = static_cast<const PVArray*>(answer.get());
  EXPECT_EQ(PathOf(PVArrayGetValueAtIndex(resolved, 0)), sFonts + "/sans.ttf");
  EXPECT_EQ(ErrorCode(PVArrayGetValueAtIndex(resolved, 1)), kGMErrorNotFound);
  EXPECT_EQ(ErrorCode(PVArrayGetValueAtIndex(resolved, 2)), kGMErrorNotFound);
  EXPECT_EQ(ErrorCode(PVArrayGetValueAtIndex(resolved, 3)), kGMErrorNotABookmark);
  // Takes the replacement out of the font folder, so that the tests that compare its exact
  // contents still hold.
  fs::remove(renamed);
}

TEST_F(WorkerAnswers, ABookmarkWhoseURLDoesNotFitTheReplyGetsTheErrorReply) {
  // Each round of the loop adds 201 characters until the path has at least 2100, more than the
  // 2048 bytes of the reply buffer. Names of 200 characters stay under the usual limit of 255 for
  // one name, and the whole path, at most 2309 characters with the file name, stays under Linux's
  // limit of 4096.
  std::string directory = sFiles + "/long";
  while (directory.size() < 2100) directory += "/" + std::string(200, 'd');
  fs::create_directories(directory);
  const std::string path = directory + "/font.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), path);
  PVRef<const PVData> bookmark = Bookmark(path);
  ASSERT_TRUE(bookmark);
  std::string text;
  EXPECT_EQ(ResolveRaw(bookmark.get(), &text), kGMAnswerTooLarge);
  // The URL must be absent, not cut short, because a shortened one could name another file.
  EXPECT_TRUE(text.empty());
  // In an array the URL travels in the region, whole.
  const void* values[] = {bookmark.get()};
  PVRef<const PVArray> bookmarks = PVAdopt(PVArrayCreate(values, 1, &kPVTypeArrayCallBacks));
  TGlyphmill glyphmill;
  PVRef<const void> answer = PVAdopt(glyphmill.CopyResolvedURLs(bookmarks.get()));
  ASSERT_EQ(Count(answer.get()), 1);
  EXPECT_EQ(PathOf(PVArrayGetValueAtIndex(static_cast<const PVArray*>(answer.get()), 0)), path);
}

TEST_F(WorkerAnswers, RegistrationAnswersTheCanonicalURLAndAGrantTheClientConsumes) {
  const std::string directory = sFiles + "/register";
  fs::create_directories(directory);
  const std::string font = directory + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  fs::create_symlink(font, directory + "/link.ttf");
  // The expected path is made canonical as well, since the runtime directory may itself be reached
  // through a link.
  const std::string canonical = fs::canonical(font).string();

  // Drops grants that this process may hold from earlier tests. The failed open that follows
  // proves the starting point, so a later success can come only from the token in the reply.
  PVSandboxRevokeAllGrants();
  EXPECT_LT(PVSandboxOpenForReading(canonical.c_str()), 0);
  const TGlyphmillVT* table = GetGlyphmillVT();
  PVRef<const PVURL> url = PVAdopt(table->CopyORVRegistrationInfo(QNCreateFileURL(font).get(), 0));
  EXPECT_EQ(PathOf(url.get()), canonical);
  const int fd = PVSandboxOpenForReading(canonical.c_str());
  EXPECT_GE(fd, 0) << "the reply's token was not consumed";
  if (fd >= 0) close(fd);

  // Asked through the link, the worker must answer with the file it leads to. The option also
  // shows that the known flags are accepted, in contrast to the unknown one in the refusal test.
  url = PVAdopt(table->CopyORVRegistrationInfo(QNCreateFileURL(directory + "/link.ttf").get(),
                                               kGMValidateKnownFlags));
  EXPECT_EQ(PathOf(url.get()), canonical);
  // Grants belong to the whole process, so they are dropped again before other tests run.
  PVSandboxRevokeAllGrants();
}

// The paths of the records of an extension blob, in order; empty for what is no blob.
std::vector<std::string> RecordPaths(const uint8_t* blob, uint32_t size) {
  // The blob starts with a 4-byte count. Each record holds two 4-byte lengths, for path and token,
  // followed by the bytes of both. With a path of 10 bytes and a token of 20, the first record
  // starts at 4 and the next at 4 + 8 + 10 + 20 = 42.
  std::vector<std::string> paths;
  if (!blob || size < 4) return paths;
  uint32_t count;
  // The numbers are copied out because records follow one another without padding, so a later one
  // can start at an address that is not aligned for a 32-bit read.
  std::memcpy(&count, blob, 4);
  size_t offset = 4;
  for (uint32_t i = 0; i < count && offset + 8 <= size; ++i) {
    uint32_t pathLength, tokenLength;
    std::memcpy(&pathLength, blob + offset, 4);
    std::memcpy(&tokenLength, blob + offset + 4, 4);
    // A record that would run past the end stops the walk, and the paths read so far are returned.
    if (offset + 8 + pathLength + tokenLength > size) break;
    const char* path = reinterpret_cast<const char*>(blob + offset + 8);
    // Ends the path at its first zero byte, so a length that includes the terminator still
    // compares equal to the plain path.
    paths.emplace_back(path, strnlen(path, pathLength));
    offset += 8 + pathLength + tokenLength;
  }
  return paths;
}

// A client renames its granted font out of the granted tree and back, as fast as it can, while
// it asks for the font's registration: whatever the worker answers, no token it hands back
// names a path outside the grants, and the answered URL lies inside them too.
TEST_F(WorkerAnswers, ARegistrationRacingARenameOutOfTheTreeGrantsNothingOutside) {
  const std::string directory = sRuntime->Path() + "/race";
  const std::string granted = directory + "/granted";
  const std::string away = directory + "/away";
  fs::remove_all(directory);  // left by an earlier repetition of the suite
  fs::create_directories(granted);
  fs::create_directories(away);
  const std::string font = granted + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  // The client grants the file and its directory.
  PVRef<const PVURL> url = QNCreateFileURL(font);
  const void* element = url.get();
  PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
  PVData* issued = nullptr;
  // Issued once, before the renaming thread starts, so the grant is made for the file in its
  // proper place. Every request below sends a copy of this one blob.
  ASSERT_TRUE(QNIssueSandboxExtensionsForURLs(0, list.get(), &issued, true));
  const PVRef<const PVData> blob = PVRef<const PVData>::Adopt(issued);

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const std::string outside = away + "/sans.ttf";
    while (!stop.load()) {
      // The way back is tried only after the way out succeeded, so a full round leaves the font
      // under its granted name.
      if (rename(font.c_str(), outside.c_str()) == 0) (void)rename(outside.c_str(), font.c_str());
    }
  });
  const PVPortName port = Port();
  int registered = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    // Made anew for each request, because OrphanBuffer gives the buffer away with the message.
    TVMDataFlattenContext extensions(blob.get());
    const auto size = static_cast<uint32_t>(extensions.GetBufferSize());
    const uint64_t address = extensions.OrphanBuffer();
    char returned[2048] = {};
    OOLMemory reply;
    const int32_t status = GMSendGetORVRegistrationInfoForFonttSandboxed(
        port, QNCopyURLBytes(url.get()).c_str(), address, size, 0, returned, &reply.fAddress,
        &reply.fSize);
    // A refusal is a fair outcome, since the font may be outside the tree at that moment. Only
    // successful answers are checked for what they grant.
    if (status != 0) {
      ++refused;
      continue;
    }
    ++registered;
    EXPECT_EQ(std::string(returned), QNCopyURLBytes(url.get()));
    const std::vector<std::string> paths = RecordPaths(
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(reply.fAddress)), reply.fSize);
    // A good reply carries exactly one record, and its path is the granted one. A path under away
    // would mean that the worker had followed the file out of the tree.
    if (paths.size() != 1 || paths[0] != font) {
      ADD_FAILURE() << "a token for " << (paths.empty() ? std::string("nothing") : paths[0])
                    << " after " << registered << " registrations";
      // Leaves the loop instead of the test, because the thread must still be joined: destroying a
      // joinable std::thread ends the process.
      break;
    }
  }
  stop = true;
  renamer.join();
  PVIPCPortRelease(port);
  // How the requests divide depends on timing, so the numbers go into the test report and just
  // their sum is checked.
  RecordProperty("registered", registered);
  RecordProperty("refused", refused);
  EXPECT_GT(registered + refused, 0);
}

TEST_F(WorkerAnswers, RegistrationRefusesWhatFailsValidation) {
  const std::string directory = sFiles + "/refused";
  fs::create_directories(directory);
  const struct {
    const char* fixture;
    uint32_t option;
    int32_t code;
    const char* check;  // the check the worker's log names for a refusal
  } cases[] = {
      {"broken-glyf.ttf", 0, kGMFileErrorReplyBase + kGMErrorInvalid, kGMCheckGlyphs},
      {"truncated.ttf", 0, kGMFileErrorReplyBase + kGMErrorInvalid, kGMCheckTableDirectory},
      {"not-a-font.ttf", 0, kGMFileErrorReplyBase + kGMErrorNotAFont, nullptr},
      {"sans.ttf", 0x100, kGMMalformedRequest, nullptr},  // a flag no worker knows
      {"sans.ttf", 0, 0, nullptr},
  };
  TGlyphmill glyphmill;
  for (const auto& c : cases) {
    const std::string path = directory + "/" + c.fixture;
    // One fixture appears in two cases, and copy_file would throw on the second copy.
    if (!fs::exists(path)) fs::copy_file(WorkerFixture(c.fixture), path);
    EXPECT_EQ(RegisterRaw(path, c.option), c.code) << c.fixture;
    PVRef<const PVURL> url =
        PVAdopt(glyphmill.CopyORVRegistrationInfo(QNCreateFileURL(path).get(), c.option));
    // The library turns every refusal into null, so the two ways of asking must agree: a URL
    // exactly when the code is 0.
    EXPECT_EQ(url.get() != nullptr, c.code == 0) << c.fixture;
    if (c.check) {
      const std::string said = "registration of " + fs::canonical(path).string() +
                               " refused: check \"" + c.check + "\" failed";
      // The log gathers lines from the whole suite, so the search includes the full path and the
      // name of the check to find this refusal and no other.
      EXPECT_NE(worker_test::ReadFile(sRuntime->Path() + "/worker.stderr").find(said),
                std::string::npos)
          << said;
    }
  }
  // A missing file is reported as unreadable here, unlike a bookmark whose file is gone, which
  // gives not found.
  EXPECT_EQ(RegisterRaw(directory + "/missing.ttf", 0), kGMFileErrorReplyBase + kGMErrorUnreadable);
}

TEST_F(WorkerAnswers, AWorkerStartedOnDemandRefusesWhileTheServiceRuns) {
  const std::string stderrPath = sRuntime->Path() + "/on-demand.stderr";
  // It shares the runtime directory and so meets the running service. The idle time of 60 seconds
  // is longer than the 10 second deadline, so an exit within the deadline cannot be the idle one.
  const pid_t pid = TWorkerProcess::Spawn(sRuntime->Path(), stderrPath, {"--idle-exit", "60"});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = -1;
  // With WNOHANG the call returns 0 while the process still runs. Once it has ended, the same call
  // collects it and fills in the status checked below.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed process so that no zombie stays behind when the test fails.
      waitpid(pid, &status, 0);
      FAIL() << "the second worker did not refuse";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(worker_test::ReadFile(stderrPath).find("another worker is already serving"),
            std::string::npos);
  EXPECT_EQ(Count(Get(Domains(kPVUserDomainMask, false).get(), "user")), 2);  // the first serves on
}

}  // namespace
