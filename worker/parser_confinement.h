// The confinement of a parser process: limits, Landlock and a seccomp filter.
//
// A freshly started parser compiles the filter (TParserFilter::Compile, some microseconds) and
// confines itself for good with QNConfineParser once it has initialised FreeType and
// fontconfig. Afterwards it can open no path, make no socket, exec nothing and ptrace nothing:
// what is left is reading requests from its channel, mapping the descriptor it is given,
// memory, writing answers to its channel, closing descriptors and exiting.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

// The descriptor number of a parser's channel: fixed, so that one filter serves every parser.
inline constexpr int kGMParserChannelFd = 3;
// CPU time a parser may use in its whole life. Its parses are timed by the main process; this
// ends one that hangs after the main process itself died and no one keeps its deadline. A
// parse takes milliseconds, so a parser reaches it only after some hundred thousand of them
// (and is then replaced like one that crashed).
inline constexpr unsigned kGMParserCPUSeconds = 600;

class TParserFilter {
 public:
  // The filter of kGMParserChannelFd; empty (Valid() false) with *error set when libseccomp
  // cannot build it.
  static TParserFilter Compile(std::string* error);

  bool Valid() const { return !fInstructions.empty(); }
  // Instructions of the BPF program, for the seccomp call.
  const std::vector<sock_filter>& Instructions() const { return fInstructions; }

 private:
  std::vector<sock_filter> fInstructions;
};

struct TConfinementReport {
  int landlockABI = 0;      // 0: the kernel has no Landlock (seccomp still refuses every path call)
  uint64_t dataLimit = 0;   // RLIMIT_DATA set, in bytes (0: none)
};

// In a parser, after its start and its initialisation. memoryLimit is what the parser may allocate
// beyond what it inherited. False with errno set when a step fails; the parser must then exit.
bool QNConfineParser(const TParserFilter& filter, uint64_t memoryLimit, TConfinementReport* report);
