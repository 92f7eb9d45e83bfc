// Consumes arbitrary bytes as an extension blob, and walks its records as the worker does when
// it lists a blob's paths: every record handed out lies inside the blob, the records and the
// count tile it from the front, and a walk that ends early says by how much the next record
// falls short.
//
// The process gets a private runtime directory once, holding a fixed key, so that the MACs of
// the seed blobs' tokens verify and the fuzzer reaches every refusal up to the expiry. A token
// lives for minutes, so no stored input reaches the granting path; the sandbox's own tests do.
// The log is captured (and emptied after each input) so that messages cost no output, and the
// grants of one input are revoked before the next.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz/fuzz_check.h"
#include "platform/log/log.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/extension_records.h"
#include "sandbox/extensions.h"

namespace {

// The key the seed corpus was issued under: bytes 0x00 to 0x1f.
constexpr uint8_t kSeedKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                  0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                  0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

struct TFuzzSetUp {
  TFuzzSetUp() {
    const int fd = open(runtime.KeyPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, kSeedKey, sizeof kSeedKey) != static_cast<ssize_t>(sizeof kSeedKey))
        unlink(runtime.KeyPath().c_str());
      close(fd);
    }
  }
  TPrivateRuntimeDirectory runtime;
  TPVLogCapture log;
};

void WalkRecords(const uint8_t* data, uint32_t size) {
  TExtensionRecordIterator records(data, size);
  TExtensionRecord record;
  uint64_t end = size >= 4 ? 4 : 0;  // where the next record starts
  while (records.Next(&record)) {
    Require(record.pathField.data() == data + end + kExtensionRecordHeaderSize,
            "the path follows the lengths");
    Require(record.tokenField.data() == record.pathField.data() + record.pathField.size(),
            "the token follows the path");
    Require(record.size ==
                kExtensionRecordHeaderSize + record.pathField.size() + record.tokenField.size(),
            "a record's size is its lengths and fields");
    end += record.size;
    Require(end <= size, "a record lies inside the blob");
  }
  Require(records.Index() <= records.Count(), "no more records than the count");
  if (records.CutShort()) {
    Require(records.Available() == size - end, "what is left is counted from the record's start");
    Require(records.Required() > records.Available(), "a record cut short needs more than is left");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFuzzSetUp setUp;
  const size_t limit = std::numeric_limits<uint32_t>::max();
  const auto byteCount = static_cast<uint32_t>(size < limit ? size : limit);
  QNConsumeSandboxExtensions(data, byteCount);
  WalkRecords(data, byteCount);
  setUp.log.Clear();
  PVSandboxRevokeAllGrants();
  return 0;
}
