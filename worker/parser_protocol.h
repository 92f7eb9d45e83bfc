// The messages between the main process and a parser, over the parser's SOCK_SEQPACKET
// channel. Both ends are the same program, so the structures travel in host order.
//
// main -> parser: one packet, a TParserRequest and the path's bytes, with the font's descriptor
//                 in SCM_RIGHTS (for the commands that take one).
// parser -> main: a TParserReplyHeader packet, then the answer's value stream in packets of at
//                 most kGMParserChunkBytes. The first reply of a new parser says it is ready.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kGMParserMagic = 0x474d5052;  // "GMPR"

// In a parser with test hooks, a parse of a file whose name holds one of these runs the test
// command instead (hang, exhaust memory, crash), so that tests of the whole worker can make a
// parser go wrong through an ordinary request. Parsers without test hooks never look.
inline constexpr char kGMParserHookHang[] = "gm-test-hook-hang";
inline constexpr char kGMParserHookExhaustMemory[] = "gm-test-hook-exhaust";
inline constexpr char kGMParserHookCrash[] = "gm-test-hook-crash";

enum class EParserCommand : uint32_t {
  kParse = 1,       // the faces of a TFaceShare of the descriptor's file
  // Test hooks (parser_pool_testing.h); refused unless the pool was made with them.
  kTryOpenPath,     // open(path): the answer is the errno (0 when it opened)
  kTryOpenFont,     // open the given descriptor again through /proc/self/fd: the errno
  kTryExec,         // execve(path): the errno
  kTrySocket,       // socket(AF_UNIX) and socket(AF_INET): the errno of the first that fails, else 0
  kHang,            // spin for ever
  kExhaustMemory,   // allocate and touch memory until none is left
  kCrash,           // die of a trap
  // The faces of the whole file as kParse gives them, once the file passes the checks of
  // font_validation.h with the flags in firstFace (faceStride 1); kGMErrorInvalid otherwise.
  kValidate = 16,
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
// Longest answer the main process reads from a parser. A collection of many large CJK faces
// answers in well under a megabyte; anything near this is a parser gone wrong.
inline constexpr uint64_t kGMMaxParserAnswerBytes = 64ULL << 20;
