// A single-threaded program that links the two shared libraries and nothing else of the tree,
// against the scripted worker as a process of its own: after every query, through an object and
// through the table, with replies from a few bytes to 20 MB, the process still has exactly the
// threads it started with (its own, and a sanitizer runtime's if any), and no reply region is
// left mapped. At the end, when it is alone, it can still do what only a single-threaded process
// may: enter a new user namespace.
//
//   client_threads_test SCRIPTED_WORKER
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/glyphmill.h"
#include "platform/value/value.h"
#include "tests/scripted_worker_process.h"

namespace {

int Threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Mappings of memfds: every region above the pooled size, received or made, is one.
int MemfdMappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:") != std::string::npos) ++count;
  }
  return count;
}

PVRef<const PVURL> MakeURL(const char* text) {
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text),
                                      static_cast<PVIndex>(std::strlen(text)),
                                      kPVStringEncodingUTF8, nullptr));
}

struct TQuery {
  std::string label;
  std::function<const void*()> ask;
  std::function<bool(const void*)> isAnswer;
};

bool IsNull(const void* answer) { return answer == nullptr; }

// The scripted worker answers a domain question with mask strings of 1,000 bytes and a data
// value.
bool IsArrayOf(const void* answer, PVIndex count) {
  return answer != nullptr && PVGetTypeID(answer) == PVArrayGetTypeID() &&
         PVArrayGetCount(static_cast<const PVArray*>(answer)) == count + 1;
}

std::vector<TQuery> Queries() {
  const char font[] = "file:///gm-threads/font.ttf";
  std::vector<TQuery> queries;
  for (unsigned long count : {0UL, 1UL, 600UL, 9000UL, 20480UL}) {
    for (bool flag : {false, true}) {
      queries.push_back(
          {"CopyDomainInfo of " + std::to_string(count) + " KiB",
           [count, flag] { return TGlyphmill().CopyDomainInfo(count, flag); },
           [count](const void* a) { return IsArrayOf(a, static_cast<PVIndex>(count)); }});
    }
    queries.push_back(
        {"table CopyDomainInfo of " + std::to_string(count) + " KiB",
         [count] { return GetGlyphmillVT()->CopyDomainInfo(count, true); },
         [count](const void* a) { return IsArrayOf(a, static_cast<PVIndex>(count)); }});
  }
  queries.push_back({"CopyRegistrationInfo(url)",
                     [font] { return TGlyphmill().CopyRegistrationInfo(MakeURL(font).get()); },
                     [](const void* a) { return a != nullptr; }});
  queries.push_back({"table CopyRegistrationInfo",
                     [font] { return GetGlyphmillVT()->CopyRegistrationInfo(MakeURL(font).get()); },
                     [](const void* a) { return a != nullptr; }});
  // The others get an error reply: null, after a whole exchange.
  queries.push_back(
      {"CopyDirectoryInfo",
       [] { return TGlyphmill().CopyDirectoryInfo(MakeURL("file:///gm-threads/").get()); },
       IsNull});
  queries.push_back({"CopyRegistrationInfo(array), retrying",
                     [font] {
                       PVRef<const PVURL> url = MakeURL(font);
                       const void* element = url.get();
                       PVRef<const PVArray> urls =
                           PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
                       return TGlyphmill().CopyRegistrationInfo(urls.get(), retry_t{});
                     },
                     [](const void* a) { return a != nullptr; }});
  queries.push_back({"CopyORVRegistrationInfo",
                     [font] {
                       return static_cast<const void*>(
                           TGlyphmill().CopyORVRegistrationInfo(MakeURL(font).get(), 0));
                     },
                     IsNull});
  queries.push_back({"CopyResolvedURLs",
                     [] {
                       PVRef<const PVArray> none =
                           PVAdopt(PVArrayCreate(nullptr, 0, &kPVTypeArrayCallBacks));
                       return TGlyphmill().CopyResolvedURLs(none.get());
                     },
                     IsNull});
  queries.push_back({"CopyResolvedURL",
                     [] {
                       const uint8_t bytes[] = {1, 2, 3};
                       PVRef<const PVData> bookmark = PVAdopt(PVDataCreate(bytes, 3));
                       return static_cast<const void*>(
                           TGlyphmill().CopyResolvedURL(bookmark.get()));
                     },
                     IsNull});
  return queries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: client_threads_test SCRIPTED_WORKER\n");
    return 2;
  }
  const scripted_worker_test::TScriptedWorkerProcess worker(argv[1]);
  if (!worker.Ready()) {
    std::fprintf(stderr, "the scripted worker did not start\n");
    return 1;
  }
  // One, this one; a sanitizer's runtime may have one of its own (ThreadSanitizer does).
  const int threads = Threads();
  if (threads < 1) {
    std::fprintf(stderr, "no threads counted\n");
    return 1;
  }
  int failures = 0;
  // Twice: the second round meets whatever the first left parked or cached.
  for (int round = 0; round < 2; ++round) {
    for (const TQuery& query : Queries()) {
      const int mappings = MemfdMappings();
      PVRef<const void> answer = PVAdopt(query.ask());
      const int after = Threads();
      const int mappedAfter = MemfdMappings();
      const bool answered = query.isAnswer(answer.get());
      std::printf("%-44s %d thread(s), %d memfd mapping(s) left%s\n", query.label.c_str(), after,
                  mappedAfter - mappings, answered ? "" : ", unexpected answer");
      if (after != threads || mappedAfter != mappings || !answered) ++failures;
    }
  }
  // What a process with a thread of a library's cannot do (EINVAL); some systems refuse it to
  // everyone (EPERM, ENOSPC, or no such namespace).
  if (threads == 1 && unshare(CLONE_NEWUSER) != 0 && errno == EINVAL) {
    std::fprintf(stderr, "unshare(CLONE_NEWUSER): %s\n", std::strerror(errno));
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
