// The worker through its real process and the real transport: answers, strict requests,
// per-request grants, faults.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "platform/vm/vm.h"
#include "sandbox/extensions.h"
#include "stream/resurrect_context.h"
#include "tests/worker_process.h"
#include "worker/parser_process.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"
#include "worker/answer_cache_file.h"
#include "worker/parsing/parser_protocol.h"
#include "worker/registration_answer.h"
#include "worker/request_handler.h"
#include "platform/base/sanitizer_build.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using worker_test::TWorkerProcess;

// The caller owns the result. directory marks the URL as a directory's, which AskPath sets for
// request 14004 and leaves off for 14001; Entry makes its look-up keys with the flag off, since
// the entries are files.
PVRef<const PVURL> FileURL(const std::string& path, bool directory = false) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(path.c_str()));
  return PVAdopt(PVURLCreateWithFileSystemPath(string.get(), directory));
}

// The buffer starts as zeros and the call is offered one byte less than it holds, so at most 2047
// bytes of text are written and a zero still ends them.
std::string URLText(const PVURL* url) {
  char bytes[2048] = {};
  PVURLGetBytes(url, reinterpret_cast<uint8_t*>(bytes), sizeof bytes - 1);
  return bytes;
}

// The order of paths and any duplicates are kept, so a test can name the same file twice in one
// request.
PVRef<const PVArray> URLArray(const std::vector<std::string>& paths) {
  PVRef<PVArray> array = PVAdopt(PVArrayCreateMutable(0, nullptr));
  for (const std::string& path : paths) PVArrayAppendValue(array.get(), FileURL(path).get());
  // The one reference moves from the mutable to the const holder: release gives it up and Adopt
  // takes it over without counting again.
  return PVRef<const PVArray>::Adopt(array.release());
}

// The blob the client makes for paths: a token for each and its parent directory.
PVRef<const PVData> IssuedBlob(const std::vector<std::string>& paths) {
  PVData* blob = nullptr;
  QNIssueSandboxExtensionsForURLs(0, URLArray(paths).get(), &blob, true);
  // The blob comes back through the pointer with a reference that belongs to the caller, so it is
  // adopted here.
  return PVRef<const PVData>::Adopt(blob);
}

// A blob built by hand: exactly the (path, token) records given.
PVRef<const PVData> HandBlob(const std::vector<std::pair<std::string, std::string>>& records) {
  // The layout is a 32-bit record count, then for each record two 32-bit lengths, the path and the
  // token, with no padding between them. One record of path "/a" and token "t" takes 4 + 8 + 3 + 2
  // = 17 bytes.
  std::vector<uint8_t> bytes(4);
  pvbase::StoreHost<uint32_t>(bytes.data(), static_cast<uint32_t>(records.size()));
  for (const auto& [path, token] : records) {
    uint8_t lengths[8];
    // The lengths count the terminating zero, and the two inserts below copy it: the range runs
    // one past size(), which c_str() makes valid.
    pvbase::StoreHost<uint32_t>(lengths, static_cast<uint32_t>(path.size() + 1));
    pvbase::StoreHost<uint32_t>(lengths + 4, static_cast<uint32_t>(token.size() + 1));
    bytes.insert(bytes.end(), lengths, lengths + 8);
    bytes.insert(bytes.end(), path.c_str(), path.c_str() + path.size() + 1);
    bytes.insert(bytes.end(), token.c_str(), token.c_str() + token.size() + 1);
  }
  return PVAdopt(PVDataCreate(bytes.data(), static_cast<PVIndex>(bytes.size())));
}

// A read token for exactly this path, with no token for its parent directory as IssuedBlob has.
// The text is empty when none can be issued. The C string belongs to the caller, so it is copied
// and then freed.
std::string Token(const std::string& path) {
  char* token = nullptr;
  if (PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token) != 0) return {};
  std::string text(token);
  std::free(token);
  return text;
}

// What a request gave back. status is the return code of the send; a file that could not be
// answered still has status 0, with an error object as value. value stays null when the request
// failed or its reply had no region.
struct TAnswer {
  int32_t status = -1;
  PVRef<const void> value;
};

// Turns a reply region into the object it describes. reply is declared before the context and so
// outlives it, which keeps the region in place while the stream is read; only the rebuilt object
// leaves the function.
TAnswer Resurrected(int32_t status, uint64_t address, uint32_t size) {
  OOLMemory reply;
  reply.fAddress = address;
  reply.fSize = size;
  TAnswer answer{status, {}};
  // A failed request leaves address and size at the zeros the callers set, and an empty region
  // holds no value, so neither is read as a stream.
  if (status == 0 && address != 0 && size != 0) {
    TPVResurrectContext context(address, size);
    answer.value = PVAdopt(context.Resurrect());
  }
  return answer;
}

// 14001 or 14004 with the URL of path and blob.
TAnswer AskPath(PVPortName port, uint32_t id, const std::string& path, const PVData* blob) {
  // The size is read while the context still has its buffer. OrphanBuffer then gives the region up
  // to the request, so the context no longer counts as its owner when it ends.
  TVMDataFlattenContext extensions(blob);
  const uint32_t size = static_cast<uint32_t>(extensions.GetBufferSize());
  const uint64_t address = extensions.OrphanBuffer();
  // Kept in a named string because both sends take a bare pointer, which has to stay valid until
  // the reply is in.
  const std::string url = URLText(FileURL(path, id == kGMGetDirectoryInfoRequestId).get());
  uint64_t replyAddress = 0;
  uint32_t replySize = 0;
  const int32_t status = id == kGMGetDirectoryInfoRequestId
                             ? GMSendGetDirectoryInfoSandboxed(port, url.c_str(), address, size,
                                                               &replyAddress, &replySize)
                             : GMSendGetRegistrationInfoForFontSandboxed(
                                   port, url.c_str(), address, size, &replyAddress, &replySize);
  return Resurrected(status, replyAddress, replySize);
}

// Grants the file and its parent directory, as a real client does. The blob is a temporary that
// lasts until the end of the full expression, so it is still there while AskPath runs.
TAnswer AskFile(PVPortName port, const std::string& path) {
  return AskPath(port, kGMGetRegistrationInfoForFontRequestId, path, IssuedBlob({path}).get());
}

// The counterpart of AskFile for a whole tree: a dictionary of file URLs comes back, or an error
// object when the directory itself cannot be answered.
TAnswer AskDirectory(PVPortName port, const std::string& path) {
  return AskPath(port, kGMGetDirectoryInfoRequestId, path, IssuedBlob({path}).get());
}

// The bytes of the 14004 reply for path; empty when there is no region reply.
std::vector<uint8_t> AskDirectoryBytes(PVPortName port, const std::string& path) {
  TVMDataFlattenContext extensions(IssuedBlob({path}).get());
  const uint32_t size = static_cast<uint32_t>(extensions.GetBufferSize());
  const uint64_t address = extensions.OrphanBuffer();
  const std::string url = URLText(FileURL(path, true).get());
  OOLMemory reply;
  if (GMSendGetDirectoryInfoSandboxed(port, url.c_str(), address, size, &reply.fAddress,
                                      &reply.fSize) != 0)
    return {};
  // The raw stream is copied out, not turned into objects, so that two replies can be compared
  // byte for byte. The copy is made before reply goes out of scope.
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.fAddress);
  return std::vector<uint8_t>(bytes, bytes + reply.fSize);
}

// Sends two regions, the stream of the URL array and the blob with a token for each path. The
// answer is one dictionary for the whole request, in which each file has its own faces or error.
TAnswer AskFiles(PVPortName port, const std::vector<std::string>& paths) {
  PVRef<const PVArray> urls = URLArray(paths);
  TPVVMFlattenContext value(urls.get());
  TVMDataFlattenContext extensions(IssuedBlob(paths).get());
  const uint32_t valueSize = static_cast<uint32_t>(value.GetBufferSize());
  const uint32_t extensionSize = static_cast<uint32_t>(extensions.GetBufferSize());
  // Both sizes were taken above, before either buffer is given up; from here on the two regions
  // belong to the request.
  const uint64_t valueAddress = value.OrphanBuffer();
  const uint64_t extensionAddress = extensions.OrphanBuffer();
  uint64_t replyAddress = 0;
  uint32_t replySize = 0;
  const int32_t status = GMSendGetRegistrationInfoForFontsSandboxed(
      port, valueAddress, valueSize, extensionAddress, extensionSize, &replyAddress, &replySize);
  return Resurrected(status, replyAddress, replySize);
}

// Gives -1 for null and for a value of another type, so a test that expects -1 says that the
// answer is no error object.
PVIndex ErrorCode(const void* value) {
  if (!value || PVGetTypeID(value) != PVErrorGetTypeID()) return -1;
  return PVErrorGetCode(static_cast<const PVError*>(value));
}

// Gives -1 for anything but an array, which keeps an error object apart from an array without
// faces (0). Tests use this to tell an answer from a refusal with one number.
PVIndex FaceCount(const void* value) {
  if (!value || PVGetTypeID(value) != PVArrayGetTypeID()) return -1;
  return PVArrayGetCount(static_cast<const PVArray*>(value));
}

// Looks at the first face only. Each thing that can be missing, the face, the key or a directly
// readable string, gives empty text, so a comparison fails with a readable message and not a
// crash.
std::string PostScriptName(const void* answer) {
  if (FaceCount(answer) < 1) return {};
  const auto* face = static_cast<const PVDictionary*>(
      PVArrayGetValueAtIndex(static_cast<const PVArray*>(answer), 0));
  PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString("postscriptname"));
  const void* name = PVDictionaryGetValue(face, key.get());
  if (!name || PVGetTypeID(name) != PVStringGetTypeID()) return {};
  const char* text = PVStringGetCStringPtr(static_cast<const PVString*>(name));
  return text ? text : "";
}

// The keys are URL objects compared by value, so a newly made URL finds its entry. The result is
// borrowed from the dictionary and holds only as long as that does; null also stands for an answer
// that is no dictionary.
const void* Entry(const void* dictionary, const std::string& path) {
  if (!dictionary || PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return nullptr;
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), FileURL(path).get());
}

// Gives -1 for a value that is no dictionary, so an empty directory (0) and a refused one (-1)
// cannot be mixed up.
PVIndex EntryCount(const void* dictionary) {
  if (!dictionary || PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return -1;
  return PVDictionaryGetCount(static_cast<const PVDictionary*>(dictionary));
}

// Gives each test its own runtime directory, a small font tree and a running worker with both
// services looked up. The tree has six files, five at the top and one two levels down; one of them
// is plain text, so a listing of the fresh tree has five entries.
class WorkerDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WorkerFixtureDirectory().empty())
      GTEST_SKIP() << "python3 with fontTools is needed for the fixtures";
    ASSERT_FALSE(fRuntime.Path().empty());
    fFonts = fRuntime.Path() + "/fonts";
    // The leading dot is on purpose: the listing tests expect the walk to go into hidden
    // directories as well.
    fs::create_directories(fFonts + "/.hidden/deeper");
    for (const char* name :
         {"sans.ttf", "collection.ttc", "variable.ttf", "not-a-font.ttf", "serif-bold.otf"}) {
      fs::copy_file(WorkerFixture(name), fFonts + "/" + name);
    }
    fs::copy_file(WorkerFixture("sans.woff"), fFonts + "/.hidden/deeper/sans.woff");
    fStderr = fRuntime.Path() + "/worker.stderr";
    fWorker.emplace(fRuntime.Path(), fStderr);
    ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
    fORV = LookUp(kGMORVServiceName);
    fPrimary = LookUp(kGMServiceName);
    ASSERT_TRUE(PVPortIsValid(fORV) && PVPortIsValid(fPrimary));
  }
  // gtest runs this after a skipped or failed SetUp too, when fWorker is still empty and the ports
  // are still kPVPortNull. The worker is ended before the ports are let go.
  void TearDown() override {
    fWorker.reset();
    PVIPCPortRelease(fORV);
    PVIPCPortRelease(fPrimary);
  }

  // The name that is looked up depends on the session, so it is resolved from base first. The
  // return code is dropped: port starts out null, and SetUp checks the result with PVPortIsValid.
  static PVPortName LookUp(const char* base) {
    char name[kGMServiceNameBufferSize];
    TSessionManager().ResolveServiceName(name, sizeof name, base);
    PVPortName port = kPVPortNull;
    PVNamesLookUp(name, &port);
    return port;
  }

  // Declared first and therefore destroyed last, so the directory outlives the worker that serves
  // from it.
  TPrivateRuntimeDirectory fRuntime;
  std::string fFonts, fStderr;
  std::optional<TWorkerProcess> fWorker;
  PVPortName fORV = kPVPortNull, fPrimary = kPVPortNull;
};

// Both services must give the same answers. A file that is no font is not a failed request: the
// status is 0 and the error object takes the place of the faces.
TEST_F(WorkerDaemon, AnswersAFileOnBothServices) {
  for (PVPortName port : {fORV, fPrimary}) {
    const TAnswer sans = AskFile(port, fFonts + "/sans.ttf");
    ASSERT_EQ(sans.status, 0);
    EXPECT_EQ(FaceCount(sans.value.get()), 1);
    EXPECT_EQ(PostScriptName(sans.value.get()), "MillSans-Regular");
    EXPECT_EQ(FaceCount(AskFile(port, fFonts + "/collection.ttc").value.get()), 3);
    const TAnswer text = AskFile(port, fFonts + "/not-a-font.ttf");
    ASSERT_EQ(text.status, 0);
    EXPECT_EQ(ErrorCode(text.value.get()), kGMErrorNotAFont);
  }
}

// One bad file must not spoil the answers of the others: its error stands under its own URL beside
// their faces.
TEST_F(WorkerDaemon, AnswersAnArrayByAbsoluteURL) {
  const std::vector<std::string> paths = {fFonts + "/sans.ttf", fFonts + "/collection.ttc",
                                          fFonts + "/not-a-font.ttf", fFonts + "/sans.ttf"};
  const TAnswer answer = AskFiles(fORV, paths);
  ASSERT_EQ(answer.status, 0);
  EXPECT_EQ(EntryCount(answer.value.get()), 3);  // sans.ttf twice is one entry
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), paths[0])), 1);
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), paths[1])), 3);
  EXPECT_EQ(ErrorCode(Entry(answer.value.get(), paths[2])), kGMErrorNotAFont);
}

TEST_F(WorkerDaemon, AnswersADirectoryRecursivelyAndSeesAFontAdded) {
  TAnswer answer = AskDirectory(fORV, fFonts);
  ASSERT_EQ(answer.status, 0);
  EXPECT_EQ(EntryCount(answer.value.get()), 5);  // no entry for the text file
  EXPECT_EQ(Entry(answer.value.get(), fFonts + "/not-a-font.ttf"), nullptr);
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), fFonts + "/.hidden/deeper/sans.woff")), 1);
  // A variable font gives more than one face from a single file; the exact number is left to the
  // fixture.
  EXPECT_GE(FaceCount(Entry(answer.value.get(), fFonts + "/variable.ttf")), 2);

  fs::copy_file(WorkerFixture("sans.ttf"), fFonts + "/.hidden/added.ttf");
  fs::create_symlink("../serif-bold.otf", fFonts + "/.hidden/alias.otf");  // a link within the tree
  fs::create_symlink("nowhere.ttf", fFonts + "/dangling.ttf");
  fs::create_directory_symlink(fFonts + "/.hidden", fFonts + "/loop");  // not descended
  answer = AskDirectory(fPrimary, fFonts);
  ASSERT_EQ(answer.status, 0);
  // The five from before, added.ttf and alias.otf. The dangling link adds no entry, and neither
  // does loop: had the walk followed it, the files beneath .hidden would be counted twice.
  EXPECT_EQ(EntryCount(answer.value.get()), 7);
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), fFonts + "/.hidden/added.ttf")), 1);
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), fFonts + "/.hidden/alias.otf")), 1);

  // Written over in place, under the same name and inode: parsed again.
  {
    // The inner block closes both streams before the next request, so the worker cannot meet a
    // half-written file. Truncating keeps the inode, where a copy and rename would make a new one.
    std::ifstream from(WorkerFixture("collection.ttc"), std::ios::binary);
    std::ofstream to(fFonts + "/sans.ttf", std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
  }
  answer = AskDirectory(fORV, fFonts);
  // sans.ttf had one face and now holds the collection's three, so a 1 here would be the cached
  // answer of the old content.
  EXPECT_EQ(FaceCount(Entry(answer.value.get(), fFonts + "/sans.ttf")), 3);
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 3);
}

// A file rewritten in place keeps its device and inode, and a rewrite of the same size whose
// modification time is set back afterwards (as touch -r does) keeps those too: only the change
// time tells, and the cached answer of what the file held before must not be given.
TEST_F(WorkerDaemon, ARewriteInPlaceWithSizeAndModificationTimeSetBackIsParsedAgain) {
  const std::string fonts = fRuntime.Path() + "/rewritten";
  const std::string path = fonts + "/font.ttf";
  fs::create_directories(fonts);
  const auto fontBytes = fs::file_size(WorkerFixture("sans.ttf"));
  // As long as the real font but filled with 'x', so that the later rewrite leaves the size
  // unchanged. The temporary stream is closed at the end of this statement, before the stat below.
  std::ofstream(path, std::ios::binary) << std::string(fontBytes, 'x');
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(ErrorCode(AskFile(fORV, path).value.get()), kGMErrorNotAFont);
  // The text file gives no entry, so the listing is an empty dictionary.
  EXPECT_EQ(EntryCount(AskDirectory(fORV, fonts).value.get()), 0);  // from the cache now

  // Rewritten through the same inode once the clock has moved past the first write's change
  // time (timestamps are coarse), then its modification time set back.
  struct stat after;
  // Writes again every 5 ms until the change time differs from the first one, for at most 200
  // rounds, about a second of sleep. The assertions after the loop catch a clock that never moved.
  for (int tries = 0; tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::ifstream from(WorkerFixture("sans.ttf"), std::ios::binary);
      // Opening for both reading and writing neither truncates nor creates the file, so its inode
      // and size stay while the bytes are replaced.
      std::fstream to(path, std::ios::binary | std::ios::in | std::ios::out);
      to << from.rdbuf();
    }
    // Set back only after the streams have closed, since a late flush would move the modification
    // time again. The call itself updates the change time, which a program cannot set this way.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      break;
  }
  // These check the premise and not the worker: if inode, size or modification time differed, the
  // worker could notice the rewrite by them and the test would prove nothing about the change
  // time.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Seconds and nanoseconds are joined into one number, because a later time may well have the
  // same nanosecond part or a smaller one.
  ASSERT_NE(after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1000000000LL,
            before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1000000000LL);

  const TAnswer directory = AskDirectory(fORV, fonts);  // the tree looked up ahead of the walk
  EXPECT_EQ(EntryCount(directory.value.get()), 1);
  EXPECT_EQ(PostScriptName(Entry(directory.value.get(), path)), "MillSans-Regular");
  EXPECT_EQ(PostScriptName(AskFile(fPrimary, path).value.get()), "MillSans-Regular");
}

// A repeated request's reply goes into a region made ahead from the length of the last one:
// the same bytes again, and an answer grown or shrunk since gets what it needs.
TEST_F(WorkerDaemon, ARepeatedDirectoryReplyKeepsItsBytesAndAChangedOneItsLength) {
  // The raw bytes serve as the reference: a repeat, a repeat on the other service and a listing
  // after the extra file is gone must each match them exactly.
  const std::vector<uint8_t> first = AskDirectoryBytes(fORV, fFonts);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(AskDirectoryBytes(fORV, fFonts), first);
  EXPECT_EQ(AskDirectoryBytes(fPrimary, fFonts), first);
  for (const char* name :
       {"collection.ttc", "sans.ttf"}) {  // past a page, then within the last one
    // The name has no extension, and the file is still expected in the listing: five entries
    // become six.
    fs::copy_file(fFonts + "/" + name, fFonts + "/.hidden/added");
    const std::vector<uint8_t> grown = AskDirectoryBytes(fORV, fFonts);
    EXPECT_GT(grown.size(), first.size());
    // The context reads the vector's own memory, so grown has to stay alive and unchanged until
    // the value is rebuilt.
    TPVResurrectContext context(reinterpret_cast<uint64_t>(grown.data()), grown.size());
    PVRef<const void> answer = PVAdopt(context.Resurrect());
    EXPECT_EQ(EntryCount(answer.get()), 6) << name;
    fs::remove(fFonts + "/.hidden/added");
    // The reply before this one was longer, so bytes left over from it or a length not cut back
    // would show here.
    EXPECT_EQ(AskDirectoryBytes(fORV, fFonts), first) << name;
  }
}

TEST_F(WorkerDaemon, DomainAndBookmarkRequestsWithoutArguments) {
  for (PVPortName port : {fORV, fPrimary}) {
    char url[2048] = {};
    uint64_t address = 0;
    uint32_t size = 0;
    // A domain request may come without a blob: it granted no directory.
    ASSERT_EQ(GMSendGetDomainInfoSandboxed(port, 1, 1, 0, 0, &address, &size), 0);
    // An empty dictionary is expected; -1 would mean that no dictionary came back at all.
    EXPECT_EQ(EntryCount(Resurrected(0, address, size).value.get()), 0);
    // A page of zeros is no bookmark, and no array of them.
    uint64_t region = 0;
    // A send takes its region, so each of the two bookmark requests gets a new page.
    ASSERT_EQ(PVVMAllocate(&region, PVVMPageSize(), kPVVMFlagsRegion), kPVVMSuccess);
    // The answer to a single bookmark is a URL and has no room for an error object, so the file
    // error travels as the return code, added to kGMFileErrorReplyBase. The array request below
    // fails earlier, since zeros are not a readable array.
    EXPECT_EQ(GMSendResolveBookmark(port, region, static_cast<uint32_t>(PVVMPageSize()), url),
              kGMFileErrorReplyBase + kGMErrorNotABookmark);
    ASSERT_EQ(PVVMAllocate(&region, PVVMPageSize(), kPVVMFlagsRegion), kPVVMSuccess);
    EXPECT_EQ(GMSendResolveBookmarks(port, region, static_cast<uint32_t>(PVVMPageSize()), &address,
                                     &size),
              kGMMalformedRequest);
    const TAnswer sans = AskFile(port, fFonts + "/sans.ttf");  // still usable
    EXPECT_EQ(FaceCount(sans.value.get()), 1);
  }
}

// Raw requests: each is built well and then spoiled one way.
struct TSpoiled {
  // spoil changes a finished message in place and may also change the size that is sent. The cases
  // capture nothing, so a plain function pointer holds them; label names the case in a failure.
  const char* label;
  void (*spoil)(uint8_t* message, uint32_t* size);
};

// Each case starts from a freshly built message, so the order does not matter and no case sees the
// change of another. The last two write the final four bytes of the message, found from *size
// because the string before them varies in length.
const TSpoiled kSpoiled[] = {
    {"unknown id",
     [](uint8_t* m, uint32_t*) { pvbase::StoreHost<uint32_t>(m + kGMIdOffset, 14007); }},
    {"one byte short", [](uint8_t*, uint32_t* size) { *size -= 4; }},
    {"longer than its layout", [](uint8_t*, uint32_t* size) { *size += 4; }},
    {"descriptor count 2",
     [](uint8_t* m, uint32_t*) { pvbase::StoreHost<uint32_t>(m + kGMDescriptorCountOffset, 2); }},
    {"simple bits",
     [](uint8_t* m, uint32_t*) { pvbase::StoreHost<uint32_t>(m + kGMBitsOffset, 0x00001513); }},
    {"string without its zero",
     [](uint8_t* m, uint32_t*) {
       // The whole rounded field is filled and not just the last byte of the string, so that no
       // zero is left in the padding either.
       const uint32_t n = pvbase::LoadHost<uint32_t>(m + kGMRequestStringCountOffset);
       std::memset(m + kGMRequestStringOffset, 'a', GMStringFieldRound(n));
     }},
    {"string count past the message",
     [](uint8_t* m, uint32_t*) {
       // Only the count is changed; the string that is sent stays as short as it was.
       pvbase::StoreHost<uint32_t>(m + kGMRequestStringCountOffset, 2049);
     }},
    {"no region",
     [](uint8_t* m, uint32_t*) {
       // The region is given up before the send; the request then names none.
       const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(m + kGMFirstDescriptorOffset);
       // The descriptor holds the only remaining address of the region, so it is freed before
       // being overwritten; afterwards it could no longer be found.
       PVVMDeallocate(d.address, d.size);
       PVIPCStoreDescriptor(m + kGMFirstDescriptorOffset, TPVOutOfLineDescriptor{0, 1, 1, 0, 1, 0});
     }},
    {"inline count 0",
     [](uint8_t* m, uint32_t* size) { pvbase::StoreHost<uint32_t>(m + *size - 4, 0); }},
    {"inline count past the region",
     [](uint8_t* m, uint32_t* size) { pvbase::StoreHost<uint32_t>(m + *size - 4, 1u << 20); }},
};

// Sends each spoiled message by hand, since the GMSend routines build only well-formed ones, and
// follows it with a good request on the same port. A worker that dropped the connection or lost
// its place in it would fail there.
TEST_F(WorkerDaemon, MalformedRequestsGetTheErrorReplyAndTheConnectionStaysUsable) {
  const std::string font = fFonts + "/sans.ttf";
  for (const TSpoiled& spoiled : kSpoiled) {
    TVMDataFlattenContext extensions(IssuedBlob({font}).get());
    // Address and size are taken before the buffer is orphaned. From then on the region belongs to
    // the message, and a case that drops it has to free it.
    const TGMRegion region{extensions.GetBuffer(),
                           static_cast<uint32_t>(extensions.GetBufferSize())};
    (void)extensions.OrphanBuffer();
    // The same buffer is sent from and received into. The 64 spare bytes keep the case that sends
    // more than its layout within the array, and their zeros make its extra bytes defined.
    alignas(8) uint8_t message[kGMRequestReceiveSize + 64] = {};
    uint32_t size = GMBuildStringRequest(message, kGMGetRegistrationInfoForFontRequestId, fORV,
                                         URLText(FileURL(font).get()).c_str(), region);
    spoiled.spoil(message, &size);
    // The reply port is written into the message and also passed to the call, which sends the
    // request and waits for the answer in one step.
    const PVPortName reply = PVIPCReplyPortGet();
    pvbase::StoreHost(message + kGMLocalPortOffset, reply);
    const int32_t sent =
        PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, size, sizeof message, reply, 0, 0);
    // A zero here says only that a reply came back; the refusal itself is in the message, checked
    // by its size and its code.
    ASSERT_EQ(sent, 0) << spoiled.label;
    EXPECT_EQ(pvbase::LoadHost<uint32_t>(message + kGMSizeOffset), kGMErrorReplySize)
        << spoiled.label;
    EXPECT_EQ(pvbase::LoadHost<int32_t>(message + kGMErrorReplyCodeOffset), kGMMalformedRequest)
        << spoiled.label;
    // An error reply has no regions, but if the worker answered after all, the ones it sent are
    // given back here.
    GMReleaseReceivedRegions(message);
    const TAnswer after = AskFile(fORV, font);
    EXPECT_EQ(FaceCount(after.value.get()), 1) << spoiled.label;
  }
  // A value stream that is no array, and one cut short.
  for (const PVIndex cut : {PVIndex{0}, PVIndex{3}}) {
    // A well-formed stream of the wrong type. With cut 0 it is sent whole, so only the missing
    // array can be what is refused; with cut 3 the length is wrong as well.
    PVRef<const PVString> notAnArray = PVAdopt(PVStringCreateWithCString("file:///etc/passwd"));
    TPVVMFlattenContext value(notAnArray.get());
    TVMDataFlattenContext extensions(IssuedBlob({font}).get());
    // Read into locals first, because the arguments of the build call below may be evaluated in
    // either order and OrphanBuffer gives the buffers up.
    const uint32_t valueSize = static_cast<uint32_t>(value.GetBufferSize());
    const uint32_t extensionSize = static_cast<uint32_t>(extensions.GetBufferSize());
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    uint32_t size =
        GMBuildTwoRegionRequest(message, fORV, TGMRegion{value.OrphanBuffer(), valueSize},
                                TGMRegion{extensions.OrphanBuffer(), extensionSize});
    // Only the length stated in the message drops to 3; the region that travels with it keeps its
    // size.
    if (cut) pvbase::StoreHost<uint32_t>(message + 68, static_cast<uint32_t>(cut));
    const PVPortName reply = PVIPCReplyPortGet();
    pvbase::StoreHost(message + kGMLocalPortOffset, reply);
    ASSERT_EQ(
        PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, size, sizeof message, reply, 0, 0),
        0);
    EXPECT_EQ(pvbase::LoadHost<int32_t>(message + kGMErrorReplyCodeOffset), kGMMalformedRequest)
        << cut;
    GMReleaseReceivedRegions(message);
  }
}

// Blobs are made by hand here because IssuedBlob also grants the parent directory, which would
// cover sibling.ttf and hide the difference under test. out.ttf lies in the same directory but
// links to a file outside it.
TEST_F(WorkerDaemon, OpensOnlyWhatTheRequestGranted) {
  const std::string granted = fRuntime.Path() + "/granted";
  fs::create_directories(granted);
  fs::copy_file(WorkerFixture("sans.ttf"), granted + "/font.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), granted + "/sibling.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), fRuntime.Path() + "/other.ttf");
  fs::create_symlink(fRuntime.Path() + "/other.ttf", granted + "/out.ttf");
  const std::string font = granted + "/font.ttf";
  std::string altered = Token(font);
  // The last character becomes 'a', or 'b' if it was 'a' already, so the altered token is sure to
  // differ from the one issued, with its length unchanged.
  altered[altered.size() - 1] = altered.back() == 'a' ? 'b' : 'a';
  PVRef<const PVData> one = HandBlob({{font, Token(font)}});
  struct {
    std::string path;
    const PVData* blob;
    // -1 is what FaceCount and ErrorCode give for a value of another kind, so each row expects
    // either faces or an error, never both.
    PVIndex faces, error;
  } const cases[] = {
      {font, one.get(), 1, -1},
      {granted + "/sibling.ttf", one.get(), -1, kGMErrorNotGranted},
      {granted + "/out.ttf", one.get(), -1, kGMErrorNotGranted},
      {granted + "/../other.ttf", one.get(), -1, kGMErrorNotGranted},
      {font, HandBlob({{font, altered}}).release(), -1, kGMErrorNotGranted},
      {font, HandBlob({{granted + "/sibling.ttf", Token(font)}}).release(), -1, kGMErrorNotGranted},
      {font, HandBlob({{font, "1;file-read;0011;2233"}}).release(), -1, kGMErrorNotGranted},
      // The grant of the first request is not the next one's.
      {font, HandBlob({{granted + "/sibling.ttf", Token(granted + "/sibling.ttf")}}).release(), -1,
       kGMErrorNotGranted},
  };
  std::vector<PVRef<const PVData>> keep;
  for (const auto& c : cases) {
    // The rows hold blobs released from their references, and keep takes those over so that they
    // are freed at the end. one still has its own reference and must not be adopted a second time.
    if (c.blob != one.get()) keep.push_back(PVRef<const PVData>::Adopt(c.blob));
    const TAnswer answer = AskPath(fORV, kGMGetRegistrationInfoForFontRequestId, c.path, c.blob);
    // A refusal is an answer and not a failed request, so the status is 0 in every row.
    ASSERT_EQ(answer.status, 0) << c.path;
    EXPECT_EQ(FaceCount(answer.value.get()), c.faces) << c.path;
    EXPECT_EQ(ErrorCode(answer.value.get()), c.error) << c.path;
  }
  // A directory granted by hand: only what lies beneath it, and no link out.
  PVRef<const PVData> tree = HandBlob({{granted, Token(granted)}});
  const TAnswer listing = AskPath(fORV, kGMGetDirectoryInfoRequestId, granted, tree.get());
  ASSERT_EQ(listing.status, 0);
  EXPECT_EQ(FaceCount(Entry(listing.value.get(), font)), 1);
  // Inside a listing the link that leads out gets an error under its own name, and the files
  // beside it are still answered.
  EXPECT_EQ(ErrorCode(Entry(listing.value.get(), granted + "/out.ttf")), kGMErrorNotGranted);
  EXPECT_EQ(ErrorCode(AskPath(fORV, kGMGetDirectoryInfoRequestId, fFonts, tree.get()).value.get()),
            kGMErrorNotGranted);

  // No token reached the worker's log, the refused ones included.
  fWorker.reset();
  const std::string log = worker_test::ReadFile(fStderr);
  // Shows that refusals were logged at all; without this the searches below would also pass on an
  // empty log.
  EXPECT_NE(log.find("could not consume extension"), std::string::npos) << log;
  EXPECT_EQ(log.find(altered), std::string::npos);
  // Without its last character the altered token is also the beginning of the one it was made
  // from, so this search covers the issued token too.
  EXPECT_EQ(log.find(altered.substr(0, altered.size() - 1)), std::string::npos);
  EXPECT_EQ(log.find("0011;2233"), std::string::npos);
}

// No oracle: beneath no grant, a path gets "not granted" whatever it is (a file, nothing, a
// directory, a FIFO, a way out by ".."), so that probing tells nothing; only within the grant
// does the file system's answer show, and a FIFO there is answered at once, never waited on.
TEST_F(WorkerDaemon, UngrantedPathsAllGetNotGrantedAndAFIFOIsNeverWaitedOn) {
  const std::string granted = fRuntime.Path() + "/granted";
  const std::string outside = fRuntime.Path() + "/outside";
  fs::create_directories(granted);
  fs::create_directories(outside + "/dir");
  fs::copy_file(WorkerFixture("sans.ttf"), granted + "/font.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), outside + "/font.ttf");
  ASSERT_EQ(mkfifo((granted + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((outside + "/pipe").c_str(), 0600), 0);
  // Grants the directory and nothing outside it, so the same blob serves every row and only the
  // path decides.
  PVRef<const PVData> blob = HandBlob({{granted, Token(granted)}});
  enum EExpected { kNotGranted, kFileSystem, kAnswered };
  struct {
    uint32_t id;
    std::string path;
    EExpected expected;  // kFileSystem: another code than "not granted"; kAnswered: any code
  } const cases[] = {
      {kGMGetRegistrationInfoForFontRequestId, outside + "/font.ttf", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, outside + "/missing.ttf", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, outside + "/missing/deeper.ttf", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, outside + "/font.ttf/below", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, outside + "/dir", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, outside + "/pipe", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, granted + "/../outside/font.ttf", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, granted + "/../outside/missing.ttf", kNotGranted},
      {kGMGetDirectoryInfoRequestId, outside, kNotGranted},
      {kGMGetDirectoryInfoRequestId, outside + "/missing", kNotGranted},
      {kGMGetDirectoryInfoRequestId, granted + "/../outside", kNotGranted},
      {kGMGetRegistrationInfoForFontRequestId, granted + "/missing.ttf", kFileSystem},
      {kGMGetRegistrationInfoForFontRequestId, granted + "/pipe",
       kAnswered},  // a kind of its own, answered at once
      {kGMGetDirectoryInfoRequestId, granted + "/missing", kFileSystem},
  };
  for (const auto& c : cases) {
    const TAnswer answer = AskPath(fORV, c.id, c.path, blob.get());
    ASSERT_EQ(answer.status, 0) << c.path;
    const PVIndex code = ErrorCode(answer.value.get());
    // Each row expects an error object: faces or a null value would give -1 here. For the FIFO
    // this is the whole check, since a worker that waited on it would not have come back.
    EXPECT_GT(code, 0) << c.id << " " << c.path;
    if (c.expected == kNotGranted) {
      EXPECT_EQ(code, kGMErrorNotGranted) << c.id << " " << c.path;
    } else if (c.expected == kFileSystem) {
      // Relies on the codes for file system errors being greater than kGMErrorNotGranted.
      EXPECT_GT(code, kGMErrorNotGranted) << c.id << " " << c.path;
    }
  }
  // Shows that the blob does grant something. Were it unusable, the rows that expect "not granted"
  // would pass for the wrong reason.
  EXPECT_EQ(FaceCount(AskPath(fORV, kGMGetRegistrationInfoForFontRequestId, granted + "/font.ttf",
                              blob.get())
                          .value.get()),
            1);
}

TEST_F(WorkerDaemon, AClientOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  char name[kGMServiceNameBufferSize];
  TSessionManager().ResolveServiceName(name, sizeof name, kGMORVServiceName);
  // Worked out before the fork, while the process still has its own user and environment.
  const std::string socketPath = fRuntime.Path() + "/" + name;
  // The other user's look-up is refused by the runtime directory already; opened up for the
  // test, its raw connection reaches the worker, which closes it unanswered.
  ASSERT_EQ(chmod(fRuntime.Path().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on it, and the 0711 above lets other users
  // pass through the directory without listing it.
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  // The child leaves through _exit in each branch, so that it runs neither gtest's reporting nor
  // the destructors that would end the parent's worker. Codes 3 to 6 tell which step went wrong.
  const pid_t child = fork();
  if (child == 0) {
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    PVPortName port = kPVPortNull;
    if (PVNamesLookUp(name, &port) == kPVNamesSuccess) _exit(4);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(5);
    // The worker may have closed the connection before this send; MSG_NOSIGNAL turns that into an
    // error return where SIGPIPE would end the child.
    const char bytes[64] = {};
    (void)send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    // A worker that kept the connection open without a word would block recv forever; after 5
    // seconds it fails with EAGAIN instead, which becomes exit code 6.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer[64];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    _exit(n == 0 || (n < 0 && errno != EAGAIN) ? 0 : 6);  // closed by the worker, nothing said
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The modes are put back before the result is judged, so the owner's request at the end runs
  // under the usual ones.
  chmod(fRuntime.Path().c_str(), 0700);
  chmod(socketPath.c_str(), 0600);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 1);
}

// The second worker shares the runtime directory but logs to a file of its own, so the message
// found there can only be its own. The first must go on serving.
TEST_F(WorkerDaemon, ASecondWorkerRefusesToStart) {
  const std::string second = fRuntime.Path() + "/second.stderr";
  const int status = TWorkerProcess::RunToEnd(fRuntime.Path(), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(worker_test::ReadFile(second).find("another worker is already serving"),
            std::string::npos);
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 1);
}

TEST_F(WorkerDaemon, WithoutForegroundTheWorkerDetachesOnceServingAndSaysAsWhom) {
  // The fixture's worker has to end first, since a second one in the same runtime directory
  // refuses to start.
  fWorker.reset();
  // popen hands the command to a shell, so the quotes keep a path with spaces in one piece.
  const std::string command =
      std::string(GM_WORKER_BINARY) + " --parsers 1 --runtime-dir '" + fRuntime.Path() + "'";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  // Waits for the process that was launched, not for the detached one, which goes on serving; 0
  // means that the launcher itself reported success.
  EXPECT_EQ(pclose(out), 0);
  ASSERT_TRUE(read);
  int pid = 0;
  ASSERT_EQ(std::sscanf(line, "glyphmill-worker: serving as process %d", &pid), 1) << line;
  ASSERT_GT(pid, 0);
  // fORV was looked up while the earlier worker ran, and it reaches the new one by the same name.
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 1);  // served at once
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Not our child: it has ended once it is gone or a zombie waiting for its new parent.
  const auto ended = [pid] {
    const std::string stat = worker_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name, which is in parentheses and may contain a ')'
    // itself, so the last one is searched for. In "12 (a) b) Z" the first would give the wrong
    // field. Without the file the text is empty and no ')' is found.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended()) << "the detached worker ended on SIGTERM";
}

TEST_F(WorkerDaemon, AnIdleWorkerEndsByItself) {
  // The fixture's worker would keep this one from starting.
  fWorker.reset();
  const auto start = std::chrono::steady_clock::now();
  const int status = TWorkerProcess::RunToEnd(fRuntime.Path(), fStderr, {"--idle-exit", "1"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The clock starts before the launch, so a shorter time can only mean that the worker did not
  // wait out its idle second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A worker that left the signal to its default action would be reported as killed by it, and
// WIFEXITED would be false.
TEST_F(WorkerDaemon, SIGTERMEndsTheWorkerCleanly) {
  const int status = fWorker->Kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(WorkerDaemon, ClientsWaitingOnAKilledWorkerGetServerDiedAndTheCachedPortWorksAfterARestart) {
  ASSERT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 1);  // connected
  // A stopped process keeps its sockets open, so the requests are delivered and then wait without
  // an answer or an end-of-file.
  kill(fWorker->Pid(), SIGSTOP);
  constexpr int kClients = 6;
  std::atomic<int> returned{0};
  std::vector<int32_t> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Each thread writes its own element, and the main thread reads them only after the joins,
      // so no lock is needed.
      statuses[i] = AskDirectory(fORV, fFonts).status;
      returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // None may have come back yet; otherwise the kill below would not be what ends their wait.
  EXPECT_EQ(returned.load(), 0);
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL takes effect on a stopped process too. The kernel then closes its sockets, which is
  // how the clients learn of the end.
  fWorker->Kill(SIGKILL);
  for (std::thread& client : clients) client.join();
  // The bound tells a noticed disconnect from a wait that merely ran into some longer time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], kServerDied) << i;

  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0);
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/sans.ttf").value.get()), 1);  // the same port name
}

// Parsers that hang, exhaust their memory or crash, made to by file names that a worker with
// test hooks passes on (parser_protocol.h): each is killed and replaced and its file gets its
// error value, while the other clients' requests are answered as usual.
TEST_F(WorkerDaemon, ParsersGoneWrongAreReplacedAndOthersAreAnswered) {
  if (!kGMParserTestHooksBuilt) GTEST_SKIP() << "this build has no parser test hooks";
  fWorker.reset();
  // Replaces the fixture's worker by one that obeys the hook names and has a short time limit, so
  // the hanging parser is given up soon.
  fWorker.emplace(fRuntime.Path(), fStderr,
                  std::vector<std::string>{"--parser-test-hooks", "--parse-time-limit", "400"});
  ASSERT_GT(fWorker->Pid(), 0);
  const std::string faulty = fRuntime.Path() + "/faulty";
  fs::create_directories(faulty);
  struct {
    const char* hook;
    // The codes that count as right for the hook; more than one where the outcome depends on the
    // machine or the build.
    std::vector<PVIndex> errors;
  } const cases[] = {
      {kGMParserHookHang, {kGMErrorTimedOut}},
      {kGMParserHookCrash, {kGMErrorCrashed}},
      // Touching 256 MiB may outlast the short time limit on a loaded machine, and the
      // sanitizer's allocator ends the process when it runs out instead of failing the
      // allocation: either way the parser is killed and its file answered.
      {kGMParserHookExhaustMemory,
       GM_ADDRESS_SANITIZER
           ? std::vector<PVIndex>{kGMErrorTooLarge, kGMErrorTimedOut, kGMErrorCrashed}
           : std::vector<PVIndex>{kGMErrorTooLarge, kGMErrorTimedOut}},
  };
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  // Asks for a good file over and over while the parsers fail. An answer without exactly three
  // faces counts as wrong, and a single wrong one fails the test.
  std::thread other([&] {
    while (!done.load()) {
      const TAnswer answer = AskFile(fORV, fFonts + "/collection.ttc");
      (FaceCount(answer.value.get()) == 3 ? answered : wrong).fetch_add(1);
    }
  });
  // The second round meets the replacements, with files of its own: the first round's answers
  // are cached.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> paths;
    for (const auto& c : cases) {
      // The file is a good font; its name alone sets off the hook. The round number gives the
      // second round new paths, such as a hook's name followed by "-1.ttf".
      paths.push_back(faulty + "/" + c.hook + "-" + std::to_string(round) + ".ttf");
      fs::copy_file(WorkerFixture("sans.ttf"), paths.back());
    }
    // The faulty files go in one request, so it also shows that each gets its own error and none
    // takes the others with it.
    const TAnswer answer = AskFiles(fORV, paths);
    ASSERT_EQ(answer.status, 0);
    for (size_t i = 0; i < paths.size(); ++i) {
      const PVIndex code = ErrorCode(Entry(answer.value.get(), paths[i]));
      EXPECT_NE(std::find(cases[i].errors.begin(), cases[i].errors.end(), code),
                cases[i].errors.end())
          << cases[i].hook << " gave " << code;
    }
  }
  done.store(true);
  other.join();
  // Without at least one answer the zero in wrong would say nothing.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(FaceCount(AskFile(fPrimary, fFonts + "/sans.ttf").value.get()), 1);
}

// Twelve clients make five requests each, 60 in all. The even ones list the directory on fORV; of
// the odd ones 1, 5 and 9 ask for the collection on fPrimary and 3, 7 and 11 on fORV.
TEST_F(WorkerDaemon, ManyClientsAtOnce) {
  constexpr int kClients = 12;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const TAnswer answer =
            (i % 2) ? AskFile(i % 4 == 1 ? fPrimary : fORV, fFonts + "/collection.ttc")
                    : AskDirectory(fORV, fFonts);
        // One test does for both kinds: for a listing FaceCount is -1 and for a file EntryCount is
        // -1, so just the matching count can succeed.
        if (answer.status == 0 &&
            (FaceCount(answer.value.get()) == 3 || EntryCount(answer.value.get()) == 5)) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * 5);
}

// The answers a worker keeps on disk, in the cache directory its environment names (the
// private runtime directory's "cache"). A parser made to crash by a test hook answers a font
// "crashed": a worker without test hooks that gives that answer took it from the disk.
class WorkerDiskCache : public WorkerDaemon {
 protected:
  void SetUp() override {
    WorkerDaemon::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it is looked
    // for here before its worker and files are relied on.
    if (IsSkipped() || HasFatalFailure()) return;
    fCache = fRuntime.Path() + "/cache/glyphmill";
    // The content is a good font with one face. A worker without hooks that parses it gives 1, and
    // one that takes the stored answer gives kGMErrorCrashed, which is how the tests tell the two
    // apart.
    fCrashing = fFonts + "/" + kGMParserHookCrash + ".ttf";
    fs::copy_file(WorkerFixture("sans.ttf"), fCrashing);
    // The answer of a crashing parser, kept on disk by a worker that ends cleanly.
    Restart({"--parser-test-hooks"});
    ASSERT_EQ(ErrorCode(AskFile(fORV, fCrashing).value.get()), kGMErrorCrashed);
    Stop();
    ASSERT_TRUE(fs::exists(CacheFile()));
  }

  std::string CacheFile() const { return fCache + "/" + kGMAnswerCacheFileName; }
  // Expects a wait status of 0, which is a normal exit with code 0. It may be called again when no
  // worker runs, as Restart does after an explicit Stop.
  void Stop() {
    if (fWorker) {
      EXPECT_EQ(fWorker->Kill(SIGTERM), 0);
    }
    fWorker.reset();
  }
  // A new worker, its stderr in a file of its own (fStderr).
  void Restart(std::vector<std::string> extra = {}) {
    Stop();
    // A new file for each start, so CacheLines sees what the latest worker said and nothing of
    // those before it.
    fStderr = fRuntime.Path() + "/worker" + std::to_string(++fStarts) + ".stderr";
    fWorker.emplace(fRuntime.Path(), fStderr, std::move(extra));
    ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  }
  // The lines of the worker's stderr that speak of the answer cache.
  std::vector<std::string> CacheLines() const {
    std::vector<std::string> lines;
    std::istringstream text(worker_test::ReadFile(fStderr));
    for (std::string line; std::getline(text, line);) {
      // Goes by the word "answer", so a new log message with that word would be counted here as
      // well, even if it is about something else.
      if (line.find("answer") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  std::string fCache, fCrashing;
  int fStarts = 0;
};

TEST_F(WorkerDiskCache, AnAnswerSurvivesARestart) {
  struct stat status;
  ASSERT_EQ(stat(CacheFile().c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
  // so an unexpected one of those fails too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(fCache.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  Restart();
  // The disk stands in for no grant: a request that grants another file only is refused.
  const std::string sans = fFonts + "/sans.ttf";
  // The blob is made by hand, since IssuedBlob would add the common parent directory and so grant
  // the crashing file as well.
  EXPECT_EQ(ErrorCode(AskPath(fORV, kGMGetRegistrationInfoForFontRequestId, fCrashing,
                              HandBlob({{sans, Token(sans)}}).get())
                          .value.get()),
            kGMErrorNotGranted);
  EXPECT_EQ(ErrorCode(AskFile(fORV, fCrashing).value.get()), kGMErrorCrashed);  // from the disk
  EXPECT_EQ(ErrorCode(Entry(AskDirectory(fPrimary, fFonts).value.get(), fCrashing)),
            kGMErrorCrashed);
  // The directory's other files were parsed with it: they are on disk now, the crashing one
  // still is, and a file the disk does not have is parsed.
  Restart();
  // The tree's five fonts and the crashing one.
  EXPECT_EQ(EntryCount(AskDirectory(fORV, fFonts).value.get()), 6);
  EXPECT_EQ(ErrorCode(AskFile(fORV, fCrashing).value.get()), kGMErrorCrashed);
  fs::copy_file(WorkerFixture("sans.ttf"), fFonts + "/new.ttf");
  EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/new.ttf").value.get()), 1);
  // A changed file is asked again, whatever the disk keeps.
  ASSERT_EQ(utimensat(AT_FDCWD, fCrashing.c_str(), nullptr, 0), 0);
  EXPECT_EQ(FaceCount(AskFile(fORV, fCrashing).value.get()), 1);
  // gtest evaluates the streamed message only on failure, so the first line is read only when
  // there is one.
  EXPECT_TRUE(CacheLines().empty()) << CacheLines()[0];
}

TEST_F(WorkerDiskCache, ADamagedOrForeignFileIsIgnoredWithOneLineAndMadeAgain) {
  const std::string good = worker_test::ReadFile(CacheFile());
  const struct {
    const char* label;
    // Where the byte value is put: two from the end for the damaged answer, and offset 8 for the
    // version, which the second row sets to 9.
    size_t at;
    char value;
    const char* said;
  } cases[] = {
      {"a byte of an answer changed", good.size() - 2, '\x7f', "damaged"},
      {"format version 9", 8, '\x09', "another version"},
  };
  for (const auto& c : cases) {
    std::string spoiled = good;
    spoiled[c.at] = c.value;
    {
      std::ofstream out(CacheFile(), std::ios::binary | std::ios::trunc);
      out << spoiled;
    }
    Restart();
    EXPECT_EQ(FaceCount(AskFile(fORV, fCrashing).value.get()), 1)
        << c.label;  // parsed, not taken from it
    const std::vector<std::string> lines = CacheLines();
    // Exactly one line: a silent worker fails, and so does one that repeats the complaint with
    // each request.
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(CacheFile()), std::string::npos) << lines[0];
    // The worker is ended before the next starts, so the file it makes in place of the spoiled one
    // is complete.
    Stop();
    Restart();  // made again: read without a word, the answer of the parse now on it
    EXPECT_EQ(FaceCount(AskFile(fORV, fCrashing).value.get()), 1) << c.label;
    EXPECT_TRUE(CacheLines().empty()) << c.label;
    Stop();
    // Puts the first file back, so that the next row spoils the same bytes and its offsets still
    // hold.
    std::ofstream(CacheFile(), std::ios::binary | std::ios::trunc) << good;
  }
}

// A refused directory must be neither read nor written, and the worker must still answer fonts by
// parsing them. Each row changes the mode or the owner, not both.
TEST_F(WorkerDiskCache, ADirectoryOthersCouldTouchIsRefused) {
  const std::string good = worker_test::ReadFile(CacheFile());
  const struct {
    const char* label;
    mode_t mode;
    uid_t owner;
    const char* said;
  } cases[] = {
      {"mode 0755", 0755, geteuid(), "open to other users"},
      {"mode 0770", 0770, geteuid(), "open to other users"},
      {"another user's", 0700, 65534, "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only root gives a directory away
    ASSERT_EQ(chmod(fCache.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is, and in the first two rows the owner is the current
    // one, so nothing changes there.
    ASSERT_EQ(chown(fCache.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    Restart();
    EXPECT_EQ(FaceCount(AskFile(fORV, fCrashing).value.get()), 1) << c.label;  // not read
    // Copied over anew in each row, so the worker has a fresh answer that it would store if it
    // used the directory.
    fs::copy_file(WorkerFixture("sans.ttf"), fFonts + "/other.ttf",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(FaceCount(AskFile(fORV, fFonts + "/other.ttf").value.get()), 1) << c.label;
    Stop();
    // Byte equality with the file from before shows that nothing was added or rewritten.
    EXPECT_EQ(worker_test::ReadFile(CacheFile()), good) << c.label << ": written";
    const std::vector<std::string> lines = CacheLines();
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    // Owner and mode are restored for the next row; the owner comes first, as the directory has to
    // belong to this user again.
    ASSERT_EQ(chown(fCache.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(fCache.c_str(), 0700), 0);
  }
}

TEST_F(WorkerDiskCache, ClearCacheEmptiesIt) {
  // No worker is running here, since SetUp stopped its own, and the command ends by itself instead
  // of serving.
  const int status = TWorkerProcess::RunToEnd(fRuntime.Path(), fStderr, {"--clear-cache"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << worker_test::ReadFile(fStderr);
  EXPECT_FALSE(fs::exists(CacheFile()));
  Restart();
  // One face means that the font was parsed; a stored answer would have given kGMErrorCrashed and
  // a count of -1.
  EXPECT_EQ(FaceCount(AskFile(fORV, fCrashing).value.get()), 1);
}

}  // namespace
