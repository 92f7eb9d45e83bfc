/*
 * Starts a zygote over a socket pair, takes forked parsers from it, sends them requests and
 * collects their answers. Start hands out a handle only after the child's first reply says it is
 * ready. Fork then joins two halves: RequestFork sends the zygote the far end of a new channel,
 * and TakeFork receives the parser's pidfd and pairs it with the near end kept in fForkChannel.
 * Requests go out through Send, and a TParserReplyReader gathers one answer across as many calls
 * as it takes. Kill ends the process, and the failing returns after a spawn rely on the destructor
 * to call it.
 */
#include "worker/parser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/eintr.h"
#include "platform/base/executable_path.h"
#include "worker/parsing/parser_channel.h"

std::string QNDefaultParserExecutable() {
  // A variable that is set but empty counts as unset.
  if (const char* path = getenv(kGMParserExecutableVariable); path && *path) return path;
  std::string beside = pvbase::PathBesideExecutable(kGMParserExecutableName);
  return beside.empty() ? kGMParserExecutableName : beside;
}

std::unique_ptr<TParserProcess> TParserProcess::Start(const TParserStartOptions& options,
                                                      std::string* error) {
  if (options.testHooks && !kGMParserTestHooksBuilt) {
    *error = "this build has no parser test hooks";
    return nullptr;
  }
  int ends[2];
  // SOCK_SEQPACKET keeps packet boundaries, by which the reader tells a header from the stream
  // after it. Close-on-exec keeps both ends out of programs that other threads spawn meanwhile.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  pvbase::TUniqueFd mine(ends[0]);
  pvbase::TUniqueFd theirs(ends[1]);
  // dup2 onto itself would leave close-on-exec set: move the child's end off the channel's number.
  if (theirs.Get() == kGMParserChannelFd)
    theirs.Reset(fcntl(ends[1], F_DUPFD_CLOEXEC, kGMParserChannelFd + 1));
  if (!theirs) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    return nullptr;
  }

  const std::string executable =
      options.executable.empty() ? QNDefaultParserExecutable() : options.executable;
  const std::string limit = std::to_string(options.memoryLimit);
  // argv holds bare pointers into executable and limit, so both strings must stay alive and
  // unchanged until posix_spawn has returned.
  std::vector<char*> argv = {const_cast<char*>(executable.c_str())};
  if (options.memoryLimit != 0) {
    argv.push_back(const_cast<char*>(kParserMemoryLimitArgument));
    argv.push_back(const_cast<char*>(limit.c_str()));
  }
  if (options.testHooks) argv.push_back(const_cast<char*>(kParserTestHooksArgument));
  argv.push_back(nullptr);

  // posix_spawn: the child runs nothing of this process's code between its clone and the exec,
  // so no lock another thread holds and no handler matters; it starts with an empty signal mask
  // and default handlers, the channel at its fixed number and every other descriptor closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // File actions run in the order they are added: the channel must be at its number before
  // everything above that number is closed, the source of the dup2 included. With the channel at 3
  // and theirs at 5, dup2 fills 3 and then 4 and up go. Numbers below the channel are not touched
  // by closefrom.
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
  // posix_spawn returns its error number rather than setting errno, hence strerror(spawned).
  if (spawned != 0) {
    *error = "cannot start " + executable + ": " + std::strerror(spawned);
    return nullptr;
  }
  // While this process held a copy of the child's end, the child's death would not show as end of
  // file on the channel.
  theirs.Reset();

  std::unique_ptr<TParserProcess> parser(new TParserProcess);
  parser->fPid = pid;
  // Marks the process as a child of this one. From here each return of null destroys the handle,
  // and Kill then waits for the child instead of leaving a zombie.
  parser->fReaped = false;
  parser->fStartTimeLimit = options.startTimeLimit;
  parser->fChannel = std::move(mine);
  // The child cannot be reaped before this handle waits for it, so its pid names it still.
  parser->fPidFd.Reset(QNOpenPidFd(pid));
  if (!parser->fPidFd) {
    *error = std::string("pidfd_open: ") + std::strerror(errno);
    return nullptr;  // the handle kills and reaps by pid
  }
  // The flag belongs to this end of the pair alone; the child's end keeps its own mode. Send
  // counts on it to get EAGAIN from a full channel instead of blocking.
  if (fcntl(parser->Channel(), F_SETFL, O_NONBLOCK) != 0) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    return nullptr;
  }

  // One fixed deadline for the whole start: interrupted polls and partial reads do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeLimit;
  TParserReplyReader reader;
  while (reader.Read(parser->Channel()) == TParserReplyReader::EState::kMore) {
    // The cast rounds down: 0.9 ms left gives 0 and ends the start, while 2.7 ms gives 2 and polls
    // for 3, so that a wait is not shorter than the time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "the parser did not start in time";
      return nullptr;
    }
    pollfd waits[2] = {{parser->Channel(), POLLIN, 0}, {parser->PidFd(), POLLIN, 0}};
    const int n = poll(waits, 2, static_cast<int>(left.count()) + 1);
    // Death counts only when the channel has nothing to read. A child that reports a failed
    // confinement and exits makes both readable, and its reply holds the better error.
    if (n > 0 && (waits[1].revents & POLLIN) != 0 && (waits[0].revents & POLLIN) == 0) {
      *error = "the parser died while starting";
      return nullptr;
    }
  }
  // If the channel broke before a header came, this is still all zero, and kind 0 matches neither
  // kReady nor kFailed, so the general message is used.
  const TParserReplyHeader& header = reader.Header();
  if (reader.State() != TParserReplyReader::EState::kDone ||
      header.kind != static_cast<uint32_t>(EParserReply::kReady)) {
    *error = header.kind == static_cast<uint32_t>(EParserReply::kFailed)
                 ? std::string("the parser could not confine itself: ") +
                       std::strerror(static_cast<int>(header.detail))
                 : std::string("the parser did not say it is ready");
    return nullptr;
  }
  // The ready reply carries two numbers in its header, the second one in length. No bytes follow
  // it: the reader ends at the header for every kind but kAnswer.
  parser->fConfinement.landlockABI = static_cast<int>(header.detail);
  parser->fConfinement.dataLimit = header.length;
  return parser;
}

TParserProcess::~TParserProcess() { Kill(); }

void TParserProcess::Kill() {
  // fPid also marks a live handle. It becomes -1 below, so a second call, or the destructor after
  // an explicit Kill, stops here.
  if (fPid <= 0) return;
  if (fPidFd)
    syscall(SYS_pidfd_send_signal, fPidFd.Get(), SIGKILL, nullptr, 0);
  else if (!fReaped)
    kill(fPid, SIGKILL);  // a pid of a parser could name another process by now: only a zygote's
  int status = 0;
  // Only a child can be waited for. A forked parser's handle keeps the default fReaped of true and
  // skips this; for a zygote the call blocks until the signal has taken effect.
  if (!fReaped) pvbase::RetryOnEINTR([&] { return waitpid(fPid, &status, 0); });
  fReaped = true;
  fPid = -1;
  fChannel.Reset();
  fPidFd.Reset();
  fForkChannel.Reset();  // the parser forked ahead ends on its own when its channel closes
}

// First half of a fork. It does not wait for the zygote's answer: a set fForkChannel records that
// one is due on fChannel, for TakeFork to read.
bool TParserProcess::RequestFork(std::string* error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    const int failure = errno;  // EMFILE or ENFILE tell the caller the zygote is sound
    *error = std::string("socketpair: ") + std::strerror(failure);
    // Building the message may have changed errno, which the caller of Fork reads.
    errno = failure;
    return false;
  }
  pvbase::TUniqueFd mine(ends[0]);
  // Sending a descriptor duplicates it, so this copy can close on return. It has to, or the
  // parser's death would not end the channel.
  const pvbase::TUniqueFd theirs(ends[1]);
  if (!Send(EParserCommand::kFork, theirs.Get(), 0, 0, 0, std::string())) {
    *error = "the zygote is gone";
    errno = ECHILD;
    return false;
  }
  fForkChannel = std::move(mine);
  return true;
}

// Second half of a fork: waits, up to the start time limit, for the one packet that brings both a
// header and the new parser's pidfd. On failure errno tells a shortage of descriptors here
// (EMFILE) from a zygote of no more use (ECHILD).
std::unique_ptr<TParserProcess> TParserProcess::TakeFork(std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + fStartTimeLimit;
  TParserReplyHeader header{};
  int pidfd = -1;
  for (;;) {
    iovec vector{&header, sizeof header};
    // Built anew each round, because recvmsg overwrites the control length and the flags.
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Room for four descriptors though one is expected: extras that fit are closed below rather
    // than setting MSG_CTRUNC, which is taken to mean that this process has run out of
    // descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = pvbase::RetryOnEINTR(
        [&] { return recvmsg(fChannel.Get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length counts the control header too. On 64-bit Linux one descriptor gives 20 - 16 =
        // 4 bytes, so one int.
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
      // End of file (n is 0) leaves here as well; the header is then still zero and fails the
      // magic check below.
      break;
    }
    // Rounded up, so that 0.3 ms left polls for 1 ms instead of spinning with a timeout of 0.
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
  // Both descriptors get an owner before the checks, so each failing return closes them. Emptying
  // fForkChannel also makes the next Fork send a new request.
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
  // Taken from the zygote's reply. Signals go through the pidfd, so the number serves to name the
  // parser and to mark the handle live.
  parser->fPid = static_cast<pid_t>(header.detail);
  parser->fConfinement = fConfinement;
  // Counts parsers taken, not requested: after two calls of Fork it is 2, though a third parser
  // has been asked for.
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
    // A string of its own, so that a failure to fork ahead leaves *error alone when this call
    // succeeds. fForkChannel then stays empty, and the next Fork asks again and reports it.
    std::string ahead;
    RequestFork(&ahead);  // a failure shows at the next Fork
    pollfd waits[2] = {{parser->Channel(), POLLIN, 0}, {parser->PidFd(), POLLIN, 0}};
    // With a timeout of 0 this only looks. A packet, an end of file or an exit makes it nonzero,
    // and the handle going out of scope kills that parser.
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
    // Counted before the send is tried, so a failed one counts too. What kFork carries is a
    // channel, not a file.
    if (command != EParserCommand::kFork) ++fFiles;
    carried.Attach(message, font);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed channel into EPIPE instead of a SIGPIPE to this process. Request
    // and path leave as one packet, so the far end does not see one without the other.
    const ssize_t n =
        pvbase::RetryOnEINTR([&] { return sendmsg(fChannel.Get(), &message, MSG_NOSIGNAL); });
    // The request is 32 bytes, so a path of 10 bytes has to give 42.
    if (n >= 0) return static_cast<size_t>(n) == sizeof request + path.size();
    if (errno == EAGAIN) {  // the parser has not read its last request: it is stuck
      pollfd wait{fChannel.Get(), POLLOUT, 0};
      // Room, or a hang-up, within 100 ms leads to another try; after a hang-up that try fails and
      // returns false.
      if (poll(&wait, 1, 100) > 0) continue;
    }
    return false;
  }
}

// Progress is kept in the members, so a caller polls and calls again while this returns kMore.
// Once done or broken, the state is final and the channel is not read any more.
TParserReplyReader::EState TParserReplyReader::Read(int channel) {
  while (fState == EState::kMore) {
    if (!fHaveHeader) {
      TParserReplyHeader header{};
      // MSG_TRUNC makes recv return the packet's real length, so a 25-byte packet is refused
      // although only the 24 bytes of a header are copied.
      const ssize_t n = pvbase::RetryOnEINTR(
          [&] { return recv(channel, &header, sizeof header, MSG_DONTWAIT | MSG_TRUNC); });
      if (n < 0) {
        if (errno != EAGAIN) fState = EState::kBroken;
        return fState;
      }
      // The length is capped before the buffer grows by a byte, and for kAnswer alone, since other
      // kinds use the field differently.
      if (n != static_cast<ssize_t>(sizeof header) || header.magic != kGMParserMagic ||
          (header.kind == static_cast<uint32_t>(EParserReply::kAnswer) &&
           header.length > kGMMaxParserAnswerBytes)) {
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
    // An announced length of 150000 asks for at most 65536, 65536 and 18928 bytes when the packets
    // are full. A packet larger than a chunk breaks the answer even where the length has room for
    // it.
    const size_t want = std::min(left, kGMParserChunkBytes);
    const size_t old = fBytes.size();
    // The buffer grows first so that recv can write into it, and each outcome below cuts it back,
    // so Bytes() holds received bytes only.
    fBytes.resize(old + want);
    const ssize_t n = pvbase::RetryOnEINTR(
        [&] { return recv(channel, fBytes.data() + old, want, MSG_DONTWAIT | MSG_TRUNC); });
    if (n < 0) {
      fBytes.resize(old);
      if (errno != EAGAIN) fState = EState::kBroken;
      return fState;
    }
    if (n == 0 ||
        static_cast<size_t>(n) > want) {  // end of file, or a packet past the announced length
      fBytes.resize(old);
      fState = EState::kBroken;
      return fState;
    }
    fBytes.resize(old + static_cast<size_t>(n));
    if (fBytes.size() == fHeader.length) fState = EState::kDone;
  }
  return fState;
}
