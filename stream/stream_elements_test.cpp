#include "stream/stream_elements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

std::string HexOf(const std::string& bytes) {
  return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<PVIndex>(bytes.size()));
}

struct WriterCase {
  const char* what;
  std::function<void(TStreamElementWriter&, std::string&)> write;
  const char* hex;
};

// Golden bytes of each piece, after a byte the string held already (which stays in front).
TEST(StreamElementWriter, WritesEachPieceAsTheFormatHasIt) {
  const WriterCase cases[] = {
      {"array of 3", [](auto& w, auto&) { w.AppendArrayHeader(3); }, "00 00 00 11  00 00 00 03"},
      {"empty dictionary", [](auto& w, auto&) { w.AppendDictionaryHeader(0); },
       "00 00 00 10  00 00 00 00"},
      // A claim a reader refuses is written as given: the low 32 bits.
      {"array claiming 10485761",
       [](auto& w, auto&) { w.AppendArrayHeader(kPVMaxContainerCount + 1); },
       "00 00 00 11  00 A0 00 01"},
      {"array claiming -1", [](auto& w, auto&) { w.AppendArrayHeader(-1); },
       "00 00 00 11  FF FF FF FF"},
      {"string abc", [](auto& w, auto&) { w.AppendString("abc"); },
       "00 00 00 07  00 00 00 03  61 62 63"},
      {"empty string", [](auto& w, auto&) { w.AppendString(""); }, "00 00 00 07  00 00 00 00"},
      {"URL file:///a", [](auto& w, auto&) { w.AppendURL("file:///a"); },
       "00 00 01 01  00 00 00 09  66 69 6C 65 3A 2F 2F 2F 61"},
      {"URL appended in place",
       [](auto& w, auto& bytes) {
         const size_t opened = w.OpenURL();
         bytes += "file:///";
         bytes += 'b';
         w.CloseURL(opened);
       },
       "00 00 01 01  00 00 00 09  66 69 6C 65 3A 2F 2F 2F 62"},
      {"URL opened and dropped",
       [](auto& w, auto& bytes) {
         const size_t opened = w.OpenURL();
         bytes += "file:///c";
         w.DropURL(opened);
       },
       ""},
  };
  for (const WriterCase& c : cases) {
    std::string bytes = "\xEE";
    TStreamElementWriter writer(bytes);
    c.write(writer, bytes);
    EXPECT_EQ(HexOf(bytes), ToHex(FromHex(std::string("EE ") + c.hex))) << c.what;
  }
}

// A length of more than one byte is big-endian, in front of its bytes.
TEST(StreamElementWriter, ALongURLKeepsItsLengthBigEndian) {
  const std::string url = "file:///" + std::string(292, 'a');  // 300 bytes
  std::string bytes;
  TStreamElementWriter(bytes).AppendURL(url);
  ASSERT_EQ(bytes.size(), 308u);
  EXPECT_EQ(HexOf(bytes.substr(0, 8)), "00 00 01 01 00 00 01 2C");
  EXPECT_EQ(bytes.substr(8), url);
}

// Pieces put together are the stream a flatten writes for the values they stand for: arrays of
// URLs and strings (0, 1 and 31 elements, one past the inline slots of a reader) and a
// dictionary of URL keys, written by the element writer and by a flatten context's headers.
TEST(StreamElementWriter, PiecesMakeTheStreamAFlattenWrites) {
  for (const int count : {0, 1, 31}) {
    std::vector<const void*> elements;
    std::string pieces;
    TStreamElementWriter writer(pieces);
    writer.AppendArrayHeader(count);
    TPVFlattenContext context(PVDataCreateMutable(0), true);
    context.FlattenArrayHeader(count);
    for (int i = 0; i < count; ++i) {
      const std::string text =
          i % 2 ? "caf\xC3\xA9 " + std::to_string(i) : "file:///fonts/f%20" + std::to_string(i);
      if (i % 2) {
        elements.push_back(NewStr(text.c_str()));
        writer.AppendString(text);
      } else {
        elements.push_back(NewURL(text.c_str()));
        writer.AppendURL(text);
      }
      context.Flatten(elements.back());
    }
    PVRef<const PVArray> array =
        PVAdopt(PVArrayCreate(elements.data(), count, &kPVTypeArrayCallBacks));
    ReleaseAll(elements);
    const TBytes flattened = FlattenToBytes(array.get());
    EXPECT_EQ(HexOf(pieces), ToHex(flattened)) << count << " elements";
    EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), ToHex(flattened))
        << count << " elements";
  }
  PVRef<const PVDictionary> dictionary =
      PVAdopt(Dictionary({NewURL("file:///a.ttf"), NewStr("x")}));
  std::string pieces;
  TStreamElementWriter writer(pieces);
  writer.AppendDictionaryHeader(1);
  writer.AppendURL("file:///a.ttf");
  writer.AppendString("x");
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.FlattenDictionaryHeader(1);
  EXPECT_EQ(HexOf(pieces), FlattenToHex(dictionary.get()));
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), "00 00 00 10 00 00 00 01");
}

enum class TRead { kTag, kArray, kDictionary, kString, kURL };

struct ReaderCase {
  const char* what;
  const char* hex;
  TRead read;
  const char* error;  // null: the read succeeds
  std::string value;  // the tag or count in decimal, or the bytes read
  size_t offset;      // where the reader is afterwards
};

bool Read(TStreamElementReader& reader, TRead read, std::string* value) {
  uint32_t tag = 0;
  PVIndex count = 0;
  std::string_view bytes;
  bool ok = false;
  switch (read) {
    case TRead::kTag:
      ok = reader.ReadTag(&tag);
      *value = std::to_string(tag);
      break;
    case TRead::kArray:
      ok = reader.ReadArrayHeader(&count);
      *value = std::to_string(count);
      break;
    case TRead::kDictionary:
      ok = reader.ReadDictionaryHeader(&count);
      *value = std::to_string(count);
      break;
    case TRead::kString:
      ok = reader.ReadString(&bytes);
      *value = bytes;
      break;
    case TRead::kURL:
      ok = reader.ReadURL(&bytes);
      *value = bytes;
      break;
  }
  return ok;
}

// Each read of a table of element bytes: what it gives, or why it fails, and where the reader
// stands after it. The bytes sit in a vector of exactly their size, so that a sanitizer sees
// any read past them.
TEST(StreamElementReader, ReadsWhatIsThereAndRefusesTheRestWithAReason) {
  const char* const kEndsInBytes = "the stream ends within a string's or URL's bytes";
  const char* const kEndsInHeader = "the stream ends within an element's tag and count or length";
  const char* const kBadLength = "a string's or URL's length is negative or past the limit";
  const char* const kBadCount = "a container's count is negative or past the limit";
  const ReaderCase cases[] = {
      {"URL", "00 00 01 01  00 00 00 03  61 62 63", TRead::kURL, nullptr, "abc", 11},
      {"empty URL", "00 00 01 01  00 00 00 00", TRead::kURL, nullptr, "", 8},
      {"URL one byte short", "00 00 01 01  00 00 00 04  61 62 63", TRead::kURL, kEndsInBytes, "",
       0},
      {"URL of length -1", "00 00 01 01  FF FF FF FF  61", TRead::kURL, kBadLength, "", 0},
      {"URL past the longest", "00 00 01 01  00 10 00 01", TRead::kURL, kBadLength, "", 0},
      {"a string asked for as a URL", "00 00 00 07  00 00 00 01  61", TRead::kURL,
       "the element is no URL", "", 0},
      {"header cut short", "00 00 01 01  00 00 00", TRead::kURL, kEndsInHeader, "", 0},
      {"string", "00 00 00 07  00 00 00 02  68 69  00", TRead::kString, nullptr, "hi", 10},
      {"a URL asked for as a string", "00 00 01 01  00 00 00 00", TRead::kString,
       "the element is no string", "", 0},
      // A header is read alone: the elements it claims are the caller's to read.
      {"array of the most elements", "00 00 00 11  00 A0 00 00", TRead::kArray, nullptr, "10485760",
       8},
      {"array of one too many", "00 00 00 11  00 A0 00 01", TRead::kArray, kBadCount, "", 0},
      {"array of -1", "00 00 00 11  FF FF FF FF", TRead::kArray, kBadCount, "", 0},
      {"a dictionary asked for as an array", "00 00 00 10  00 00 00 00", TRead::kArray,
       "the element is no array", "", 0},
      {"dictionary", "00 00 00 10  00 00 00 02", TRead::kDictionary, nullptr, "2", 8},
      {"an array asked for as a dictionary", "00 00 00 11  00 00 00 00", TRead::kDictionary,
       "the element is no dictionary", "", 0},
      {"any tag", "00 01 02 03  00", TRead::kTag, nullptr, "66051", 4},
      {"tag cut short", "00 00 01", TRead::kTag, "the stream ends within a tag", "", 0},
      {"nothing", "", TRead::kTag, "the stream ends within a tag", "", 0},
  };
  for (const ReaderCase& c : cases) {
    const TBytes bytes = FromHex(c.hex);
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    TStreamElementReader reader(exact.data(), exact.size());
    std::string value;
    const bool ok = Read(reader, c.read, &value);
    EXPECT_EQ(ok, c.error == nullptr) << c.what;
    if (c.error) {
      EXPECT_STREQ(reader.GetError(), c.error) << c.what;
    } else {
      EXPECT_EQ(reader.GetError(), nullptr) << c.what;
      EXPECT_EQ(value, c.value) << c.what;
    }
    EXPECT_EQ(reader.GetOffset(), c.offset) << c.what;
  }
}

// The first failure stays: a read that would succeed on its own fails after it, with the first
// reason, and the reader does not move.
TEST(StreamElementReader, TheFirstFailureEndsTheReading) {
  const TBytes bytes =
      FromHex("00 00 01 01 00 00 00 01 61   00 00 00 07 00 00 00 01   00 00 00 11 00 00 00 00");
  TStreamElementReader reader(bytes.data(), bytes.size());
  std::string_view read;
  ASSERT_TRUE(reader.ReadURL(&read));
  EXPECT_EQ(read, "a");
  EXPECT_FALSE(reader.ReadURL(&read));  // a string is there
  PVIndex count = 7;
  EXPECT_FALSE(reader.ReadString(&read));
  EXPECT_FALSE(reader.ReadArrayHeader(&count));
  EXPECT_EQ(count, 7);
  EXPECT_STREQ(reader.GetError(), "the element is no URL");
  EXPECT_EQ(reader.GetOffset(), 9u);
}

// What the writer writes, the reader reads back whole, to the end.
TEST(StreamElementReader, ReadsBackWhatTheWriterWrote) {
  std::string bytes;
  TStreamElementWriter writer(bytes);
  writer.AppendDictionaryHeader(2);
  const std::string longURL = "file:///" + std::string(4089, 'x');
  writer.AppendURL(longURL);
  writer.AppendArrayHeader(0);
  writer.AppendURL("file:///b");
  writer.AppendString("caf\xC3\xA9");
  TStreamElementReader reader(bytes);
  PVIndex count = 0;
  std::string_view read;
  ASSERT_TRUE(reader.ReadDictionaryHeader(&count));
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(reader.ReadURL(&read));
  EXPECT_EQ(read, longURL);
  ASSERT_TRUE(reader.ReadArrayHeader(&count));
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(reader.ReadURL(&read));
  EXPECT_EQ(read, "file:///b");
  ASSERT_TRUE(reader.ReadString(&read));
  EXPECT_EQ(read, "caf\xC3\xA9");
  EXPECT_TRUE(reader.IsAtEnd());
  EXPECT_EQ(reader.GetOffset(), bytes.size());
}

}  // namespace
