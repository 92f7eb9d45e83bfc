#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/extensions.h"
#include "sandbox/extensions_test_support.h"

namespace {

using Strings = std::vector<std::string>;
using Consumed = std::vector<std::pair<std::string, std::string>>;

// A record whose length fields tell the truth about its two fields.
std::string Record(const std::string& pathField, const std::string& tokenField) {
  return U32(static_cast<uint32_t>(pathField.size())) +
         U32(static_cast<uint32_t>(tokenField.size())) + pathField + tokenField;
}

// From a heap block of exactly the blob's size, so that a read past its end is caught by the
// address sanitizer (a string's bytes are followed by its terminating zero).
void Consume(const std::string& blob) {
  // The spare byte goes in front. It gives an empty blob a non-null start and puts the integers at
  // odd addresses, which the layout permits because it promises no alignment.
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[blob.size() + 1]);
  uint8_t* start = bytes.get() + 1;  // the block's end is the blob's end
  std::memcpy(start, blob.data(), blob.size());
  QNConsumeSandboxExtensions(start, static_cast<uint32_t>(blob.size()));
}

TEST(ConsumeExtensions, TooShortOrEmptyBlobsDoNothing) {
  TFakeSandbox sandbox;
  TPVLogCapture log;
  QNConsumeSandboxExtensions(nullptr, 100);
  const std::string record = Record("/f" + Zeros(6), "tok" + Zeros(1));
  const std::string blobs[] = {
      "", Hex("01"), Hex("010000"),    // no room for the count
      U32(0), U32(0) + record,         // a count of 0, whatever follows
  };
  for (const std::string& blob : blobs) Consume(blob);
  // The bytes form a real record, but the stated size of 0 must decide before any of them is read.
  QNConsumeSandboxExtensions(reinterpret_cast<const uint8_t*>(record.data()), 0);
  EXPECT_TRUE(sandbox.consumed.empty());
  EXPECT_TRUE(log.PlatformMessages().empty());
}

TEST(ConsumeExtensions, StopsAtASecondRecordThatRunsPastTheEnd) {
  TFakeSandbox sandbox;
  TPVLogCapture log;
  const std::string blob = U32(2)  // 0: record count 2
                           + Record("/f/a.ttf" + Zeros(18), "token-1" + Zeros(1))  // 4: 42 bytes
                           + U32(8) + U32(1000000)  // 46: path 8, token 1000000 bytes
                           + "/f" + Zeros(6) + "tk2" +
                           Zeros(1);  // 54: 12 of the 1000008 bytes claimed
  ASSERT_EQ(blob.size(), 66u);
  Consume(blob);
  EXPECT_EQ(sandbox.consumed, (Consumed{{"/f/a.ttf", "token-1"}}));
  // 66 - 46 = 20 bytes remain for a record of 8 + 8 + 1000000.
  EXPECT_EQ(log.PlatformMessages(), (Strings{"extensionByteCount(20) < requiredBytes(1000016)",
                                             "failed consuming extension 1 of 2"}));
  for (const TPVLogEntry& entry : log.PlatformEntries()) EXPECT_EQ(entry.level, kPVLogLevelError);
}

TEST(ConsumeExtensions, ARecordThatCannotBeConsumedEndsTheBlob) {
  struct Case {
    const char* name;
    std::string firstRecord;
    bool followed;  // by two good records of 20 bytes each
    int consumeErrno;
    std::string message;
  };
  const Case cases[] = {
      {"five bytes left", Hex("0a00000000"), false, 0, "extensionByteCount(5) < requiredBytes(8)"},
      {"lengths that would wrap", U32(0xFFFFFFFF) + U32(0xFFFFFFFF), true, 0,
       "extensionByteCount(48) < requiredBytes(8589934598)"},
      {"a path field with no zero", Record("/f/abc", "tok" + Zeros(1)), true, 0,
       "could not consume extension for /f/abc (token of 3 bytes, sha256 1a7674eb) -- (22:Invalid "
       "argument)"},
      {"a token field with no zero", Record("/f/a" + Zeros(2), "secret-token"), true, 0,
       "could not consume extension for /f/a (token of 12 bytes, sha256 930bbdc5) -- (22:Invalid "
       "argument)"},
      {"empty fields", Record("", ""), true, 0,
       "could not consume extension for  (token of 0 bytes, sha256 e3b0c442) -- (22:Invalid "
       "argument)"},
      {"empty fields at the very end", Record("", ""), false, 0,
       "could not consume extension for  (token of 0 bytes, sha256 e3b0c442) -- (22:Invalid "
       "argument)"},
      {"the platform refuses", Record("/f/a" + Zeros(2), "tok" + Zeros(1)), true, EPERM,
       "could not consume extension for /f/a (token of 3 bytes, sha256 1a7674eb) -- (1:Operation "
       "not permitted)"},
      {"a path with control bytes", Record("/f/\x1b[1m" + Zeros(1), "tok" + Zeros(1)), true, ENOENT,
       "could not consume extension for /f/\\x1b[1m (token of 3 bytes, sha256 1a7674eb) -- (2:No "
       "such file or "
       "directory)"},
  };
  const std::string good = Record("/g" + Zeros(6), "tok" + Zeros(1));
  ASSERT_EQ(good.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSandbox sandbox;
    sandbox.consumeErrno = c.consumeErrno;
    TPVLogCapture log;
    Consume(U32(3) + c.firstRecord + (c.followed ? good + good : ""));
    EXPECT_TRUE(sandbox.consumed.empty());
    EXPECT_EQ(log.PlatformMessages(), (Strings{c.message, "failed consuming extension 0 of 3"}));
  }
}

TEST(ConsumeExtensions, ACountBeyondTheRecordsStopsAfterTheLast) {
  TFakeSandbox sandbox;
  TPVLogCapture log;
  const std::string first = Record("/f/a.ttf" + Zeros(18), "t1" + Zeros(1));
  const std::string second = Record("/f" + Zeros(6), "t2" + Zeros(1));
  Consume(U32(5) + first + second);
  EXPECT_EQ(sandbox.consumed, (Consumed{{"/f/a.ttf", "t1"}, {"/f", "t2"}}));
  EXPECT_EQ(log.PlatformMessages(), (Strings{"extensionByteCount(0) < requiredBytes(8)",
                                             "failed consuming extension 2 of 5"}));
}

TEST(ConsumeExtensions, OneRecordReportsItsSizeAndIgnoresWhatFollows) {
  TFakeSandbox sandbox;
  const std::string record = Record("/f/a.ttf" + Zeros(18), "t1" + Zeros(1)) + "trailing bytes";
  // The result is the record's own size, 37, and not the 51 bytes available, so a caller can step
  // to whatever follows.
  EXPECT_EQ(QNConsumeSandboxExtension(reinterpret_cast<const uint8_t*>(record.data()),
                                      static_cast<uint32_t>(record.size())),
            8u + 26 + 3);
  TPVLogCapture log;
  // A null record shares the log line of a short one: the required size stays at the bare header,
  // while the byte count printed is the caller's.
  EXPECT_EQ(QNConsumeSandboxExtension(nullptr, 100), 0u);
  EXPECT_EQ(log.PlatformMessages(), (Strings{"extensionByteCount(100) < requiredBytes(8)"}));
}

// With the platform itself: a forged token is refused, and only its redacted form is logged.
TEST(ConsumeExtensions, AForgedTokenNeverReachesTheLog) {
  TPrivateRuntimeDirectory runtime;
  ASSERT_FALSE(runtime.Path().empty());
  PVSandboxRevokeAllGrants();
  const std::string path = runtime.Path() + "/a.ttf";
  char* issued = nullptr;
  ASSERT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &issued), 0);
  std::string forged(issued);
  std::free(issued);
  forged.back() = forged.back() == '0' ? '1' : '0';
  char redacted[kPVSandboxRedactedTokenSize];
  PVSandboxFormatRedactedToken(forged.c_str(), forged.size(), redacted, sizeof redacted);

  TPVLogCapture log;
  Consume(U32(1) + Record(path + Zeros(2), forged + Zeros(1)));
  const Strings messages = log.PlatformMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "could not consume extension for " + path + " (" + redacted +
                             ") -- (1:Operation not permitted)");
  const std::string mac = forged.substr(forged.rfind(';') + 1);
  for (const std::string& message : messages)
    EXPECT_EQ(message.find(mac.substr(0, 16)), std::string::npos);
  PVSandboxRevokeAllGrants();
}

}  // namespace
