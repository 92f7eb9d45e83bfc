// The worker's limits, each with the reason for its value: what a request, a directory walk, a
// parser, a kept region or a cache may cost, and how long each may take. The daemon and the
// parsers read them here; the transport's own bounds on what a client leaves unread are in
// platform/ipc/ipc.h.
//
// The request limits are read while the worker runs (QNRequestLimits): a test lowers them for
// the whole process through worker_limits_testing.h. The others are constants; where a test
// needs less of one it sets the option that defaults to it (TParserPoolOptions,
// TParserStartOptions, TKeptRegionRules, TWorkerOptions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "stream/resurrect_context.h"

// ---- requests ----
//
// A request past the element or memory bounds gets the error reply kGMRequestTooLarge
// (error_replies.h) before its values are read.
//
// What the worker holds for a request's values is charged when their containers' counts are
// read (TPVResurrectBounds): kGMRequestElementBytes for every element, however small, against
// the lesser of kGMRequestBytesPerStreamByte times the stream's bytes and kGMMaxRequestBytes.

// Elements of every container of a request's value, at every depth: more than the 200,000 files
// a directory answer holds, so that a client can ask about every one of them at once.
inline constexpr uint64_t kGMMaxRequestElements = 262144;
// What the worker holds for one element from the request's arrival to its answer's send: the
// value, the slot its container keeps, its answer (an error value or a URL) and that answer's
// share of the reply.
inline constexpr uint64_t kGMRequestElementBytes = 256;
// Memory per byte of the request's stream: an element takes at least 8 bytes of it (its tag
// and a 4-byte field), so an honest stream is charged at most 32 times its size, and one whose
// counts claim more elements than its bytes can hold is refused.
inline constexpr uint64_t kGMRequestBytesPerStreamByte = 32;
// Memory for one request's values in all, whatever its size: the elements bound at their cost.
inline constexpr uint64_t kGMMaxRequestBytes = kGMMaxRequestElements * kGMRequestElementBytes;
// Largest region a request may carry: a request names files, never their contents.
inline constexpr uint32_t kGMMaxRequestRegionBytes = 256u << 20;

struct TRequestLimits {
  uint64_t maxElements = kGMMaxRequestElements;
  uint64_t elementBytes = kGMRequestElementBytes;
  uint64_t bytesPerStreamByte = kGMRequestBytesPerStreamByte;
  uint64_t maxBytes = kGMMaxRequestBytes;
};

// The limits in force (the constants above, unless a test lowered them). Any thread.
TRequestLimits QNRequestLimits();
// The bounds of resurrecting a request's value stream of streamBytes bytes.
TPVResurrectBounds QNRequestStreamBounds(uint64_t streamBytes);

// The time a request may take, from its receipt to its answer: a cold directory of some
// thousands of fonts parses well within it.
inline constexpr std::chrono::seconds kGMRequestDeadline{120};
// How long an open that fails for want of descriptors is tried again while other requests
// close theirs, before the request is given up: a parse batch takes milliseconds, a stuck one
// the parse time limit at most.
inline constexpr std::chrono::milliseconds kGMDescriptorWait{3000};

// ---- serving ----

// Serving threads per service: requests beyond them wait in the socket's queue; each thread
// answers one request at a time and a request fans out over the parsers itself.
inline constexpr unsigned kGMServingThreadsPerService = 8;
// A thread serving one request this long gets a stand-in...
inline constexpr std::chrono::milliseconds kGMServingThreadStandIn{1000};
// ...while fewer than this many stand-ins are serving already (each stuck thread costs a stack).
inline constexpr unsigned kGMMaxStandInThreads = 32;

// ---- directories ----

// A directory answer lists at most this many files: a request names one tree, and a tree
// beyond this is no font directory (the answer's size would pass any region long before).
inline constexpr size_t kGMMaxDirectoryFiles = 200000;
// Directories a directory answer descends at most: deeper trees are cut there. Font trees are
// a few levels deep; a walk holds a descriptor and a call per level, which this bounds.
inline constexpr int kGMMaxDirectoryDepth = 64;
// Entries of all kept listings: the bound of one directory answer, some twenty 10,000-file
// font trees (a few MiB with names of font files; at most about 60 MiB of the longest names).
inline constexpr size_t kGMMaxKeptListingEntries = 200000;
// Entries the resolutions of one request examine at most, all its bookmarks together: bounds
// the time a request of vanished files costs (a system's font directories hold some thousands
// of files).
inline constexpr size_t kGMMaxBookmarkSearchEntries = 200000;
// Time the resolutions of one request take at most, all its bookmarks together. Once it is
// spent (or the entries are, or the request is to stop, request_deadline.h), every bookmark not
// found yet is answered not found: how long a request takes tells nothing of a directory beyond
// what this much listing shows.
inline constexpr std::chrono::milliseconds kGMBookmarkResolutionTimeLimit{2000};
// Directory levels a bookmark's search descends at most beneath a font directory: a font moved
// into a font directory lies a few levels down, and each level holds a descriptor open.
inline constexpr int kGMMaxBookmarkSearchDepth = 32;

// ---- parsers ----

// Parsers a pool holds at most, whatever it is asked for: one per core is what pays.
inline constexpr unsigned kGMMaxParsers = 64;
// A parse that takes longer is a hostile or broken file: the largest CJK collections take a
// small fraction of it.
inline constexpr std::chrono::milliseconds kGMParseTimeLimit{5000};
// Memory a parser may allocate beyond what it inherits; a 27 MB collection needs 2 MiB and a
// WOFF2 file its decompressed size.
inline constexpr uint64_t kGMParserMemoryLimit = 256ULL << 20;
// Files larger than this are not parsed (the largest fonts shipped are a few tens of MB).
inline constexpr int64_t kGMMaxFontFileBytes = 256LL << 20;
// Parsers a zygote forks before it is replaced: its own lifetime CPU limit
// (kGMParserCPUSeconds) would let it fork tens of times more.
inline constexpr uint64_t kGMForksPerZygote = 100000;
// Files one call holds open while their parses run: a directory walk waits for answers past it.
inline constexpr size_t kGMMaxFilesInParse = 256;
// CPU time a zygote or a parser may use in its whole life. Parses are timed by the main
// process; this ends one that hangs after the main process itself died and no one keeps its
// deadline. A parser makes one parse, and a fork costs its zygote little CPU time, so
// a zygote retires long before (kGMForksPerZygote).
inline constexpr unsigned kGMParserCPUSeconds = 600;
// A zygote is ready (exec, FreeType, fontconfig, its filters) in milliseconds, and a fork's
// answer comes in less: one that has said nothing by then is stuck, and is killed.
inline constexpr std::chrono::milliseconds kParserStartTimeLimit{5000};
// Longest answer the main process reads from a parser, and what it holds of one at most: it
// grows its buffer as the bytes arrive, never to what a header announces. A collection of many
// large CJK faces answers in well under a megabyte; anything near this is a parser gone wrong.
inline constexpr uint64_t kGMMaxParserAnswerBytes = 16ULL << 20;
// Glyphs validated at most per face and instance: the largest fonts shipped have 65535.
inline constexpr uint32_t kGMMaxValidatedGlyphs = 65536;

// ---- replies ----

// A reply below this is made fast enough while its answer is (its pages are a small share of
// the reply's time): keeping one would cost memory for nothing.
inline constexpr uint64_t kGMMinKeptRegionBytes = 4u << 20;
// All kept regions together: the flag 1 domain reply of a 10,000-file tree is 37 MiB, so a few
// clients' large replies fit.
inline constexpr uint64_t kGMMaxKeptRegionBytes = 128u << 20;
// A client that asks again mostly asks within seconds (a menu refreshed, an application
// started); later, the pages are made while the answer is, as without a kept region.
inline constexpr std::chrono::milliseconds kGMKeptRegionLifetime{10000};
// Lengths of large replies remembered by request key (reply_regions.h), so that the next
// reply's region is made while its answer is; the table starts again when full.
inline constexpr size_t kMaxRememberedReplyLengths = 256;

// ---- answer caches ----

// What the cached entries may hold in memory, all told: each answer's objects (counted from
// above by QNCountHeldBytes), the URL it was cached for, its stream form (answer_stream_form.h)
// and the entry's bookkeeping. A face weighs about 8 to 15 KiB, so some 20,000 faces fit. A
// directory scan walks its files in order, and an LRU bound smaller than the tree keeps none of
// it for the next scan: the bound is set above the font trees of large systems.
inline constexpr size_t kGMAnswerCacheMaxBytes = 256u << 20;
// What the answer cache's file may weigh: a face's answer is about 3 to 20 KiB as a stream, so the
// answers of some 10,000 faces fit, the font trees of large systems; the least recently used go
// first.
inline constexpr uint64_t kGMAnswerCacheFileMaxBytes = 128ULL << 20;
