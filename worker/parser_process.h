// TParserProcess: one confined zygote or parser and the main process's end of it.
//
// Start runs the parser executable (glyphmill-parser, parsing/zygote.h) with posix_spawn: a fresh
// program, not a copy of the main process, so that a parser taken over by a hostile font knows
// neither the main process's address layout nor the secret placement keys of its hash tables,
// and a start from a process with many threads runs none of its code in the child. The child
// gets only its channel (as kGMParserChannelFd), compiles its seccomp filters, initialises
// FreeType and an empty fontconfig configuration, confines itself (parser_confinement.h) and
// says it is ready. It is a zygote: it never parses, it forks parsers (Fork), each on a
// channel of its own, with FreeType and fontconfig ready and nothing of any file in it. A
// parser answers one request at a time until its channel closes.
//
// A handle owns its channel, a pidfd and the process: its destruction kills the process through
// the pidfd (and reaps a zygote; a parser is its zygote's to reap).
//
// One thread at a time per handle; any number of handles start at once. The process must not
// ignore SIGCHLD (the zygotes are reaped by their handles). A start that hangs is killed at the
// start time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "worker/parsing/parser_confinement.h"
#include "worker/parsing/parser_protocol.h"
#include "worker/parsing/worker_limits.h"

// The parser executable's file name, looked for beside the running executable, and the variable
// that names another (tests and benchmarks that run from other folders).
inline constexpr char kGMParserExecutableName[] = "glyphmill-parser";
inline constexpr char kGMParserExecutableVariable[] = "GLYPHMILL_PARSER_EXECUTABLE";

// $GLYPHMILL_PARSER_EXECUTABLE when set, else glyphmill-parser in the running executable's folder.
std::string QNDefaultParserExecutable();

struct TParserStartOptions {
  std::string executable;     // empty: QNDefaultParserExecutable()
  uint64_t memoryLimit = 0;   // beyond what the parser inherits; 0: no limit
  bool testHooks = false;     // accept the test commands of parser_protocol.h
  std::chrono::milliseconds startTimeLimit = kParserStartTimeLimit;
};

class TParserProcess {
 public:
  // Null with *error set when the parser cannot be started, confined or does not say it is ready
  // within the start time limit.
  static std::unique_ptr<TParserProcess> Start(const TParserStartOptions& options,
                                               std::string* error);
  ~TParserProcess();
  TParserProcess(const TParserProcess&) = delete;
  TParserProcess& operator=(const TParserProcess&) = delete;

  int Channel() const { return fChannel.Get(); }
  int PidFd() const { return fPidFd.Get(); }
  pid_t Pid() const { return fPid; }
  const TConfinementReport& Confinement() const { return fConfinement; }

  // In a zygote's handle: a fresh parser forked from it, one that has been given no file and
  // has said nothing. The next one is forked ahead while the caller uses this one. Null with
  // *error set when the zygote gives none: with errno EMFILE or ENFILE this process had no
  // descriptor for the parser and the zygote is sound; otherwise (it died, or cannot fork) it is
  // of no more use.
  std::unique_ptr<TParserProcess> Fork(std::string* error);
  uint64_t GetForkCount() const { return fForks; }

  // Sends one request; font may be -1 for the commands that take none. False when the channel
  // is gone (the parser died).
  bool Send(EParserCommand command, int font, uint64_t fileSize, uint32_t firstFace,
            uint32_t faceStride, const std::string& path);
  // Requests that carried a file so far: a parser's answer speaks for one file only while this
  // is 1 (it has seen no other one that could have taken it over).
  unsigned GetFileCount() const { return fFiles; }

  // Kills the process (SIGKILL through the pidfd), and reaps a zygote. Idempotent.
  void Kill();

 private:
  TParserProcess() = default;
  bool RequestFork(std::string* error);
  std::unique_ptr<TParserProcess> TakeFork(std::string* error);

  pvbase::TUniqueFd fChannel;
  pvbase::TUniqueFd fPidFd;
  pid_t fPid = -1;
  bool fReaped = true;   // false for a zygote, which this process waits for
  TConfinementReport fConfinement;
  std::chrono::milliseconds fStartTimeLimit = kParserStartTimeLimit;
  pvbase::TUniqueFd fForkChannel;  // this end of the parser forked ahead, while its answer is due
  uint64_t fForks = 0;
  unsigned fFiles = 0;
};

// Reads one answer off a channel as its packets arrive (the channel is non-blocking for it).
class TParserReplyReader {
 public:
  enum class EState { kMore, kDone, kBroken };
  // Reads what is there without waiting.
  EState Read(int channel);
  EState State() const { return fState; }
  const TParserReplyHeader& Header() const { return fHeader; }
  const std::vector<uint8_t>& Bytes() const { return fBytes; }

 private:
  EState fState = EState::kMore;
  bool fHaveHeader = false;
  TParserReplyHeader fHeader{};
  std::vector<uint8_t> fBytes;
};
