#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "platform/base/byte_order.h"
#include "platform/log/log.h"
#include "platform/sandbox/grant_set.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/consume_into_grant_set.h"
#include "sandbox/extensions.h"
#include "sandbox/sandbox_calls_internal.h"

namespace {

// Longest part of a path field that goes into a message: the longest path the sandbox grants.
constexpr size_t kMaxLoggedPathBytes = kPVSandboxMaxPathLength;

constexpr uint32_t kRecordHeaderSize = 8;  // path length, token length

// The bytes of a field up to its first zero, or all of it when it holds none.
size_t TextLength(const char* field, uint32_t length, bool& terminated) {
  const void* zero = std::memchr(field, 0, length);
  terminated = zero != nullptr;
  return terminated ? static_cast<size_t>(static_cast<const char*>(zero) - field) : length;
}

// Where a record's token goes: consume(context, path, token) returns 0, or non-zero with errno.
using TConsume = int (*)(void* context, const char* path, const char* token);

uint32_t ConsumeRecord(const uint8_t* record, uint32_t byteCount, TConsume consume, void* context);

// The records of a blob in order, each through consume; true when every one was consumed.
bool ConsumeBlob(const uint8_t* blob, uint32_t byteCount, TConsume consume, void* context) {
  if (!blob || byteCount < 4) return true;
  const uint32_t records = pvbase::LoadHost<uint32_t>(blob);
  uint32_t offset = 4;
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t size = ConsumeRecord(blob + offset, byteCount - offset, consume, context);
    if (size == 0) {
      const int error = errno;  // the failed record's, which the log must not change
      PVLog(kPVLogLevelError, "failed consuming extension %" PRIu32 " of %" PRIu32, i, records);
      errno = error;
      return false;
    }
    offset += size;  // size <= byteCount - offset
  }
  return true;
}

int ConsumeIntoProcess(void*, const char* path, const char* token) { return QNGetSandboxCalls().consume(path, token); }

int ConsumeIntoSet(void* context, const char* path, const char* token) {
  return static_cast<TPVSandboxGrantSet*>(context)->ConsumeToken(path, token);
}

uint32_t ConsumeRecord(const uint8_t* record, uint32_t byteCount, TConsume consume, void* context) {
  uint64_t required = kRecordHeaderSize;
  uint32_t pathLength = 0;
  uint32_t tokenLength = 0;
  if (record && byteCount >= kRecordHeaderSize) {
    pathLength = pvbase::LoadHost<uint32_t>(record);
    tokenLength = pvbase::LoadHost<uint32_t>(record + 4);
    required += uint64_t{pathLength} + tokenLength;  // 64 bits: cannot wrap
  }
  if (!record || required > byteCount) {
    PVLog(kPVLogLevelError, "extensionByteCount(%" PRIu32 ") < requiredBytes(%" PRIu64 ")", byteCount, required);
    errno = EINVAL;
    return 0;
  }
  const char* path = reinterpret_cast<const char*>(record + kRecordHeaderSize);
  const char* token = path + pathLength;
  bool pathTerminated = false;
  bool tokenTerminated = false;
  const size_t pathBytes = TextLength(path, pathLength, pathTerminated);
  const size_t tokenBytes = TextLength(token, tokenLength, tokenTerminated);

  int status = -1;
  int error = EINVAL;  // a field with no zero byte would be read past its end
  if (pathTerminated && tokenTerminated) {
    errno = 0;
    status = consume(context, path, token);
    error = errno;
  }
  if (status != 0) {
    char redacted[kPVSandboxRedactedTokenSize];
    PVSandboxFormatRedactedToken(tokenBytes > 0 ? token : nullptr, tokenBytes, redacted, sizeof redacted);
    const int shown = static_cast<int>(pathBytes < kMaxLoggedPathBytes ? pathBytes : kMaxLoggedPathBytes);
    // An empty field may sit at the very end of the blob: then path points past it and must not
    // be handed on, even with a precision of 0.
    PVLog(kPVLogLevelError, "could not consume extension for %.*s (%s) -- (%d:%s)", shown, shown > 0 ? path : "",
          redacted, error, std::strerror(error));
    errno = error;
    return 0;
  }
  return static_cast<uint32_t>(required);
}

}  // namespace

void QNConsumeSandboxExtensions(const uint8_t* blob, uint32_t byteCount) {
  ConsumeBlob(blob, byteCount, ConsumeIntoProcess, nullptr);
}

uint32_t QNConsumeSandboxExtension(const uint8_t* record, uint32_t byteCount) {
  return ConsumeRecord(record, byteCount, ConsumeIntoProcess, nullptr);
}

bool QNConsumeSandboxExtensionsIntoGrantSet(const uint8_t* blob, uint32_t byteCount, TPVSandboxGrantSet& grants) {
  return ConsumeBlob(blob, byteCount, ConsumeIntoSet, &grants);
}
