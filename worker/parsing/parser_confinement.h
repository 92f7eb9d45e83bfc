// The confinement of the parser processes: limits, Landlock and seccomp filters.
//
// A freshly started zygote compiles both filters (TParserFilter::Compile, some microseconds)
// and confines itself for good with QNConfineParser once it has initialised FreeType and
// fontconfig. Afterwards it can open no path, make no socket, exec nothing and ptrace nothing.
// Each parser it forks inherits all of that and adds the parser's filter on top, which also
// takes away the fork: what is left is reading requests from its channel, mapping the
// descriptor it is given (privately: shared memory would escape the data limit), memory,
// waiting on and waking its own futexes (the allocator's and the unwinder's locks), writing
// answers to its channel, closing descriptors and exiting.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

// The descriptor number of a parser's channel: fixed, so that one filter serves every parser.
inline constexpr int kGMParserChannelFd = 3;

enum class EParserRole {
  kParser,  // parses what its channel brings
  kZygote,  // forks parsers on request, and also needs what a fork and its child's set-up need
};

class TParserFilter {
 public:
  // The filter of a process of role on kGMParserChannelFd; empty (Valid() false) with *error
  // set when libseccomp cannot build it.
  static TParserFilter Compile(EParserRole role, std::string* error);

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

// In a zygote, after its start and its initialisation. memoryLimit is what the zygote (and so
// each parser it forks) may allocate beyond what it inherited. False with errno set when a step
// fails; the zygote must then exit.
bool QNConfineParser(const TParserFilter& filter, uint64_t memoryLimit, TConfinementReport* report);

// In a parser just forked from a confined zygote: the parser's filter on top of the zygote's.
// False with errno set when the kernel refuses it; the parser must then exit.
bool QNAddParserFilter(const TParserFilter& filter);
