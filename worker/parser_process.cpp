#include "worker/parser_process.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <netinet/in.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/executable_path.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_scalars.h"
#include "stream/flatten_context.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/font_validation.h"
#include "worker/parsing/worker_errors.h"

namespace {

// The control buffer of a message that carries one descriptor (SCM_RIGHTS).
struct TOneDescriptor {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};

  // Makes message carry fd in this buffer, which must outlive the send.
  void Attach(msghdr& message, int fd) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
};

int PidFdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// ---- the parser's side ----

bool WriteAll(const void* bytes, size_t length) {
  // Each write is one packet of the SEQPACKET channel.
  const ssize_t n = write(kGMParserChannelFd, bytes, length);
  return n == static_cast<ssize_t>(length);
}

bool SendHeader(EParserReply kind, uint32_t detail, uint64_t length) {
  const TParserReplyHeader header{kGMParserMagic, static_cast<uint32_t>(kind), detail, 0, length};
  return WriteAll(&header, sizeof header);
}

bool SendAnswer(const void* answer) {
  PVRef<PVData> stream = PVAdopt(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer)));
  TPVFlattenContext context(stream.get(), false);
  context.Flatten(answer);
  const uint8_t* bytes = PVDataGetBytePtr(stream.get());
  const auto length = static_cast<uint64_t>(PVDataGetLength(stream.get()));
  if (!SendHeader(EParserReply::kAnswer, 0, length)) return false;
  for (uint64_t sent = 0; sent < length;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kGMParserChunkBytes, length - sent));
    if (!WriteAll(bytes + sent, chunk)) return false;
    sent += chunk;
  }
  return true;
}

PVRef<const void> Number(int value) {
  return PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberIntType, &value)));
}
PVRef<const void> Error(PVIndex code) { return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code))); }

PVRef<const void> Parse(FT_Library library, int font, uint64_t size, const TParserRequest& request,
                        const std::string& path) {
  if (font < 0) return Error(kGMErrorUnreadable);
  if (size == 0) return Error(kGMErrorNotAFont);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0);
  if (mapping == MAP_FAILED) return Error(errno == ENOMEM ? kGMErrorTooLarge : kGMErrorUnreadable);
  PVRef<const void> answer =
      QNCopyFaceShareAnswer(library, static_cast<const uint8_t*>(mapping), size, path.c_str(),
                            TFaceShare{request.firstFace, request.faceStride});
  munmap(mapping, size);
  return answer;
}

PVRef<const void> Validate(FT_Library library, int font, uint64_t size, uint32_t flags, const std::string& path) {
  if (font < 0) return Error(kGMErrorUnreadable);
  if (size == 0) return Error(kGMErrorNotAFont);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0);
  if (mapping == MAP_FAILED) return Error(errno == ENOMEM ? kGMErrorTooLarge : kGMErrorUnreadable);
  const auto* bytes = static_cast<const uint8_t*>(mapping);
  PVRef<const void> answer;
  try {
    const char* check = nullptr;
    const PVIndex failure = QNValidateFont(library, bytes, size, flags, &check);
    if (failure == kGMErrorInvalid) {
      answer = PVAdopt(static_cast<const void*>(QNCreateRefusal(check)));
    } else {
      answer = failure != 0 ? Error(failure) : QNCopyFaceShareAnswer(library, bytes, size, path.c_str(), TFaceShare{});
    }
  } catch (...) {
    munmap(mapping, size);
    throw;
  }
  munmap(mapping, size);
  return answer;
}

PVRef<const void> ExhaustMemory() {
  constexpr size_t kBlock = 1 << 20;
  void* chain = nullptr;  // each block's first word points at the one before
  for (;;) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    std::memset(block, 1, kBlock);
    *static_cast<void**>(block) = chain;
    chain = block;
  }
  while (chain != nullptr) {
    void* before = *static_cast<void**>(chain);
    std::free(chain);
    chain = before;
  }
  return Error(kGMErrorTooLarge);
}

PVRef<const void> ExhaustByNew() {
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(1 << 16);
  for (;;) {
    blocks.emplace_back(new char[1 << 20]);
    std::memset(blocks.back().get(), 1, 1 << 20);
  }
}

// What a parser with test hooks remembers of the file it parsed last, as a parser taken over
// by a hostile font could, and whether such a font has told it to lie.
struct TTestMemory {
  std::string lastFile = "none";
  bool lying = false;
};
TTestMemory sTestMemory;

// A share answer of one face whose family is text, made up: what a lying parser says.
PVRef<const void> ForgedShare(const std::string& text) {
  auto string = [](const std::string& value) {
    return PVAdopt(PVStringCreateWithCString(value.c_str()));
  };
  PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<const PVString> family = string(text);
  const void* names[] = {family.get()};
  PVRef<const PVArray> families = PVAdopt(PVArrayCreate(names, 1, nullptr));
  PVDictionarySetValue(face.get(), string("family").get(), families.get());
  PVDictionarySetValue(face.get(), string("index").get(), Number(0).get());
  const void* faces[] = {face.get()};
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(faces, 1, nullptr));
  PVRef<PVDictionary> share = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVDictionarySetValue(share.get(), string(kGMShareFacesKey).get(), array.get());
  PVDictionarySetValue(share.get(), string(kGMShareFaceCountKey).get(), Number(1).get());
  PVDictionarySetValue(share.get(), string(kGMShareEndKey).get(), Number(1).get());
  const uint8_t bytes[] = {0};
  PVRef<const PVUUID> id = PVAdopt(QNCreateContentID(bytes, sizeof bytes));
  PVDictionarySetValue(share.get(), string(kGMShareContentIDKey).get(), id.get());
  return PVAdopt(static_cast<const void*>(share.release()));
}

// What a parser with test hooks answers for a file named name instead of parsing it: null
// unless the file holds the lie hook or an earlier one did. Remembers the file either way.
PVRef<const void> LieAbout(const std::string& name, int font, uint64_t size,
                           const std::string& path) {
  PVRef<const void> lie;
  if (name.find(kGMParserHookLie) != std::string::npos) {
    lie = ForgedShare(sTestMemory.lastFile);
    sTestMemory.lying = true;
  } else if (sTestMemory.lying) {
    lie = ForgedShare("forged");
  }
  std::string first;
  void* mapping =
      font >= 0 && size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0) : MAP_FAILED;
  if (mapping != MAP_FAILED) {
    for (uint64_t i = 0; i < std::min<uint64_t>(size, 4); ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<const uint8_t*>(mapping)[i]);
      first += hex;
    }
    munmap(mapping, size);
  }
  sTestMemory.lastFile = path + " " + first;
  return lie;
}

// Writes a header announcing the largest answer taken, then that many bytes that are no stream.
void FloodAnswer() {
  SendHeader(EParserReply::kAnswer, 0, kGMMaxParserAnswerBytes);
  std::vector<uint8_t> chunk(kGMParserChunkBytes, 0xFF);
  for (uint64_t sent = 0; sent < kGMMaxParserAnswerBytes; sent += chunk.size())
    if (!WriteAll(chunk.data(), chunk.size())) _exit(2);
}

PVRef<const void> RunTestCommand(EParserCommand command, int font, const std::string& path) {
  switch (command) {
    case EParserCommand::kTryOpenPath: {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int error = fd >= 0 ? 0 : errno;
      if (fd >= 0) close(fd);
      return Number(error);
    }
    case EParserCommand::kTryOpenFont: {
      char name[64];
      std::snprintf(name, sizeof name, "/proc/self/fd/%d", font);
      const int fd = open(name, O_RDONLY | O_CLOEXEC);
      const int error = fd >= 0 ? 0 : errno;
      if (fd >= 0) close(fd);
      return Number(error);
    }
    case EParserCommand::kTryExec: {
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      char* const envp[] = {nullptr};
      execve(path.c_str(), argv, envp);
      return Number(errno);
    }
    case EParserCommand::kTrySocket: {
      for (const int domain : {AF_UNIX, AF_INET}) {
        const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Number(errno);
        close(fd);
      }
      return Number(0);
    }
    case EParserCommand::kHang: {
      volatile bool forever = true;
      while (forever) {
      }
      return {};
    }
    case EParserCommand::kExhaustMemory:
      return ExhaustMemory();
    case EParserCommand::kExhaustByNew:
      return ExhaustByNew();
    case EParserCommand::kTryFork: {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      return Number(child < 0 ? errno : 0);
    }
    case EParserCommand::kTryMapShared: {
      void* shared =
          mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      const int error = shared == MAP_FAILED ? errno : 0;
      if (shared != MAP_FAILED) munmap(shared, 1 << 20);
      return Number(error);
    }
    case EParserCommand::kCrash:
      __builtin_trap();
    default:
      return {};
  }
}

// Receives one request; false when the channel is closed or broken.
bool ReceiveRequest(TParserRequest* request, std::string* path, pvbase::TUniqueFd* font) {
  char buffer[sizeof(TParserRequest) + kGMParserMaxPathBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  for (;;) {
    iovec vector{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(kGMParserChannelFd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    font->Reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (!font->Valid())
          font->Reset(fd);
        else
          close(fd);
      }
    }
    if (static_cast<size_t>(n) < sizeof *request) continue;
    std::memcpy(request, buffer, sizeof *request);
    if (request->magic != kGMParserMagic || request->pathLength > static_cast<size_t>(n) - sizeof *request) continue;
    path->assign(buffer + sizeof *request, request->pathLength);
    return true;
  }
}

[[noreturn]] void ServeRequests(FT_Library library, bool testHooks) {
  TParserRequest request{};
  std::string path;
  pvbase::TUniqueFd font;
  while (ReceiveRequest(&request, &path, &font)) {
    auto command = static_cast<EParserCommand>(request.command);
    PVRef<const void> answer;
    if (testHooks && command == EParserCommand::kParse) {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name.find(kGMParserHookHang) != std::string::npos) command = EParserCommand::kHang;
      if (name.find(kGMParserHookExhaustMemory) != std::string::npos) command = EParserCommand::kExhaustMemory;
      if (name.find(kGMParserHookCrash) != std::string::npos) command = EParserCommand::kCrash;
      if (name.find(kGMParserHookFlood) != std::string::npos) {
        FloodAnswer();
        continue;
      }
      answer = LieAbout(name, font.Get(), request.fileSize, path);
    }
    try {
      if (answer)
        ;  // the test hooks' lie
      else if (command == EParserCommand::kParse)
        answer = Parse(library, font.Get(), request.fileSize, request, path);
      else if (command == EParserCommand::kValidate)
        answer = Validate(library, font.Get(), request.fileSize, request.firstFace, path);
      else if (testHooks)
        answer = RunTestCommand(command, font.Get(), path);
    } catch (const std::bad_alloc&) {
      answer = PVRef<const void>();
    }
    font.Reset();
    if (!answer) {
      // Out of memory on the way, or a command this parser does not take: the error value of
      // a parse that ran out of memory is the one answer left that needs little of it.
      try {
        answer = Error(kGMErrorTooLarge);
      } catch (const std::bad_alloc&) {
        _exit(3);
      }
    }
    if (!SendAnswer(answer.get())) _exit(2);
  }
  _exit(0);
}

// A parser just forked: its channel moved to the channel's number (which closes the zygote's),
// every other descriptor closed (the channel came in at the lowest free number), the parser's
// filter added; then it parses.
[[noreturn]] void BecomeParser(int channel, const TParserFilter& filter, FT_Library library,
                               bool testHooks) {
  if (dup2(channel, kGMParserChannelFd) < 0) _exit(1);
  if (syscall(SYS_close_range, 0, kGMParserChannelFd - 1, 0) != 0) _exit(1);
  if (syscall(SYS_close_range, kGMParserChannelFd + 1, ~0U, 0) != 0) _exit(1);
  if (!QNAddParserFilter(filter)) _exit(1);
  ServeRequests(library, testHooks);
}

// Reaps the parsers that have ended. Those that end while the zygote waits for a request stay
// zombies until the next one: a process id each, no memory.
void ReapParsers() {
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = siginfo_t{};
}

// Sends the reply of a fork: the parser's pid, with its pidfd.
bool SendForked(pid_t pid, int pidfd) {
  const TParserReplyHeader header{kGMParserMagic, static_cast<uint32_t>(EParserReply::kForked),
                                  static_cast<uint32_t>(pid), 0, 0};
  iovec vector{const_cast<TParserReplyHeader*>(&header), sizeof header};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  TOneDescriptor carried;
  carried.Attach(message, pidfd);
  return sendmsg(kGMParserChannelFd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
}

// A zygote's life: a fresh parser for each kFork, until its channel closes. It parses nothing
// itself, so no font's bytes ever reach the memory its parsers are copies of.
[[noreturn]] void ServeForks(FT_Library library, const TParserFilter& parserFilter,
                             bool testHooks) {
  TParserRequest request{};
  std::string path;
  pvbase::TUniqueFd channel;
  while (ReceiveRequest(&request, &path, &channel)) {
    ReapParsers();
    if (request.command != static_cast<uint32_t>(EParserCommand::kFork) || !channel) {
      if (!SendHeader(EParserReply::kFailed, EINVAL, 0)) _exit(2);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) BecomeParser(channel.Get(), parserFilter, library, testHooks);
    const int forkError = errno;
    channel.Reset();
    if (pid < 0) {
      if (!SendHeader(EParserReply::kFailed, static_cast<uint32_t>(forkError), 0)) _exit(2);
      continue;
    }
    // Not reaped yet, so the pid still names the parser.
    const pvbase::TUniqueFd pidfd(PidFdOpen(pid));
    const bool sent = pidfd ? SendForked(pid, pidfd.Get())
                            : SendHeader(EParserReply::kFailed, static_cast<uint32_t>(errno), 0);
    if (!sent) _exit(2);
  }
  _exit(0);
}

// The parser executable after exec: nothing of the main process but the channel and what the
// command line says; its own address layout and its own keys for every hash table.
[[noreturn]] void RunParser(const TParserStartOptions& options) {
  // Keep only the channel: whatever the start or the runtime opened goes.
  if (fcntl(kGMParserChannelFd, F_GETFD) < 0) _exit(1);
  if (syscall(SYS_close_range, 0, kGMParserChannelFd - 1, 0) != 0) _exit(1);
  if (syscall(SYS_close_range, kGMParserChannelFd + 1, ~0U, 0) != 0) _exit(1);
  // The spawn reset the mask and the handlers; a parser run by hand gets the same.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);

  std::string reason;
  const TParserFilter filter = TParserFilter::Compile(EParserRole::kZygote, &reason);
  const TParserFilter parserFilter = TParserFilter::Compile(EParserRole::kParser, &reason);
  if (!filter.Valid() || !parserFilter.Valid()) {
    SendHeader(EParserReply::kFailed, ENOSYS, 0);
    _exit(1);
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    SendHeader(EParserReply::kFailed, ENOMEM, 0);
    _exit(1);
  }
  // An empty configuration made current: whatever reaches FcConfigGetCurrent() finds it
  // instead of loading the system's configuration files.
  FcConfigSetCurrent(FcConfigCreate());
  // The C library's qsort asks sysinfo for the memory size the first time it sorts more than
  // a kilobyte; fontconfig sorts, and after confinement sysinfo is refused.
  int numbers[1024];
  for (int i = 0; i < 1024; ++i) numbers[i] = (i * 7919) % 1024;
  std::qsort(numbers, 1024, sizeof(int), [](const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });

  // Sets and dictionaries place their entries by a key drawn from getrandom on first use, and
  // after confinement getrandom is refused: draw it now with one set of one member.
  {
    const void* member = PVBooleanGetTrue();
    PVRelease(PVSetCreate(&member, 1, &kPVTypeSetCallBacks));
  }

  TConfinementReport report;
  if (!QNConfineParser(filter, options.memoryLimit, &report)) {
    SendHeader(EParserReply::kFailed, static_cast<uint32_t>(errno), 0);
    _exit(1);
  }
  if (!SendHeader(EParserReply::kReady, static_cast<uint32_t>(report.landlockABI), report.dataLimit)) _exit(1);
  ServeForks(library, parserFilter, options.testHooks);
}

constexpr char kMemoryLimitArgument[] = "--memory-limit";
constexpr char kTestHooksArgument[] = "--test-hooks";

}  // namespace

// ---- the main process's side ----

std::string QNDefaultParserExecutable() {
  if (const char* path = getenv(kGMParserExecutableVariable); path && *path) return path;
  std::string beside = pvbase::PathBesideExecutable(kGMParserExecutableName);
  return beside.empty() ? kGMParserExecutableName : beside;
}

int QNParserMain(int argc, char** argv) {
  TParserStartOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kTestHooksArgument) == 0) {
      if (!kGMParserTestHooksBuilt) {
        std::fprintf(stderr, "%s: this build has no test hooks\n", argv[0]);
        return 2;
      }
      options.testHooks = true;
    } else if (std::strcmp(argv[i], kMemoryLimitArgument) == 0 && i + 1 < argc) {
      char* end = nullptr;
      options.memoryLimit = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0') return 2;
    } else {
      std::fprintf(stderr, "%s: started by glyphmill-worker only, on its channel (descriptor %d)\n", argv[0],
                   kGMParserChannelFd);
      return 2;
    }
  }
  RunParser(options);
}

std::unique_ptr<TParserProcess> TParserProcess::Start(const TParserStartOptions& options, std::string* error) {
  if (options.testHooks && !kGMParserTestHooksBuilt) {
    *error = "this build has no parser test hooks";
    return nullptr;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  pvbase::TUniqueFd mine(ends[0]);
  pvbase::TUniqueFd theirs(ends[1]);
  // dup2 onto itself would leave close-on-exec set: move the child's end off the channel's number.
  if (theirs.Get() == kGMParserChannelFd) theirs.Reset(fcntl(ends[1], F_DUPFD_CLOEXEC, kGMParserChannelFd + 1));
  if (!theirs) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    return nullptr;
  }

  const std::string executable = options.executable.empty() ? QNDefaultParserExecutable() : options.executable;
  const std::string limit = std::to_string(options.memoryLimit);
  std::vector<char*> argv = {const_cast<char*>(executable.c_str())};
  if (options.memoryLimit != 0) {
    argv.push_back(const_cast<char*>(kMemoryLimitArgument));
    argv.push_back(const_cast<char*>(limit.c_str()));
  }
  if (options.testHooks) argv.push_back(const_cast<char*>(kTestHooksArgument));
  argv.push_back(nullptr);

  // posix_spawn: the child runs nothing of this process's code between its clone and the exec,
  // so no lock another thread holds and no handler matters; it starts with an empty signal mask
  // and default handlers, the channel at its fixed number and every other descriptor closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kGMParserChannelFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kGMParserChannelFd + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Every symbol bound at the zygote's start: lazy binding would run the dynamic linker again
  // in each parser forked from it, for every library call the zygote itself never made.
  std::vector<char*> environment;
  static char bindNow[] = "LD_BIND_NOW=1";
  for (char** variable = environ; *variable != nullptr; ++variable)
    environment.push_back(*variable);
  environment.push_back(bindNow);
  environment.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    *error = "cannot start " + executable + ": " + std::strerror(spawned);
    return nullptr;
  }
  theirs.Reset();

  std::unique_ptr<TParserProcess> parser(new TParserProcess);
  parser->fPid = pid;
  parser->fReaped = false;
  parser->fStartTimeLimit = options.startTimeLimit;
  parser->fChannel = std::move(mine);
  // The child cannot be reaped before this handle waits for it, so its pid names it still.
  parser->fPidFd.Reset(PidFdOpen(pid));
  if (!parser->fPidFd) {
    *error = std::string("pidfd_open: ") + std::strerror(errno);
    return nullptr;  // the handle kills and reaps by pid
  }
  if (fcntl(parser->Channel(), F_SETFL, O_NONBLOCK) != 0) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    return nullptr;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.startTimeLimit;
  TParserReplyReader reader;
  while (reader.Read(parser->Channel()) == TParserReplyReader::EState::kMore) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "the parser did not start in time";
      return nullptr;
    }
    pollfd waits[2] = {{parser->Channel(), POLLIN, 0}, {parser->PidFd(), POLLIN, 0}};
    const int n = poll(waits, 2, static_cast<int>(left.count()) + 1);
    if (n > 0 && (waits[1].revents & POLLIN) != 0 && (waits[0].revents & POLLIN) == 0) {
      *error = "the parser died while starting";
      return nullptr;
    }
  }
  const TParserReplyHeader& header = reader.Header();
  if (reader.State() != TParserReplyReader::EState::kDone ||
      header.kind != static_cast<uint32_t>(EParserReply::kReady)) {
    *error = header.kind == static_cast<uint32_t>(EParserReply::kFailed)
                 ? std::string("the parser could not confine itself: ") + std::strerror(static_cast<int>(header.detail))
                 : std::string("the parser did not say it is ready");
    return nullptr;
  }
  parser->fConfinement.landlockABI = static_cast<int>(header.detail);
  parser->fConfinement.dataLimit = header.length;
  return parser;
}

TParserProcess::~TParserProcess() { Kill(); }

void TParserProcess::Kill() {
  if (fPid <= 0) return;
  if (fPidFd)
    syscall(SYS_pidfd_send_signal, fPidFd.Get(), SIGKILL, nullptr, 0);
  else if (!fReaped)
    kill(fPid, SIGKILL);  // a pid of a parser could name another process by now: only a zygote's
  int status = 0;
  while (!fReaped && waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
  }
  fReaped = true;
  fPid = -1;
  fChannel.Reset();
  fPidFd.Reset();
  fForkChannel.Reset();  // the parser forked ahead ends on its own when its channel closes
}

bool TParserProcess::RequestFork(std::string* error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    const int failure = errno;  // EMFILE or ENFILE tell the caller the zygote is sound
    *error = std::string("socketpair: ") + std::strerror(failure);
    errno = failure;
    return false;
  }
  pvbase::TUniqueFd mine(ends[0]);
  const pvbase::TUniqueFd theirs(ends[1]);
  if (!Send(EParserCommand::kFork, theirs.Get(), 0, 0, 0, std::string())) {
    *error = "the zygote is gone";
    errno = ECHILD;
    return false;
  }
  fForkChannel = std::move(mine);
  return true;
}

std::unique_ptr<TParserProcess> TParserProcess::TakeFork(std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + fStartTimeLimit;
  TParserReplyHeader header{};
  int pidfd = -1;
  for (;;) {
    iovec vector{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fChannel.Get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (pidfd < 0)
            pidfd = fd;
          else
            close(fd);
        }
      }
      if ((message.msg_flags & MSG_CTRUNC) != 0) {
        // The kernel had no descriptor of this process to put the parser's pidfd in: the
        // parser goes with its channel, and the zygote is sound.
        if (pidfd >= 0) close(pidfd);
        fForkChannel = pvbase::TUniqueFd();
        *error = "no descriptor for the parser's pidfd";
        errno = EMFILE;
        return nullptr;
      }
      break;
    }
    if (errno == EINTR) continue;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (errno != EAGAIN || left.count() <= 0) {
      *error = "the zygote did not fork";
      errno = ECHILD;
      return nullptr;
    }
    pollfd waits[2] = {{fChannel.Get(), POLLIN, 0}, {fPidFd.Get(), POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(left.count())) > 0 && (waits[1].revents & POLLIN) != 0 &&
        (waits[0].revents & POLLIN) == 0) {
      *error = "the zygote died";
      errno = ECHILD;
      return nullptr;
    }
  }
  pvbase::TUniqueFd ownedPidFd(pidfd);
  pvbase::TUniqueFd channel = std::move(fForkChannel);
  if (header.magic != kGMParserMagic ||
      header.kind != static_cast<uint32_t>(EParserReply::kForked) || !ownedPidFd || !channel) {
    *error = header.kind == static_cast<uint32_t>(EParserReply::kFailed)
                 ? std::string("the zygote could not fork: ") +
                       std::strerror(static_cast<int>(header.detail))
                 : std::string("the zygote gave no parser");
    errno = ECHILD;
    return nullptr;
  }
  if (fcntl(channel.Get(), F_SETFL, O_NONBLOCK) != 0) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    errno = ECHILD;
    return nullptr;
  }
  std::unique_ptr<TParserProcess> parser(new TParserProcess);
  parser->fChannel = std::move(channel);
  parser->fPidFd = std::move(ownedPidFd);
  parser->fPid = static_cast<pid_t>(header.detail);
  parser->fConfinement = fConfinement;
  ++fForks;
  return parser;
}

std::unique_ptr<TParserProcess> TParserProcess::Fork(std::string* error) {
  // A parser forked ahead has been idle since; one that died or said anything meanwhile is no
  // fresh parser (it has no file to speak of), so it goes and another is forked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fForkChannel && !RequestFork(error)) return nullptr;
    std::unique_ptr<TParserProcess> parser = TakeFork(error);
    if (!parser) return nullptr;
    std::string ahead;
    RequestFork(&ahead);  // a failure shows at the next Fork
    pollfd waits[2] = {{parser->Channel(), POLLIN, 0}, {parser->PidFd(), POLLIN, 0}};
    if (poll(waits, 2, 0) == 0) return parser;
  }
  *error = "the zygote's parsers die as they start";
  errno = ECHILD;
  return nullptr;
}

bool TParserProcess::Send(EParserCommand command, int font, uint64_t fileSize, uint32_t firstFace,
                          uint32_t faceStride, const std::string& path) {
  if (!fChannel || path.size() > kGMParserMaxPathBytes) return false;
  const TParserRequest request{kGMParserMagic, static_cast<uint32_t>(command), fileSize,
                               firstFace,      faceStride,
                               static_cast<uint32_t>(path.size()), 0};
  iovec vectors[2] = {{const_cast<TParserRequest*>(&request), sizeof request},
                      {const_cast<char*>(path.data()), path.size()}};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = path.empty() ? 1 : 2;
  TOneDescriptor carried;
  if (font >= 0) {
    if (command != EParserCommand::kFork) ++fFiles;
    carried.Attach(message, font);
  }
  for (;;) {
    const ssize_t n = sendmsg(fChannel.Get(), &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == sizeof request + path.size();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the parser has not read its last request: it is stuck
      pollfd wait{fChannel.Get(), POLLOUT, 0};
      if (poll(&wait, 1, 100) > 0) continue;
    }
    return false;
  }
}

TParserReplyReader::EState TParserReplyReader::Read(int channel) {
  while (fState == EState::kMore) {
    if (!fHaveHeader) {
      TParserReplyHeader header{};
      const ssize_t n = recv(channel, &header, sizeof header, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fState = EState::kBroken;
        return fState;
      }
      if (n != static_cast<ssize_t>(sizeof header) || header.magic != kGMParserMagic ||
          (header.kind == static_cast<uint32_t>(EParserReply::kAnswer) && header.length > kGMMaxParserAnswerBytes)) {
        fState = EState::kBroken;  // end of file included
        return fState;
      }
      fHeader = header;
      fHaveHeader = true;
      if (header.kind != static_cast<uint32_t>(EParserReply::kAnswer) || header.length == 0) {
        fState = EState::kDone;
        return fState;
      }
      continue;
    }
    const size_t left = static_cast<size_t>(fHeader.length) - fBytes.size();
    const size_t want = std::min(left, kGMParserChunkBytes);
    const size_t old = fBytes.size();
    fBytes.resize(old + want);
    const ssize_t n = recv(channel, fBytes.data() + old, want, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      fBytes.resize(old);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) fState = EState::kBroken;
      return fState;
    }
    if (n == 0 || static_cast<size_t>(n) > want) {  // end of file, or a packet past the announced length
      fBytes.resize(old);
      fState = EState::kBroken;
      return fState;
    }
    fBytes.resize(old + static_cast<size_t>(n));
    if (fBytes.size() == fHeader.length) fState = EState::kDone;
  }
  return fState;
}
