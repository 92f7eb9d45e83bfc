// The client library of the Glyphmill worker: questions about font files, answered by the
// sandboxed worker service, as value objects.
//
// Every query turns its arguments into one request to the worker, waits for the answer without
// a time limit and returns a new value object that the caller owns and releases with
// PVRelease, or null when the question could not be asked or answered. Arguments are borrowed
// and never changed. Nothing here throws of its own; an allocation failure below passes through
// to the caller, and everything held on the way (the locks included) is released.
//
// Two ways in:
//   - a worker object: TGlyphmill asks the primary service, and while it lives every other
//     TGlyphmill of the process, in any thread, waits in its constructor. Construct one right
//     before the questions it is to serialise and destroy it right after; a thread must not
//     construct a second one while it holds one (the lock is not recursive).
//   - the function table of GetGlyphmillVT, whose entries ask the secondary service, one table
//     call at a time in the whole process. Table calls never wait for TGlyphmill objects.
//
// The value types are the platform value library's (libGlyphmillPlatform,
// "platform/value/value.h"); this header only names them.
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

  // The information on the font directory at url.
  const void* CopyDirectoryInfo(const PVURL* url) const;
  // The registration information of the font file at url.
  const void* CopyRegistrationInfo(const PVURL* url) const;
  // The registration information of an array of font file URLs, in one request.
  const void* CopyRegistrationInfo(const PVArray* urls) const;
  // As above; when the whole-array request fails, each URL is asked on its own and the answers
  // are gathered in a dictionary from URL to answer, with the string "Failure" for each URL
  // whose request failed (the first occurrence of a URL listed twice wins). Null only when the
  // whole-array request failed and the array has no element. Up to 1 + count requests, one
  // after another, on this object.
  const void* CopyRegistrationInfo(const PVArray* urls, const retry_t&) const;
  // The information on the font directories of the domains in domainMask (the low 32 bits
  // travel); flag is passed on to the worker.
  const void* CopyDomainInfo(unsigned long domainMask, bool flag) const;
  // The registration of url with the secondary service: the URL the worker answers with (a
  // PVURL). The read access the worker grants for it comes into effect in this process.
  const PVURL* CopyORVRegistrationInfo(const PVURL* url, unsigned int option) const;
  // The URLs that an array of bookmark data values resolve to.
  const void* CopyResolvedURLs(const PVArray* bookmarks) const;
  // The URL (a PVURL) that one bookmark data value resolves to.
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
