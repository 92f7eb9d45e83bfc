#include "worker/parsing/zygote.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <signal.h>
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
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_scalars.h"
#include "worker/parsing/parser_channel.h"
#include "worker/parsing/parser_confinement.h"
#include "worker/parsing/parser_protocol.h"
#include "worker/parsing/parser_serving.h"

namespace {

// What the command line gives a parser.
struct TZygoteOptions {
  uint64_t memoryLimit = 0;  // beyond what the parser inherits; 0: no limit
  bool testHooks = false;
};

// A parser just forked: its channel moved to the channel's number (which closes the zygote's),
// every other descriptor closed (the channel came in at the lowest free number), the parser's
// filter added; then it parses.
[[noreturn]] void BecomeParser(int channel, const TParserFilter& filter, FT_Library library,
                               bool testHooks) {
  if (dup2(channel, kGMParserChannelFd) < 0) _exit(1);
  if (syscall(SYS_close_range, 0, kGMParserChannelFd - 1, 0) != 0) _exit(1);
  if (syscall(SYS_close_range, kGMParserChannelFd + 1, ~0U, 0) != 0) _exit(1);
  if (!QNAddParserFilter(filter)) _exit(1);
  QNServeParseRequests(library, testHooks);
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
  while (QNReceiveParserRequest(&request, &path, &channel)) {
    ReapParsers();
    if (request.command != static_cast<uint32_t>(EParserCommand::kFork) || !channel) {
      if (!QNSendParserReplyHeader(EParserReply::kFailed, EINVAL, 0)) _exit(2);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) BecomeParser(channel.Get(), parserFilter, library, testHooks);
    const int forkError = errno;
    channel.Reset();
    if (pid < 0) {
      if (!QNSendParserReplyHeader(EParserReply::kFailed, static_cast<uint32_t>(forkError), 0))
        _exit(2);
      continue;
    }
    // Not reaped yet, so the pid still names the parser.
    const pvbase::TUniqueFd pidfd(QNOpenPidFd(pid));
    const bool sent =
        pidfd ? SendForked(pid, pidfd.Get())
              : QNSendParserReplyHeader(EParserReply::kFailed, static_cast<uint32_t>(errno), 0);
    if (!sent) _exit(2);
  }
  _exit(0);
}

// The parser executable after exec: nothing of the main process but the channel and what the
// command line says; its own address layout and its own keys for every hash table.
[[noreturn]] void RunParser(const TZygoteOptions& options) {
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
    QNSendParserReplyHeader(EParserReply::kFailed, ENOSYS, 0);
    _exit(1);
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    QNSendParserReplyHeader(EParserReply::kFailed, ENOMEM, 0);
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
    QNSendParserReplyHeader(EParserReply::kFailed, static_cast<uint32_t>(errno), 0);
    _exit(1);
  }
  if (!QNSendParserReplyHeader(EParserReply::kReady, static_cast<uint32_t>(report.landlockABI),
                               report.dataLimit))
    _exit(1);
  ServeForks(library, parserFilter, options.testHooks);
}

}  // namespace

int QNParserMain(int argc, char** argv) {
  TZygoteOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kParserTestHooksArgument) == 0) {
      if (!kGMParserTestHooksBuilt) {
        std::fprintf(stderr, "%s: this build has no test hooks\n", argv[0]);
        return 2;
      }
      options.testHooks = true;
    } else if (std::strcmp(argv[i], kParserMemoryLimitArgument) == 0 && i + 1 < argc) {
      char* end = nullptr;
      options.memoryLimit = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0') return 2;
    } else {
      std::fprintf(stderr, "%s: started by glyphmill-worker only, on its channel (descriptor %d)\n",
                   argv[0], kGMParserChannelFd);
      return 2;
    }
  }
  RunParser(options);
}
