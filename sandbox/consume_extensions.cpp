#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <span>

#include "platform/base/bounded_reader.h"
#include "platform/log/log.h"
#include "platform/sandbox/grant_set.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/consume_into_grant_set.h"
#include "sandbox/extension_records.h"
#include "sandbox/extensions.h"
#include "sandbox/sandbox_calls_internal.h"

namespace {

// Longest part of a path field that goes into a message: the longest path the sandbox grants.
constexpr size_t kMaxLoggedPathBytes = kPVSandboxMaxPathLength;

// The bytes of a field up to its first zero, or all of it when it holds none.
size_t TextLength(std::span<const uint8_t> field, bool& terminated) {
  const void* zero = field.empty() ? nullptr : std::memchr(field.data(), 0, field.size());
  terminated = zero != nullptr;
  return terminated ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field.data())
                    : field.size();
}

// Where a record's token goes: consume(context, path, token) returns 0, or non-zero with errno.
using TConsume = int (*)(void* context, const char* path, const char* token);

// A record that does not fit in the byteCount bytes left for it: logged, errno EINVAL.
void RefuseCutShort(uint32_t byteCount, uint64_t required) {
  PVLog(kPVLogLevelError, "extensionByteCount(%" PRIu32 ") < requiredBytes(%" PRIu64 ")", byteCount,
        required);
  errno = EINVAL;
}

// Consumes one record that lies whole in its blob. False, with the reason logged and errno set,
// when a field holds no zero byte or the token is refused.
bool ConsumeRecord(const TExtensionRecord& record, TConsume consume, void* context) {
  bool pathTerminated = false;
  bool tokenTerminated = false;
  const size_t pathBytes = TextLength(record.pathField, pathTerminated);
  const size_t tokenBytes = TextLength(record.tokenField, tokenTerminated);
  const char* path = reinterpret_cast<const char*>(record.pathField.data());
  const char* token = reinterpret_cast<const char*>(record.tokenField.data());

  int status = -1;
  int error = EINVAL;  // a field with no zero byte would be read past its end
  if (pathTerminated && tokenTerminated) {
    errno = 0;
    status = consume(context, path, token);
    error = errno;
  }
  if (status == 0) return true;
  char redacted[kPVSandboxRedactedTokenSize];
  PVSandboxFormatRedactedToken(tokenBytes > 0 ? token : nullptr, tokenBytes, redacted,
                               sizeof redacted);
  const int shown =
      static_cast<int>(pathBytes < kMaxLoggedPathBytes ? pathBytes : kMaxLoggedPathBytes);
  // An empty field may sit at the very end of the blob: then path points past it and must not
  // be handed on, even with a precision of 0.
  PVLog(kPVLogLevelError, "could not consume extension for %.*s (%s) -- (%d:%s)", shown,
        shown > 0 ? path : "", redacted, error, std::strerror(error));
  errno = error;
  return false;
}

// The records of a blob in order, each through consume; true when every one was consumed.
bool ConsumeBlob(const uint8_t* blob, uint32_t byteCount, TConsume consume, void* context) {
  TExtensionRecordIterator records(blob, byteCount);
  TExtensionRecord record;
  while (records.Next(&record)) {
    if (!ConsumeRecord(record, consume, context)) {
      const int error = errno;  // the failed record's, which the log must not change
      PVLog(kPVLogLevelError, "failed consuming extension %" PRIu32 " of %" PRIu32,
            records.Index() - 1, records.Count());
      errno = error;
      return false;
    }
  }
  if (!records.CutShort()) return true;
  RefuseCutShort(records.Available(), records.Required());
  PVLog(kPVLogLevelError, "failed consuming extension %" PRIu32 " of %" PRIu32, records.Index(),
        records.Count());
  errno = EINVAL;
  return false;
}

int ConsumeIntoProcess(void*, const char* path, const char* token) {
  return QNGetSandboxCalls().consume(path, token);
}

int ConsumeIntoSet(void* context, const char* path, const char* token) {
  return static_cast<TPVSandboxGrantSet*>(context)->ConsumeToken(path, token);
}

}  // namespace

void QNConsumeSandboxExtensions(const uint8_t* blob, uint32_t byteCount) {
  ConsumeBlob(blob, byteCount, ConsumeIntoProcess, nullptr);
}

uint32_t QNConsumeSandboxExtension(const uint8_t* record, uint32_t byteCount) {
  pvbase::TBoundedReader reader(record, byteCount);
  TExtensionRecord read;
  uint64_t required = 0;
  if (!QNReadExtensionRecord(reader, &read, &required)) {
    RefuseCutShort(byteCount, required);
    return 0;
  }
  if (!ConsumeRecord(read, ConsumeIntoProcess, nullptr)) return 0;
  return static_cast<uint32_t>(read.size);  // at most byteCount
}

bool QNConsumeSandboxExtensionsIntoGrantSet(const uint8_t* blob, uint32_t byteCount,
                                            TPVSandboxGrantSet& grants) {
  return ConsumeBlob(blob, byteCount, ConsumeIntoSet, &grants);
}
