// TParserProcess: one confined parser and the main process's end of it.
//
// Start runs the parser executable (glyphmill-parser, QNParserMain) with posix_spawn: a fresh
// program, not a copy of the main process, so that a parser taken over by a hostile font knows
// neither the main process's address layout nor the secret placement keys of its hash tables,
// and a start from a process with many threads runs none of its code in the child. The child
// gets only its channel (as kGMParserChannelFd), compiles its own seccomp filter, initialises
// FreeType and an empty fontconfig configuration, confines itself (parser_confinement.h) and
// says it is ready; from then on it answers one request at a time until its channel closes.
// The handle owns the channel, a pidfd and the child: its destruction kills the child through
// the pidfd and reaps it.
//
// One thread at a time per handle; any number of handles start at once. The process must not
// ignore SIGCHLD (the parsers are reaped by their handles). A start that hangs is killed at the
// start time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "worker/parser_confinement.h"
#include "worker/parser_protocol.h"

// The parser executable's file name, looked for beside the running executable, and the variable
// that names another (tests and benchmarks that run from other folders).
inline constexpr char kGMParserExecutableName[] = "glyphmill-parser";
inline constexpr char kGMParserExecutableVariable[] = "GLYPHMILL_PARSER_EXECUTABLE";

// $GLYPHMILL_PARSER_EXECUTABLE when set, else glyphmill-parser in the running executable's folder.
std::string QNDefaultParserExecutable();

// The parser executable's main: the options as Start passes them; the channel at
// kGMParserChannelFd. Returns only for a bad command line (2).
int QNParserMain(int argc, char** argv);

struct TParserStartOptions {
  std::string executable;     // empty: QNDefaultParserExecutable()
  uint64_t memoryLimit = 0;   // beyond what the parser inherits; 0: no limit
  bool testHooks = false;     // accept the test commands of parser_protocol.h
  std::chrono::milliseconds startTimeLimit{5000};
};

class TParserProcess {
 public:
  // Null with *error set when the parser cannot be started, confined or does not say it is ready
  // within the start time limit.
  static std::unique_ptr<TParserProcess> Start(const TParserStartOptions& options, std::string* error);
  ~TParserProcess();
  TParserProcess(const TParserProcess&) = delete;
  TParserProcess& operator=(const TParserProcess&) = delete;

  int Channel() const { return fChannel.Get(); }
  int PidFd() const { return fPidFd.Get(); }
  pid_t Pid() const { return fPid; }
  const TConfinementReport& Confinement() const { return fConfinement; }

  // Sends one request; font may be -1 for the commands that take none. False when the channel
  // is gone (the parser died).
  bool Send(EParserCommand command, int font, uint64_t fileSize, uint32_t firstFace, uint32_t faceStride,
            const std::string& path);

  // Requests sent so far: 0 for a parser that has parsed nothing yet.
  uint64_t GetRequestCount() const { return fRequests; }

  // Kills the parser (SIGKILL through the pidfd) and reaps it. Idempotent.
  void Kill();

 private:
  TParserProcess() = default;
  pvbase::TUniqueFd fChannel;
  pvbase::TUniqueFd fPidFd;
  pid_t fPid = -1;
  uint64_t fRequests = 0;
  TConfinementReport fConfinement;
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
