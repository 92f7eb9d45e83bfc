// The messages between the main process and its parser processes, over each one's
// SOCK_SEQPACKET channel. Both ends are the same program, so the structures travel in host order.
//
// The main process starts zygotes, which never parse: a zygote answers kFork with a fresh
// parser, forked from it on the channel that came with the request. A parser answers parse
// requests until its channel closes.
//
// main -> zygote: a TParserRequest (kFork) with the new parser's end of its channel in
//                 SCM_RIGHTS; the zygote answers a kForked header (detail: the pid) with the
//                 parser's pidfd in SCM_RIGHTS, or kFailed (detail: errno). The first reply of a
//                 new zygote says it is ready.
// main -> parser: one packet, a TParserRequest and the path's bytes, with the font's descriptor
//                 in SCM_RIGHTS (for the commands that take one).
// parser -> main: a TParserReplyHeader packet, then the answer's value stream in packets of at
//                 most kGMParserChunkBytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "worker/parsing/worker_limits.h"

inline constexpr uint32_t kGMParserMagic = 0x474d5052;  // "GMPR"

// The parser executable's command line: --memory-limit BYTES (what the parser may allocate
// beyond what it inherits) and --test-hooks.
inline constexpr char kParserMemoryLimitArgument[] = "--memory-limit";
inline constexpr char kParserTestHooksArgument[] = "--test-hooks";

// Whether this build has the parsers' test hooks (the build option GM_PARSER_TEST_HOOKS, off in
// Release builds). Without them a parser refuses --test-hooks and the main process refuses to
// start one with them.
#ifndef GM_PARSER_TEST_HOOKS
#define GM_PARSER_TEST_HOOKS 0
#endif
inline constexpr bool kGMParserTestHooksBuilt = GM_PARSER_TEST_HOOKS != 0;

// In a parser with test hooks, a parse of a file whose name holds one of these runs the test
// command instead (hang, exhaust memory, crash), so that tests of the whole worker can make a
// parser go wrong through an ordinary request. Parsers without test hooks never look.
inline constexpr char kGMParserHookHang[] = "gm-test-hook-hang";
inline constexpr char kGMParserHookExhaustMemory[] = "gm-test-hook-exhaust";
inline constexpr char kGMParserHookCrash[] = "gm-test-hook-crash";
// Answers a face naming the path and first bytes of the file its parser parsed before (or
// "none"), and from then on a forged face for every file that parser is given.
inline constexpr char kGMParserHookLie[] = "gm-test-hook-lie";
// Announces an answer of the largest size the main process takes and writes that much.
inline constexpr char kGMParserHookFlood[] = "gm-test-hook-flood";

enum class EParserCommand : uint32_t {
  kParse = 1,  // the faces of a TFaceShare of the descriptor's file
  // Test hooks (parser_pool_testing.h); refused unless the pool was made with them.
  kTryOpenPath,    // open(path): the answer is the errno (0 when it opened)
  kTryOpenFont,    // open the given descriptor again through /proc/self/fd: the errno
  kTryExec,        // execve(path): the errno
  kTrySocket,      // socket(AF_UNIX) and socket(AF_INET): the errno of the first that fails, else 0
  kHang,           // spin for ever
  kExhaustMemory,  // allocate and touch memory until none is left
  kCrash,          // die of a trap
  kTryMapShared,   // mmap shared anonymous memory: the errno (0 when it was mapped)
  kExhaustByNew,  // operator new until it throws std::bad_alloc, which unwinds to the parser's loop
  kTryFork,       // fork(): the errno (0 when it forked)
  // The faces of the whole file as kParse gives them, once the file passes the checks of
  // font_validation.h with the flags in firstFace (faceStride 1); kGMErrorInvalid otherwise.
  kValidate = 16,
  kFork = 32,  // to a zygote only: a fresh parser on the channel that comes with it
};

struct TParserRequest {
  uint32_t magic;
  uint32_t command;     // EParserCommand
  uint64_t fileSize;    // of the descriptor, as the main process found it
  uint32_t firstFace;   // TFaceShare
  uint32_t faceStride;
  uint32_t pathLength;  // bytes that follow, no terminating zero
  uint32_t reserved;
};

// Longest path a request carries; the path only names the file where fontconfig falls back
// on the file name.
inline constexpr size_t kGMParserMaxPathBytes = 4096;

enum class EParserReply : uint32_t {
  kReady = 1,   // detail: the Landlock ABI in force; length 0
  kFailed = 2,  // confinement failed; detail: errno; the parser exits
  kAnswer = 3,  // length bytes of value stream follow
  kForked = 4,  // from a zygote: detail is the new parser's pid, its pidfd comes with it
};

struct TParserReplyHeader {
  uint32_t magic;
  uint32_t kind;    // EParserReply
  uint32_t detail;
  uint32_t reserved;
  uint64_t length;
};

// Packet size of an answer's stream: well inside the socket's default send buffer.
inline constexpr size_t kGMParserChunkBytes = 65536;
