#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/byte_order.h"
#include "platform/sandbox/grant_set.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/extension_records.h"
#include "sandbox/extensions.h"
#include "sandbox/issue_for_granted_file.h"
#include "sandbox/sandbox_calls_internal.h"
#include "sandbox/url_holder.h"
#include "sandbox/utf8_buffer.h"

namespace {

void AppendUInt32(PVData* blob, uint32_t value) {
  uint8_t bytes[4];
  pvbase::StoreHost(bytes, value);
  PVDataAppendBytes(blob, bytes, sizeof bytes);
}

struct TFreeToken {
  void operator()(char* token) const { std::free(token); }
};

// Appends the record of path (count bytes: the path, its zero and at least one more zero) to
// blob, its token from issue(path, &token), which returns 0 and a malloc string, else non-zero
// with errno set. False, with nothing appended, when no token is issued.
template <typename TIssue>
bool AppendPathRecord(const char* path, size_t count, PVData* blob, const TIssue& issue) {
  if (count == 0 || count > std::numeric_limits<uint32_t>::max()) {
    errno = EINVAL;
    return false;
  }
  char* issued = nullptr;
  const int status = issue(path, &issued);
  const std::unique_ptr<char, TFreeToken> token(issued);
  if (status != 0 || !token) return false;
  const size_t tokenSize = std::strlen(token.get()) + 1;
  if (tokenSize > std::numeric_limits<uint32_t>::max()) return false;

  QNAppendExtensionRecord(blob, std::string_view(path, count),
                          std::string_view(token.get(), tokenSize));
  return true;
}

// Appends the record of url's own file-system path to blob (AppendPathRecord). False, with
// nothing appended, when the path cannot be formed or converted or no token is issued.
template <typename TIssue>
bool AppendRecord(const PVURL* url, PVData* blob, const TIssue& issue) {
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
  if (!path) {
    errno = EINVAL;
    return false;
  }
  const TUTF8Buffer converted(path.get());
  if (converted.GetCount() == 0) {
    errno = EINVAL;
    return false;
  }
  return AppendPathRecord(converted.Data(), converted.GetCount(), blob, issue);
}

}  // namespace

bool QNIssueSandboxExtensionsForURLs(int32_t processID, const PVArray* urls, PVData** blob,
                                     bool includeParentDirectories) {
  if (!blob) return false;
  const PVIndex n = urls ? PVArrayGetCount(urls) : 0;
  uint32_t count = 0;
  TPVMutableSet handled;
  // Stays null until a path needs a token, which is how a call with nothing to issue ends in a
  // null blob. On an early return its destructor drops the partial blob.
  PVRef<PVData> built;
  for (PVIndex i = 0; i < n; ++i) {
    const auto* element = static_cast<const PVURL*>(PVArrayGetValueAtIndex(urls, i));
    TPVURL url(PVRef<const PVURL>::Retain(element));
    if (!AppendExtention(processID, url.Get(), count, handled, built)) {
      *blob = nullptr;
      return false;
    }
    if (includeParentDirectories) {
      // The parent, or the URL itself again (already handled) when it has none.
      url.DeleteLastPathComponent();
      if (!AppendExtention(processID, url.Get(), count, handled, built)) {
        *blob = nullptr;
        return false;
      }
    }
  }
  if (built) pvbase::StoreHost(PVDataGetMutableBytePtr(built.get()), count);
  *blob = built.release();
  return true;
}

bool AppendExtention(int32_t processID, const PVURL* url, uint32_t& count, TPVMutableSet& handled,
                     PVRef<PVData>& blob) {
  const TPVURL held(PVRef<const PVURL>::Retain(url));
  // A URL with no absolute file path names nothing the sandbox could grant: it fails the call
  // like any other path that cannot get its token.
  PVRef<const PVString> path = PVAdopt(held.CopyAbsoluteFilePath());
  if (!path) return false;
  if (handled.Contains(path.get())) return true;
  handled.Add(path.get());

  if (processID != 0) {
    const TUTF8Buffer converted(path.get());
    if (converted.GetCount() == 0) return false;  // cannot be checked, nor get a token
    const int access = QNGetSandboxCalls().checkAccess(
        processID, kPVSandboxOperationFileReadData, kPVSandboxFilterPath | kPVSandboxCheckNoReport,
        converted.Data());
    if (access <= 0) return true;  // readable already, or the check failed
  }
  if (count == std::numeric_limits<uint32_t>::max()) return false;
  if (!blob) {
    blob = PVAdopt(PVDataCreateMutable(0));
    AppendUInt32(blob.get(), count);  // the record count's place, written at the end
  }
  if (!QNIssueSandboxExtension(url, blob.get())) return false;
  ++count;
  return true;
}

bool QNIssueSandboxExtension(const PVURL* url, PVData* blob) {
  if (!blob) return false;
  return AppendRecord(url, blob, QNGetSandboxCalls().issue);
}

bool QNIssueSandboxExtensionForGrantedFile(const TPVSandboxGrantSet& grants, int fd,
                                           const std::string& path, PVData** blob) {
  if (!blob) return false;
  *blob = nullptr;
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  PVRef<PVData> built = PVAdopt(PVDataCreateMutable(0));
  AppendUInt32(built.get(), 1);  // one record
  const auto issue = [&](const char* granted, char** token) {
    return grants.IssueTokenForOpenFile(fd, granted, token);
  };
  // The path's bytes as they are (a name that is no UTF-8 too), its zero and one more.
  const std::string field = path + std::string(2, '\0');
  if (!AppendPathRecord(field.data(), field.size(), built.get(), issue)) return false;
  *blob = built.release();
  return true;
}
