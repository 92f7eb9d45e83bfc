// The worker's two service names and the process-wide record that completes them.
//
// A base name is completed with the suffix that QN_SERVICE_NAME_SUFFIX held when the record was
// made: "<base>_<suffix>", with the marker "VALIDATOR_%V", everything after it and the '_'
// before it cut off. Client and worker complete names the same way, so a worker started with a
// suffix serves only the clients started with it.
//
// The record is made once per process, on the first TSessionManager, and never destroyed; its
// suffix never changes afterwards. Any thread may use a handle; the record is only read.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>

// The primary service; the worker classes of the client name it by this constant and the
// worker checks it in under it.
inline constexpr char kGMServiceName[] = "org.glyphmill.Glyphmill";
// The secondary service: the primary name with this ending.
inline constexpr char kGMORVServiceNameEnding[] = ".ORV";
namespace gmtransport_detail {
template <size_t A, size_t B>
constexpr std::array<char, A + B - 1> Join(const char (&a)[A], const char (&b)[B]) {
  std::array<char, A + B - 1> joined{};
  for (size_t i = 0; i + 1 < A; ++i) joined[i] = a[i];
  for (size_t i = 0; i < B; ++i) joined[A - 1 + i] = b[i];
  return joined;
}
inline constexpr auto kORVServiceName = Join(kGMServiceName, kGMORVServiceNameEnding);
}  // namespace gmtransport_detail
inline constexpr const char* kGMORVServiceName = gmtransport_detail::kORVServiceName.data();
// The environment variable read once per process for the suffix.
inline constexpr char kGMServiceNameSuffixVariable[] = "QN_SERVICE_NAME_SUFFIX";
// The part of a suffix that is cut off with everything after it.
inline constexpr char kGMServiceNameMarker[] = "VALIDATOR_%V";
// Room for a completed name, zero included: longer names are cut to 63 bytes.
inline constexpr size_t kGMServiceNameBufferSize = 64;

// The process-wide record: a copy of the suffix, or null when the variable was unset.
class TSessionManagerImp {
 public:
  // Reads QN_SERVICE_NAME_SUFFIX now and keeps a copy of it.
  TSessionManagerImp();
  ~TSessionManagerImp();
  TSessionManagerImp(const TSessionManagerImp&) = delete;
  TSessionManagerImp& operator=(const TSessionManagerImp&) = delete;

  // Null when the variable was not set; "" when it was set to nothing. Lives as long as the record.
  const char* GetServiceNameSuffix() const { return fServiceNameSuffix; }

 private:
  char* fServiceNameSuffix;  // strdup'ed, freed by the destructor
};

// A handle to a record; owns nothing, copies are free.
class TSessionManager {
 public:
  // The process's record, made by the first handle of the process.
  TSessionManager();
  // A handle to a record of the caller's (which must outlive the handle).
  explicit TSessionManager(const TSessionManagerImp* imp) : fImp(imp) {}

  // Writes base completed with the record's suffix into buffer (at most size - 1 bytes and a
  // zero; nothing when size is 0) and returns buffer. A null base counts as "".
  char* ResolveServiceName(char* buffer, unsigned long size, const char* base) const;

  static void CreateSessionManager();

 private:
  const TSessionManagerImp* fImp;

  static TSessionManagerImp* sSessionManager;
  static pthread_once_t createOnce;
};

// The completion rule over a suffix of the caller's (null: none); what ResolveServiceName does.
char* QNResolveServiceName(char* buffer, unsigned long size, const char* base, const char* suffix);
