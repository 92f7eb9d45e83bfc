// The client library of the Glyphmill worker: questions about font files, answered by the
// sandboxed worker service, as value objects. Link libGlyphmillAccess (it brings
// libGlyphmillPlatform, the value library of "platform/value/value.h", whose types this header
// only names); CMake: find_package(Glyphmill) and Glyphmill::Access; pkg-config:
// glyphmill-access. An example program is installed with the documentation, in
// <prefix>/share/doc/glyphmill/example.
//
// A worker must be serving. The library starts none: it looks the worker's services up in the
// runtime directory, $GLYPHMILL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/glyphmill, else
// /tmp/glyphmill-<uid>, and a query finds no worker there answers null at once. A worker serves
// when started by hand (<prefix>/libexec/glyphmill/glyphmill-worker --foreground, which serves
// the same directory and stays until SIGTERM), kept on by its systemd user unit (systemctl
// --user enable --now glyphmill-worker.service), or started on demand by the glyphmill tool
// (any of its questions, or "glyphmill worker"). A worker that goes away mid-question makes the
// question null, never a wait without end; a worker that is slow is waited for without a time
// limit.
//
// Every query turns its arguments into one request to the worker (the retrying overload into
// one and, if that fails, one more per URL), waits for the answer and returns a new value
// object that the caller owns and releases with PVRelease. What each answers is below; the
// shapes, key by key, are in <prefix>/share/doc/glyphmill/answers.md. Null means the question
// could not be asked or answered:
//   - the argument names nothing (a null URL, one with an empty or no absolute form, or one
//     whose byte form passes 2047 bytes, which the request cannot carry whole);
//   - no worker serves the runtime directory, or it went away before answering;
//   - the worker refused the request or answered with an error reply (a file that is no font is
//     not such an error: it gets an error value inside the answer);
//   - the reply was malformed, or its value stream corrupted (which the system log is told);
//   - the crypto library that signs the read tokens has no randomness to work with (one line in
//     the platform log, on standard error).
// Arguments are borrowed and never changed. Nothing here throws of its own; an allocation
// failure below passes through to the caller as std::bad_alloc, and everything held on the way
// (locks, regions, ports, values) is released.
//
// Threads. The library runs no thread, timer or queue of its own: each query runs on the thread
// that calls it and blocks that thread until the answer is in. Any thread may call any query at
// any time, and GetGlyphmillVT too. Two ways in:
//   - a worker object: TGlyphmill asks the primary service, and while it lives every other
//     TGlyphmill of the process, in any thread, waits in its constructor. Construct one right
//     before the questions it is to serialise and destroy it right after; a thread must not
//     construct a second one while it holds one (the lock is not recursive).
//   - the function table of GetGlyphmillVT, whose entries ask the secondary service, one table
//     call at a time in the whole process. Table calls never wait for TGlyphmill objects.
// A plain TCoreGlyphmill takes no lock and has no service: every query on it returns null.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#if defined(GM_BUILDING_ACCESS_LIBRARY)
#define GM_ACCESS_EXPORT __attribute__((visibility("default")))
#else
#define GM_ACCESS_EXPORT
#endif

struct PVArray;
struct PVData;
struct PVURL;

// Selects the retrying overload of TCoreGlyphmill::CopyRegistrationInfo.
struct retry_t {};

// The queries. A plain TCoreGlyphmill has no service: every query on it returns null.
class GM_ACCESS_EXPORT TCoreGlyphmill {
 public:
  TCoreGlyphmill() = default;
  virtual ~TCoreGlyphmill() {}
  TCoreGlyphmill(const TCoreGlyphmill&) = delete;
  TCoreGlyphmill& operator=(const TCoreGlyphmill&) = delete;

  // The information on the font directory at url (a file URL): a PVDictionary from the URL of
  // each font file found beneath it, subfolders and hidden files included, to that file's
  // answer as CopyRegistrationInfo(url) gives it.
  const void* CopyDirectoryInfo(const PVURL* url) const;
  // The registration information of the font file at url (a file URL): a PVArray of one face
  // PVDictionary per face (fontconfig's property names as keys; a collection or a variable font
  // gives several), or a PVError when the file is no font or cannot be read.
  const void* CopyRegistrationInfo(const PVURL* url) const;
  // The registration information of an array of font file URLs, in one request: a PVDictionary
  // from each file's absolute URL to its answer as above.
  const void* CopyRegistrationInfo(const PVArray* urls) const;
  // As above; when the whole-array request fails, each URL is asked on its own and the answers
  // are gathered in a dictionary from URL to answer, with the string "Failure" for each URL
  // whose request failed (the first occurrence of a URL listed twice wins). Null only when the
  // whole-array request failed and the array has no element. Up to 1 + count requests, one
  // after another, on this object.
  const void* CopyRegistrationInfo(const PVArray* urls, const retry_t&) const;
  // The information on the font directories of the domains in domainMask, a PVSearchPathDomainMask
  // (kPVUserDomainMask 1, kPVLocalDomainMask 2, kPVNetworkDomainMask 4, kPVSystemDomainMask 8;
  // the low 32 bits travel): a PVDictionary from domain name ("user", "local", "system") to a
  // PVDictionary from each font directory's URL to, with flag true, that directory's answer as
  // CopyDirectoryInfo gives it (every font parsed, or taken from the worker's cache), and with
  // flag false a PVArray of the URLs of the files beneath it, unparsed (a listing, much
  // quicker). A mask that selects no directory gets an empty dictionary.
  const void* CopyDomainInfo(unsigned long domainMask, bool flag) const;
  // The registration of the font file at url with the secondary service, which validates the
  // whole file first (option: validation flags, 0 for every check): the canonical URL of the
  // file (a PVURL), or null when it did not pass. The read access the worker grants for that
  // file comes into effect in this process.
  const PVURL* CopyORVRegistrationInfo(const PVURL* url, unsigned int option) const;
  // The URLs that an array of bookmark data values resolve to (PVURLCreateBookmarkData makes
  // them): a PVArray with, in the place of each, the PVURL where the file is now, or a PVError
  // (not found, not a bookmark).
  const void* CopyResolvedURLs(const PVArray* bookmarks) const;
  // The URL (a PVURL) that one bookmark data value resolves to; null when it no longer
  // resolves.
  const PVURL* CopyResolvedURL(const PVData* bookmark) const;

  // The service port the queries send to; 0 here.
  virtual uint32_t GetServerPort() const;
};

// The primary service, one object at a time per process.
class GM_ACCESS_EXPORT TGlyphmill : public TCoreGlyphmill {
 public:
  TGlyphmill() { pthread_mutex_lock(&sLock); }
  ~TGlyphmill() override { pthread_mutex_unlock(&sLock); }

  // The primary service's port, looked up on first need and kept for the life of the process;
  // 0 or 0xFFFFFFFF while none is known.
  uint32_t GetServerPort() const override;

  // Held by every TGlyphmill for its whole life. Statically initialised, never destroyed.
  static pthread_mutex_t sLock;
  // The cached port: 0 at load, then the first port a look-up publishes.
  static std::atomic<uint32_t> sServerPort;
};

// The function table: seven entries, each running one query through a worker object of the
// secondary service.
struct TGlyphmillVT {
  const void* (*CopyDirectoryInfo)(const PVURL* url);
  const void* (*CopyDomainInfo)(unsigned long domainMask, bool flag);
  const void* (*CopyRegistrationInfoForArray)(const PVArray* urls);  // no retrying
  const void* (*CopyRegistrationInfo)(const PVURL* url);
  const PVURL* (*CopyORVRegistrationInfo)(const PVURL* url, unsigned int option);
  const void* (*CopyResolvedURLs)(const PVArray* bookmarks);
  const PVURL* (*CopyResolvedURL)(const PVData* bookmark);
};

// The process's one table, made by the first call (from any thread) and never changed or freed.
extern "C" GM_ACCESS_EXPORT const TGlyphmillVT* GetGlyphmillVT();
