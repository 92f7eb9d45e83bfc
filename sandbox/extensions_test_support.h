// For the tests of this folder: a stand-in for the platform sandbox that records what it is
// asked, and helpers to spell out blobs byte by byte.
#pragma once

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/value/value.h"
#include "platform/value/value_test_support.h"
#include "sandbox/sandbox_calls_internal.h"

// While one exists, the extension functions talk to it instead of the platform. Tokens are
// handed out from tokens in the order of the issuing calls ("token-<n>" once they run out).
class TFakeSandbox {
 public:
  TFakeSandbox() : fCalls{Check, Issue, Consume}, fScope(fCalls) { sCurrent = this; }
  ~TFakeSandbox() { sCurrent = nullptr; }
  TFakeSandbox(const TFakeSandbox&) = delete;
  TFakeSandbox& operator=(const TFakeSandbox&) = delete;

  // What the calls answer.
  std::vector<std::string> tokens;
  std::set<std::string> failIssueFor;     // the issuing call fails for these paths
  std::set<std::string> nullTokenFor;     // it answers 0 but no token for these
  std::set<std::string> deniedTo;         // the check answers 1 for these, else checkResult
  int checkResult = 0;
  int consumeErrno = 0;                   // non-zero: consuming fails with this errno

  // What they were asked.
  std::vector<std::string> checked;
  std::vector<std::string> issued;
  std::vector<std::pair<std::string, std::string>> consumed;  // path, token
  std::vector<std::string> checkOperations;
  std::vector<int> checkFilters;
  std::vector<pid_t> checkPids;

 private:
  static int Check(pid_t pid, const char* operation, int filter, const char* path) {
    TFakeSandbox& self = *sCurrent;
    self.checked.emplace_back(path);
    self.checkOperations.emplace_back(operation);
    self.checkFilters.push_back(filter);
    self.checkPids.push_back(pid);
    return self.deniedTo.count(path) ? 1 : self.checkResult;
  }
  static int Issue(const char* path, char** token) {
    TFakeSandbox& self = *sCurrent;
    const size_t n = self.issued.size();
    self.issued.emplace_back(path);
    if (self.failIssueFor.count(path)) return -1;
    if (self.nullTokenFor.count(path)) return 0;
    const std::string text =
        n < self.tokens.size() ? self.tokens[n] : "token-" + std::to_string(n + 1);
    *token = strdup(text.c_str());
    return 0;
  }
  static int Consume(const char* path, const char* token) {
    TFakeSandbox& self = *sCurrent;
    if (self.consumeErrno != 0) {
      errno = self.consumeErrno;
      return -1;
    }
    self.consumed.emplace_back(path, token);
    return 0;
  }

  static inline TFakeSandbox* sCurrent = nullptr;
  TSandboxCalls fCalls;
  TScopedSandboxCalls fScope;
};

using pv_test::Hex;

inline std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A 32-bit integer in host byte order, as the blob holds it.
inline std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  pvbase::StoreHost(bytes.data(), value);
  return bytes;
}

inline PVRef<const PVURL> FileURL(const std::string& text) {
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                      nullptr));
}

inline PVRef<const PVArray> URLArray(const std::vector<std::string>& texts) {
  std::vector<PVRef<const PVURL>> urls;
  std::vector<const void*> values;
  for (const std::string& text : texts) {
    urls.push_back(FileURL(text));
    values.push_back(urls.back().get());
  }
  return PVAdopt(
      PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), &kPVTypeArrayCallBacks));
}

inline std::string BlobBytes(const PVData* blob) {
  return std::string(reinterpret_cast<const char*>(PVDataGetBytePtr(blob)),
                     static_cast<size_t>(PVDataGetLength(blob)));
}

inline bool HostIsLittleEndian() { return std::endian::native == std::endian::little; }
