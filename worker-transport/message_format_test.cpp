/*
 * Pins down the message format from both ends of the exchange. Client request builders are
 * compared with literal bytes, reply checks run over tables of hand-made replies, and finally the
 * worker's parser and reply builders are paired with the client's own builders and checks.
 * Hand-made replies come from small helpers that lay down one layout and then let a row overwrite
 * single words, so a refusal can be traced to the field that was changed. The table tests preset
 * their outputs with marker values, because a refused message must leave the caller's outputs as
 * they were.
 */
#include "worker-transport/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "stream/stream_test_support.h"

namespace {

using stream_test::FromHex;
using stream_test::TBytes;
using stream_test::ToHex;

// The page size handed to GMParseRequest. Both sample regions below are whole multiples of it, so
// their mapped size and their byte count are the same number.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPort = 0x1234;
// The two regions differ in address and size, so swapping them in a builder would change the
// expected bytes. In the dumps this address reads 00 50 34 12 00 7F 00 00, low byte first.
constexpr TGMRegion kRegionA{0x00007F0012345000, 0x2000};
constexpr TGMRegion kRegionB{0x00007F0000010000, 0x1000};

struct TBuffer {
  // The fill is nonzero so that a byte a builder forgets to write appears as EE in the hex
  // comparison instead of passing for a zero.
  alignas(8) uint8_t bytes[kGMMessageBufferSize];
  TBuffer() { std::memset(bytes, 0xEE, sizeof bytes); }  // stale bytes, never to be sent
  std::string Hex(uint32_t size) const { return ToHex(bytes, size); }
};

// Brings the expected text to the form ToHex gives, so the literals in the tests can be grouped by
// field with spaces and line breaks.
std::string Squeeze(const std::string& hex) { return ToHex(FromHex(hex)); }

// Requests, byte for byte.

TEST(RequestLayout, TwoRegions) {
  // The size is 24 bytes of header, 4 of descriptor count, 16 for each of two descriptors, 8 fixed
  // bytes, then one 4-byte size for each region: 24 + 4 + 32 + 8 + 8 = 76, or 4C in the size word.
  // The id B0 36 is 14000.
  TBuffer message;
  ASSERT_EQ(GMBuildTwoRegionRequest(message.bytes, kPort, kRegionA, kRegionB), 76u);
  EXPECT_EQ(message.Hex(76), Squeeze(R"(
      13 15 00 80   4C 00 00 00   34 12 00 00   00 00 00 00   00 00 00 00   B0 36 00 00
      02 00 00 00
      00 50 34 12 00 7F 00 00   01 01 00 01   00 20 00 00
      00 00 01 00 00 7F 00 00   01 01 00 01   00 10 00 00
      00 00 00 00 01 00 00 00
      00 20 00 00
      00 10 00 00)"));
}

TEST(RequestLayout, String) {
  TBuffer message;
  // The string field starts with a zero word at 52 and the length n at 56. "abcde" gives n = 6
  // with its zero, and its text from 60 is padded to 8 bytes, so the region size lands at 68 and
  // the message ends at 72.
  ASSERT_EQ(
      GMBuildStringRequest(message.bytes, kGMGetDirectoryInfoRequestId, kPort, "abcde", kRegionA),
      72u);
  EXPECT_EQ(message.Hex(72), Squeeze(R"(
      13 15 00 80   48 00 00 00   34 12 00 00   00 00 00 00   00 00 00 00   B4 36 00 00
      01 00 00 00
      00 50 34 12 00 7F 00 00   01 01 00 01   00 20 00 00
      00 00 00 00 01 00 00 00
      00 00 00 00   06 00 00 00   61 62 63 64 65 00   00 00
      00 20 00 00)"));
}

TEST(RequestLayout, StringAndOption) {
  TBuffer message;
  // Same layout as the plain string request with one more word at the end: the region size stays
  // at 68 and the option follows at 72, which makes 76 bytes.
  ASSERT_EQ(GMBuildStringAndOptionRequest(message.bytes, kGMGetORVRegistrationInfoForFontRequestId,
                                          kPort, "abcde", kRegionA, 0xA5),
            76u);
  EXPECT_EQ(message.Hex(76), Squeeze(R"(
      13 15 00 80   4C 00 00 00   34 12 00 00   00 00 00 00   00 00 00 00   B2 36 00 00
      01 00 00 00
      00 50 34 12 00 7F 00 00   01 01 00 01   00 20 00 00
      00 00 00 00 01 00 00 00
      00 00 00 00   06 00 00 00   61 62 63 64 65 00   00 00
      00 20 00 00
      A5 00 00 00)"));
}

TEST(RequestLayout, Scalar) {
  TBuffer message;
  // With no string, the two scalars sit at 52 and 56 and the region size at 60. The high bit in
  // 0x8000000B shows that the mask travels as a full 32-bit word.
  ASSERT_EQ(GMBuildScalarRequest(message.bytes, kPort, 0x8000000B, 1, kRegionB), 64u);
  EXPECT_EQ(message.Hex(64), Squeeze(R"(
      13 15 00 80   40 00 00 00   34 12 00 00   00 00 00 00   00 00 00 00   B3 36 00 00
      01 00 00 00
      00 00 01 00 00 7F 00 00   01 01 00 01   00 10 00 00
      00 00 00 00 01 00 00 00
      0B 00 00 80   01 00 00 00
      00 10 00 00)"));
}

TEST(RequestLayout, OneRegion) {
  TBuffer message;
  // An empty region still gets its descriptor: the count stays 1 and the type byte stays 1, with
  // address and size 0. The total is therefore 56 whatever the region holds.
  ASSERT_EQ(GMBuildOneRegionRequest(message.bytes, kGMResolveBookmarkRequestId, kPort, TGMRegion{}),
            56u);
  EXPECT_EQ(message.Hex(56), Squeeze(R"(
      13 15 00 80   38 00 00 00   34 12 00 00   00 00 00 00   00 00 00 00   B6 36 00 00
      01 00 00 00
      00 00 00 00 00 00 00 00   01 01 00 01   00 00 00 00
      00 00 00 00 01 00 00 00
      00 00 00 00)"));
}

// One input string and the sizes it must produce in both string layouts. The length n counts the
// closing zero, so it is textBytes + 1 in each row.
struct TStringCase {
  std::string string;
  uint32_t n;
  uint32_t stringSize;        // string layout
  uint32_t optionSize;        // string-and-option layout
  uint32_t textBytes;         // placed before the zero
};

// The string layout takes 64 bytes plus n rounded up to a multiple of 4, and the option adds 4.
// For n = 1 that is 64 + 4 = 68, for n = 6 it is 64 + 8 = 72, and "abc" with n = 4 needs no
// padding. At 2047 characters n reaches 2048, and longer strings give the same sizes because the
// text is cut.
const TStringCase kStringCases[] = {
    {"", 1, 68, 72, 0},
    {"abcde", 6, 72, 76, 5},
    {"abc", 4, 68, 72, 3},
    {std::string(2047, 'x'), 2048, 2112, 2116, 2047},
    {std::string(2048, 'y'), 2048, 2112, 2116, 2047},
    {std::string(5000, 'z'), 2048, 2112, 2116, 2047},
};

TEST(RequestLayout, StringFieldsAreCutTo2047BytesAndZeroFilled) {
  for (const TStringCase& c : kStringCases) {
    for (const bool withOption : {false, true}) {
      TBuffer message;
      const uint32_t size =
          withOption ? GMBuildStringAndOptionRequest(message.bytes,
                                                     kGMGetORVRegistrationInfoForFontRequestId,
                                                     kPort, c.string.c_str(), kRegionA, 77)
                     : GMBuildStringRequest(message.bytes, kGMGetRegistrationInfoForFontRequestId,
                                            kPort, c.string.c_str(), kRegionA);
      const std::string label =
          std::to_string(c.string.size()) + (withOption ? " with option" : "");
      ASSERT_EQ(size, withOption ? c.optionSize : c.stringSize) << label;
      // The size word in the header has to agree with the returned size, since the caller passes
      // the returned value to the send while the parser reads the word.
      EXPECT_EQ(pvbase::LoadHost<uint32_t>(message.bytes + 4), size) << label;
      EXPECT_EQ(pvbase::LoadHost<uint32_t>(message.bytes + 56), c.n) << label;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.bytes + 60)),
                c.string.substr(0, c.textBytes));
      // Covers the closing zero and the padding after it. For n = 6 these are bytes 65 to 67,
      // which would still hold EE if the builder stopped at the text.
      for (uint32_t i = 60 + c.n - 1; i < 60 + GMStringFieldRound(c.n); ++i)
        EXPECT_EQ(message.bytes[i], 0) << i;
      // Fields behind the string have no fixed offset; they move with the rounded length. For n =
      // 6 the region size is at 68 and the option at 72, for n = 2048 they are at 2108 and 2112.
      const uint32_t after = 60 + GMStringFieldRound(c.n);
      EXPECT_EQ(pvbase::LoadHost<uint32_t>(message.bytes + after), kRegionA.size) << label;
      if (withOption) {
        EXPECT_EQ(pvbase::LoadHost<uint32_t>(message.bytes + after + 4), 77u) << label;
      }
    }
  }
}

TEST(RequestLayout, ANullStringIsTheEmptyString) {
  TBuffer message;
  // The size and n match the row for "" above: one zero byte padded to 4.
  EXPECT_EQ(
      GMBuildStringRequest(message.bytes, kGMGetDirectoryInfoRequestId, kPort, nullptr, kRegionA),
      68u);
  EXPECT_EQ(pvbase::LoadHost<uint32_t>(message.bytes + 56), 1u);
}

// Replies, as a peer might send them; the size word and the descriptor's address and size are
// what the transport writes on receipt.

class TReply {
 public:
  // Later writes win, so a row can take a complete reply from a helper and spoil one field by
  // chaining another call. A change to the descriptor count must follow Arrived, which sets it to
  // 1 again.
  TReply& Word(uint32_t offset, uint32_t value) {
    pvbase::StoreHost(fBuffer.bytes + offset, value);
    return *this;
  }
  TReply& Header(uint32_t bits, uint32_t size, uint32_t id) {
    return Word(kGMBitsOffset, bits).Word(kGMSizeOffset, size).Word(kGMIdOffset, id);
  }
  // The one descriptor as it arrived: where the region was mapped and its size.
  TReply& Arrived(uint64_t address, uint32_t mapped, uint8_t type = 1) {
    Word(kGMDescriptorCountOffset, 1);
    pvbase::StoreHost(fBuffer.bytes + kGMFirstDescriptorOffset, address);
    // The type is the top byte of this word, at offset 11 of the descriptor. With type 1 the word
    // is 0x01000101, the same bytes 01 01 00 01 that the request dumps show.
    Word(kGMFirstDescriptorOffset + 8, 0x00000101 | uint32_t{type} << 24);
    return Word(kGMFirstDescriptorOffset + 12, mapped);
  }
  TReply& Bytes(uint32_t offset, const std::string& bytes) {
    std::memcpy(fBuffer.bytes + offset, bytes.data(), bytes.size());
    return *this;
  }
  const uint8_t* Data() const { return fBuffer.bytes; }

 private:
  TBuffer fBuffer;
};

constexpr uint64_t kMapped = 0x00007F00AAAA0000;
constexpr uint32_t kRegionReplyId = kGMGetRegistrationInfoForFontRequestId + kGMReplyIdOffset;

TReply RegionReply(uint32_t count, uint32_t mapped = 8192, uint64_t address = kMapped) {
  // The count at 52 is the length of the answer, kept apart from the mapped size in the
  // descriptor. With the defaults, 5000 bytes of answer sit in 8192 mapped bytes, and the message
  // ends at 56.
  return TReply().Header(0x80000012, 56, kRegionReplyId).Arrived(address, mapped).Word(52, count);
}
TReply ErrorReply(uint32_t id, uint32_t size, int32_t code) {
  // Bit 31 of the first word is clear because no descriptor follows, and the code sits at 32. The
  // 8 bytes between header and code keep the EE fill, so the accepted rows also show that the
  // checks do not need zeros there.
  return TReply().Header(0x12, size, id).Word(32, static_cast<uint32_t>(code));
}

// Each row builds its reply through a function, so the table holds recipes and the test loop makes
// a fresh message for each one. The region is compared only for status 0.
struct TRegionReplyCase {
  const char* label;
  std::function<TReply()> reply;
  int32_t status;
  TGMRegion region;  // when the status is 0
};

// Id 71 is recognised before the size is looked at, as its row also sets the size to 3. An error
// reply must be exactly 36 bytes with a nonzero code, since a code of 0 would report success
// without a region. A count may be anything from 0 up to the mapped size: 8192 of 8192 passes and
// 8193 does not. An address of 0 goes only with size 0, and the reverse.
const TRegionReplyCase kRegionReplyCases[] = {
    {"a region and its count", [] { return RegionReply(5000); }, 0, {kMapped, 5000}},
    {"a count of whole pages", [] { return RegionReply(8192); }, 0, {kMapped, 8192}},
    {"no region, count 0", [] { return RegionReply(0, 0, 0); }, 0, {0, 0}},
    {"id 71, whatever else",
     [] { return RegionReply(5000).Word(kGMIdOffset, 71).Word(4, 3); },
     kServerDied,
     {}},
    {"another reply's id",
     [] { return RegionReply(5000).Word(kGMIdOffset, kRegionReplyId - 1); },
     kReplyMismatch,
     {}},
    {"the request's id",
     [] { return RegionReply(5000).Word(kGMIdOffset, kRegionReplyId - 100); },
     kReplyMismatch,
     {}},
    {"error reply, code 5", [] { return ErrorReply(kRegionReplyId, 36, 5); }, 5, {}},
    {"error reply, code -2", [] { return ErrorReply(kRegionReplyId, 36, -2); }, -2, {}},
    {"error reply, code 0", [] { return ErrorReply(kRegionReplyId, 36, 0); }, kReplyTypeError, {}},
    {"error reply of 40 bytes",
     [] { return ErrorReply(kRegionReplyId, 40, 5); },
     kReplyTypeError,
     {}},
    {"error reply of 56 bytes",
     [] { return ErrorReply(kRegionReplyId, 56, 5); },
     kReplyTypeError,
     {}},
    {"descriptor count 2", [] { return RegionReply(5000).Word(24, 2); }, kReplyTypeError, {}},
    {"descriptor count 0", [] { return RegionReply(5000).Word(24, 0); }, kReplyTypeError, {}},
    {"size 60", [] { return RegionReply(5000).Word(4, 60); }, kReplyTypeError, {}},
    {"size 52", [] { return RegionReply(5000).Word(4, 52); }, kReplyTypeError, {}},
    {"type byte 2",
     [] { return RegionReply(5000).Arrived(kMapped, 8192, 2); },
     kReplyTypeError,
     {}},
    {"type byte 0",
     [] { return RegionReply(5000).Arrived(kMapped, 8192, 0); },
     kReplyTypeError,
     {}},
    {"count 0 with a region", [] { return RegionReply(0); }, 0, {kMapped, 0}},
    {"a count short of the region's last page",
     [] { return RegionReply(4096); },
     0,
     {kMapped, 4096}},
    {"one byte of a large region", [] { return RegionReply(1, 20u << 20); }, 0, {kMapped, 1}},
    {"a count past the region", [] { return RegionReply(8193); }, kReplyTypeError, {}},
    {"a count and no region", [] { return RegionReply(10, 0, 0); }, kReplyTypeError, {}},
    {"an address without a size", [] { return RegionReply(0, 0); }, kReplyTypeError, {}},
    {"a size word below the header",
     [] { return RegionReply(5000).Word(4, 20); },
     kReplyTypeError,
     {}},
};

TEST(RegionReplyCheck, Table) {
  for (const TRegionReplyCase& c : kRegionReplyCases) {
    const TReply reply = c.reply();
    // Marker values no reply in the table carries; after a refusal both must still be here, which
    // shows that the check fills its output only on success.
    TGMRegion region{0xDEAD, 7};
    EXPECT_EQ(GMCheckRegionReply(reply.Data(), kRegionReplyId, &region), c.status) << c.label;
    const TGMRegion expected = c.status == 0 ? c.region : TGMRegion{0xDEAD, 7};
    EXPECT_EQ(region.address, expected.address) << c.label;
    EXPECT_EQ(region.size, expected.size) << c.label;
  }
}

constexpr uint32_t kRegistrationReplyId = 14102;

// A registration reply whose string field holds text (n = its bytes, zero included unless
// told), then the region's count.
TReply RegistrationReply(const std::string& field, uint32_t n, uint32_t count = 5000,
                         uint32_t mapped = 8192) {
  // The fixed part is 60 bytes up to the text plus 4 for the count behind it. For kURL, n = 14
  // rounds to 16, so the size is 80 and the count lies at 76.
  const uint32_t size = 64 + GMStringFieldRound(n);
  return TReply()
      .Header(0x80000012, size, kRegistrationReplyId)
      .Arrived(kMapped, mapped)
      .Word(52, 0xFFFF)  // the string offset is not examined
      .Word(56, n)
      .Bytes(60, field)
      .Word(60 + GMStringFieldRound(n), count);
}

// Shared by the registration and bookmark tables. Bookmark replies carry no region, so their rows
// leave that member empty and their test does not compare it.
struct TStringReplyCase {
  const char* label;
  std::function<TReply()> reply;
  int32_t status;
  std::string url;  // when the status is 0
  TGMRegion region;
};

// The explicit length keeps the closing zero in the string: 13 characters and the zero make n =
// 14. Both strings must stay above the tables, whose rows read kLongURL while the table is being
// initialised.
const std::string kURL("file:///f.ttf", 14);
const std::string kLongURL = std::string(2047, 'u') + '\0';

// The string ends at its first zero, so "ab", a zero and more text gives "ab", but a zero must
// occur within n. The size has to match n exactly: n = 10 rounds to 12 and needs 76, so 72 is
// refused, and changing n from 4 to 12 in a 68-byte reply is refused because it would need 76. The
// largest valid size is 64 + 2048 = 2112.
const TStringReplyCase kRegistrationReplyCases[] = {
    {"a URL and a region",
     [] { return RegistrationReply(kURL, 14); },
     0,
     "file:///f.ttf",
     {kMapped, 5000}},
    {"2047 bytes of URL",
     [] { return RegistrationReply(kLongURL, 2048); },
     0,
     kLongURL.substr(0, 2047),
     {kMapped, 5000}},
    {"no region",
     [] { return RegistrationReply(kURL, 14, 0, 0).Arrived(0, 0); },
     0,
     "file:///f.ttf",
     {0, 0}},
    {"a zero inside the count",
     [] { return RegistrationReply(std::string("ab\0defg\0", 8), 8); },
     0,
     "ab",
     {kMapped, 5000}},
    {"id 71",
     [] { return RegistrationReply(kURL, 14).Word(kGMIdOffset, 71); },
     kServerDied,
     "",
     {}},
    {"id 14101",
     [] { return RegistrationReply(kURL, 14).Word(kGMIdOffset, 14101); },
     kReplyMismatch,
     "",
     {}},
    {"error reply, code 7", [] { return ErrorReply(kRegistrationReplyId, 36, 7); }, 7, "", {}},
    {"error reply, code 0",
     [] { return ErrorReply(kRegistrationReplyId, 36, 0); },
     kReplyTypeError,
     "",
     {}},
    {"error reply of 44 bytes",
     [] { return ErrorReply(kRegistrationReplyId, 44, 7); },
     kReplyTypeError,
     "",
     {}},
    {"descriptor count 0",
     [] { return RegistrationReply(kURL, 14).Word(24, 0); },
     kReplyTypeError,
     "",
     {}},
    {"descriptor count 2",
     [] { return RegistrationReply(kURL, 14).Word(24, 2); },
     kReplyTypeError,
     "",
     {}},
    {"size 60", [] { return RegistrationReply(kURL, 14).Word(4, 60); }, kReplyTypeError, "", {}},
    {"size 2116",
     [] { return RegistrationReply(kURL, 14).Word(4, 2116); },
     kReplyTypeError,
     "",
     {}},
    {"type byte 0",
     [] { return RegistrationReply(kURL, 14).Arrived(kMapped, 8192, 0); },
     kReplyTypeError,
     "",
     {}},
    {"n = 2049",
     [] { return RegistrationReply(kLongURL, 2048).Word(56, 2049); },
     kReplyTypeError,
     "",
     {}},
    {"n = 10 and size 72",
     [] { return RegistrationReply("abcdefghi", 10).Word(4, 72); },
     kReplyTypeError,
     "",
     {}},
    {"n past the size",
     [] { return RegistrationReply("abc", 4).Word(56, 12); },
     kReplyTypeError,
     "",
     {}},
    {"n = 0", [] { return RegistrationReply("", 0); }, kReplyTypeError, "", {}},
    {"no zero within n", [] { return RegistrationReply("abcdefgh", 8); }, kReplyTypeError, "", {}},
    {"a count past the region",
     [] { return RegistrationReply(kURL, 14, 9000); },
     kReplyTypeError,
     "",
     {}},
    {"a count short of the region",
     [] { return RegistrationReply(kURL, 14, 10); },
     0,
     "file:///f.ttf",
     {kMapped, 10}},
    {"count 0 with a region",
     [] { return RegistrationReply(kURL, 14, 0); },
     0,
     "file:///f.ttf",
     {kMapped, 0}},
};

TEST(RegistrationReplyCheck, Table) {
  for (const TStringReplyCase& c : kRegistrationReplyCases) {
    const TReply reply = c.reply();
    TGMRegion region{0xDEAD, 7};
    char url[2048];
    // The row with a count past the region has a valid URL and still expects this text afterwards,
    // so the URL may be copied out only once the region has been accepted too.
    std::strcpy(url, "untouched");
    EXPECT_EQ(GMCheckRegistrationReply(reply.Data(), url, &region), c.status) << c.label;
    const TGMRegion expected = c.status == 0 ? c.region : TGMRegion{0xDEAD, 7};
    EXPECT_EQ(region.address, expected.address) << c.label;
    EXPECT_EQ(region.size, expected.size) << c.label;
    EXPECT_EQ(std::string(url), c.status == 0 ? c.url : "untouched") << c.label;
  }
}

constexpr uint32_t kBookmarkReplyId = 14106;

TReply BookmarkReply(const std::string& field, uint32_t n, int32_t code = 0) {
  // No descriptor here, so the return code takes the place at 32 and the text begins at 44. For n
  // = 14 the size is 44 + 16 = 60, and the largest is 44 + 2048 = 2092.
  return TReply()
      .Header(0x12, 44 + GMStringFieldRound(n), kBookmarkReplyId)
      .Word(32, static_cast<uint32_t>(code))
      .Word(36, 0xFFFF)
      .Word(40, n)
      .Bytes(44, field);
}

// The return code is judged before the string: -9 comes back even though n is 3000 in a message of
// 52 bytes. With code 0 the string must hold up fully, so the 36-byte form with code 0 is refused.
// Bit 31 must be clear, the opposite of the region and registration replies.
const TStringReplyCase kBookmarkReplyCases[] = {
    {"a URL", [] { return BookmarkReply(kURL, 14); }, 0, "file:///f.ttf", {}},
    {"2047 bytes of URL, size 2092",
     [] { return BookmarkReply(kLongURL, 2048); },
     0,
     kLongURL.substr(0, 2047),
     {}},
    {"the empty URL", [] { return BookmarkReply(std::string(1, '\0'), 1); }, 0, "", {}},
    {"id 71", [] { return BookmarkReply(kURL, 14).Word(kGMIdOffset, 71); }, kServerDied, "", {}},
    {"id 14105",
     [] { return BookmarkReply(kURL, 14).Word(kGMIdOffset, 14105); },
     kReplyMismatch,
     "",
     {}},
    {"bit 31 set, all else valid",
     [] { return BookmarkReply(kURL, 14).Word(0, 0x80000012); },
     kReplyTypeError,
     "",
     {}},
    {"a return code with a valid string", [] { return BookmarkReply(kURL, 14, 5); }, 5, "", {}},
    {"a return code with a broken string",
     [] { return BookmarkReply("", 3000, -9).Word(4, 52); },
     -9,
     "",
     {}},
    {"error reply, code 9", [] { return ErrorReply(kBookmarkReplyId, 36, 9); }, 9, "", {}},
    {"error reply, code 0",
     [] { return ErrorReply(kBookmarkReplyId, 36, 0); },
     kReplyTypeError,
     "",
     {}},
    {"size 40", [] { return ErrorReply(kBookmarkReplyId, 40, 9); }, kReplyTypeError, "", {}},
    {"size 2096", [] { return BookmarkReply(kURL, 14).Word(4, 2096); }, kReplyTypeError, "", {}},
    {"n = 2049",
     [] { return BookmarkReply(kLongURL, 2048).Word(40, 2049); },
     kReplyTypeError,
     "",
     {}},
    {"n past the size",
     [] { return BookmarkReply("abc", 4).Word(40, 9); },
     kReplyTypeError,
     "",
     {}},
    {"size not 44 + r(n)",
     [] { return BookmarkReply(kURL, 14).Word(4, 64); },
     kReplyTypeError,
     "",
     {}},
    {"n = 0", [] { return BookmarkReply("", 0); }, kReplyTypeError, "", {}},
    {"no zero within n", [] { return BookmarkReply("abcd", 4); }, kReplyTypeError, "", {}},
};

TEST(BookmarkReplyCheck, Table) {
  for (const TStringReplyCase& c : kBookmarkReplyCases) {
    const TReply reply = c.reply();
    char url[2048];
    std::strcpy(url, "untouched");
    EXPECT_EQ(GMCheckBookmarkReply(reply.Data(), url), c.status) << c.label;
    EXPECT_EQ(std::string(url), c.status == 0 ? c.url : "untouched") << c.label;
  }
}

// The worker's side: what the builders write parses back; what a client could forge does not.

TEST(RequestParse, EveryBuiltRequestParsesBack) {
  TBuffer message;
  TGMRequest request;
  // One message and one request object serve the whole test, so each parse has to replace what the
  // previous one left in the fields checked next.
  GMBuildTwoRegionRequest(message.bytes, kPort, kRegionA, kRegionB);
  ASSERT_EQ(GMParseRequest(message.bytes, kPage, &request), 0);
  EXPECT_EQ(request.id, 14000u);
  EXPECT_EQ(request.regionCount, 2u);
  EXPECT_EQ(request.regions[1].address, kRegionB.address);
  // The regions come from the descriptors and the counts from the words at the end of the message.
  // The builder writes the same size to both places, and the parser reports them separately.
  EXPECT_EQ(request.regionCounts[1], kRegionB.size);

  GMBuildStringAndOptionRequest(message.bytes, 14002, kPort, "file:///a", kRegionA, 9);
  ASSERT_EQ(GMParseRequest(message.bytes, kPage, &request), 0);
  EXPECT_STREQ(request.string, "file:///a");
  EXPECT_EQ(request.option, 9u);
  EXPECT_EQ(request.regionCounts[0], kRegionA.size);

  // An empty region, address 0 and size 0, is a valid argument and must parse like any other.
  GMBuildScalarRequest(message.bytes, kPort, 0xF, 1, TGMRegion{});
  ASSERT_EQ(GMParseRequest(message.bytes, kPage, &request), 0);
  EXPECT_EQ(request.mask, 0xFu);
  EXPECT_EQ(request.flag, 1u);

  // Both ids use the plain string layout. The 3000 characters are cut by the builder, so the
  // parser sees n = 2048 and a string of 2047 characters.
  for (const uint32_t id : {14001u, 14004u}) {
    GMBuildStringRequest(message.bytes, id, kPort, std::string(3000, 'p').c_str(), kRegionB);
    ASSERT_EQ(GMParseRequest(message.bytes, kPage, &request), 0);
    EXPECT_EQ(request.id, id);
    EXPECT_EQ(std::strlen(request.string), 2047u);
  }
  for (const uint32_t id : {14005u, 14006u}) {
    GMBuildOneRegionRequest(message.bytes, id, kPort, kRegionA);
    ASSERT_EQ(GMParseRequest(message.bytes, kPage, &request), 0);
    EXPECT_EQ(request.regions[0].size, kRegionA.size);
  }
}

TEST(RequestParse, RefusesWhatDoesNotFitItsLayout) {
  // The offsets fit only the 72-byte message built below: id at 20, descriptor count at 24, mapped
  // size at 40, n at 56, closing zero at 65 and region count at 68. Overwriting byte 65 leaves
  // zeros in the padding at 66 and 67, which do not count because they lie outside n. Unlike a
  // region reply, a request may not state a count a whole page short: 0x1000 for a mapped 0x2000
  // is refused.
  const struct {
    const char* label;
    std::function<void(uint8_t*)> forge;
  } cases[] = {
      {"unknown id", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 20, 14007); }},
      {"a reply's id", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 20, 14101); }},
      {"simple", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m, 0x1513); }},
      {"descriptor count 2", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 24, 2); }},
      {"type byte 0", [](uint8_t* m) { m[28 + 11] = 0; }},
      {"size 4 short", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 4, 68); }},
      {"size beyond any request", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 4, 5000); }},
      {"size below a header", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 4, 8); }},
      {"n = 0", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 56, 0); }},
      {"n = 2049", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 56, 2049); }},
      {"no zero within n", [](uint8_t* m) { m[65] = 'x'; }},
      {"a count past its region", [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 68, 0x2001); }},
      {"a count short of its region",
       [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 68, 0x1000); }},
      {"a mapped size the count misses",
       [](uint8_t* m) { pvbase::StoreHost<uint32_t>(m + 40, 0x3000); }},
  };
  for (const auto& c : cases) {
    TBuffer message;
    GMBuildStringRequest(message.bytes, 14004, kPort, "abcde", kRegionA);  // 72 bytes, n = 6
    c.forge(message.bytes);
    TGMRequest request;
    // A marker the parser must not overwrite. A wrong id gives kReplyTypeError here as well, where
    // the reply checks have kReplyMismatch for it.
    request.id = 1;
    EXPECT_EQ(GMParseRequest(message.bytes, kPage, &request), kReplyTypeError) << c.label;
    EXPECT_EQ(request.id, 1u) << c.label;
  }
}

TEST(ReplyBuild, EveryBuiltReplyPassesItsCheck) {
  TBuffer message;
  TGMRegion region;
  char url[2048];
  const TGMRegion sent{kMapped, 8192};

  // Ids passed to the reply builders are reply ids, 100 above the request they answer: 14103
  // belongs to request 14003.
  EXPECT_EQ(GMBuildRegionReply(message.bytes, 14103, sent), 56u);
  EXPECT_EQ(GMCheckRegionReply(message.bytes, 14103, &region), 0);
  EXPECT_EQ(region.address, kMapped);

  EXPECT_EQ(GMBuildErrorReply(message.bytes, 14103, -7), 36u);
  EXPECT_EQ(GMCheckRegionReply(message.bytes, 14103, &region), -7);

  EXPECT_EQ(GMBuildRegistrationReply(message.bytes, "file:///x", sent), 76u);
  EXPECT_EQ(GMCheckRegistrationReply(message.bytes, url, &region), 0);
  EXPECT_STREQ(url, "file:///x");

  EXPECT_EQ(GMBuildBookmarkReply(message.bytes, 0, "file:///y"), 56u);
  EXPECT_EQ(GMCheckBookmarkReply(message.bytes, url), 0);
  EXPECT_STREQ(url, "file:///y");
  // A failing bookmark reply keeps the full layout with an empty string, 44 + 4 = 48 bytes, and
  // the check returns its code without touching url.
  EXPECT_EQ(GMBuildBookmarkReply(message.bytes, 3, ""), 48u);
  EXPECT_EQ(GMCheckBookmarkReply(message.bytes, url), 3);
}

}  // namespace
