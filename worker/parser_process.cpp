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
#include <new>

#include "platform/base/executable_path.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_scalars.h"
#include "stream/flatten_context.h"
#include "worker/face_query.h"
#include "worker/font_validation.h"
#include "worker/worker_errors.h"

namespace {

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
    if (testHooks && command == EParserCommand::kParse) {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name.find(kGMParserHookHang) != std::string::npos) command = EParserCommand::kHang;
      if (name.find(kGMParserHookExhaustMemory) != std::string::npos) command = EParserCommand::kExhaustMemory;
      if (name.find(kGMParserHookCrash) != std::string::npos) command = EParserCommand::kCrash;
    }
    PVRef<const void> answer;
    try {
      if (command == EParserCommand::kParse)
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
  const TParserFilter filter = TParserFilter::Compile(&reason);
  if (!filter.Valid()) {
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
  ServeRequests(library, options.testHooks);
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
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    *error = "cannot start " + executable + ": " + std::strerror(spawned);
    return nullptr;
  }
  theirs.Reset();

  std::unique_ptr<TParserProcess> parser(new TParserProcess);
  parser->fPid = pid;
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
  else
    kill(fPid, SIGKILL);
  int status = 0;
  while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
  }
  fPid = -1;
  fChannel.Reset();
  fPidFd.Reset();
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
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (font >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &font, sizeof font);
  }
  for (;;) {
    const ssize_t n = sendmsg(fChannel.Get(), &message, MSG_NOSIGNAL);
    if (n >= 0) ++fRequests;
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
      fBytes.reserve(static_cast<size_t>(header.length));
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
