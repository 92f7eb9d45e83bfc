#include "sandbox/extension_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/extensions_test_support.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A record whose length fields tell the truth about its two fields.
std::string Record(const std::string& pathField, const std::string& tokenField) {
  return U32(static_cast<uint32_t>(pathField.size())) +
         U32(static_cast<uint32_t>(tokenField.size())) + pathField + tokenField;
}

std::string Text(std::span<const uint8_t> field) {
  return std::string(reinterpret_cast<const char*>(field.data()), field.size());
}

struct TWalk {
  Fields fields;
  std::vector<uint64_t> sizes;
  bool cutShort = false;
  uint32_t index = 0;
  uint32_t available = 0;
  uint64_t required = 0;
};

// Every record of blob, read from a heap block of exactly its size so that a read past the end
// is caught by the address sanitizer.
TWalk Walk(const std::string& blob) {
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[blob.size() + 1]);
  uint8_t* start = bytes.get() + 1;
  std::memcpy(start, blob.data(), blob.size());
  TExtensionRecordIterator records(start, static_cast<uint32_t>(blob.size()));
  TWalk walk;
  TExtensionRecord record;
  while (records.Next(&record)) {
    EXPECT_GE(record.pathField.data(), start);
    EXPECT_LE(record.tokenField.data() + record.tokenField.size(), start + blob.size());
    walk.fields.emplace_back(Text(record.pathField), Text(record.tokenField));
    walk.sizes.push_back(record.size);
  }
  EXPECT_FALSE(records.Next(&record));  // and stays ended
  walk.cutShort = records.CutShort();
  walk.index = records.Index();
  walk.available = walk.cutShort ? records.Available() : 0;
  walk.required = walk.cutShort ? records.Required() : 0;
  return walk;
}

TEST(ExtensionRecords, EachAwkwardShapeEndsWhereItShould) {
  const std::string first = Record("/f/a.ttf" + Zeros(2), "tok" + Zeros(1));  // 22 bytes
  const std::string empty = Record("", "");                                   // 8 bytes
  ASSERT_EQ(first.size(), 22u);
  const std::pair<std::string, std::string> a{"/f/a.ttf" + Zeros(2), "tok" + Zeros(1)};
  const std::pair<std::string, std::string> none{"", ""};
  struct Case {
    const char* name;
    std::string blob;
    Fields fields;
    bool cutShort;
    uint32_t index;      // of the record that did not fit, or the count
    uint32_t available;  // from that record's start to the end
    uint64_t required;
  };
  const Case cases[] = {
      {"no count", Hex("020000"), {}, false, 0, 0, 0},
      {"a count of 0 before records", U32(0) + first, {}, false, 0, 0, 0},
      {"one record", U32(1) + first, {a}, false, 1, 0, 0},
      {"a count below the records", U32(1) + first + first, {a}, false, 1, 0, 0},
      {"a zero-length record between two", U32(3) + first + empty + first, {a, none, a}, false, 3,
       0, 0},
      {"a zero-length record at the very end", U32(2) + first + empty, {a, none}, false, 2, 0, 0},
      {"a second record that runs past the end",
       U32(2) + first + U32(8) + U32(1000000) + "/f" + Zeros(6), {a}, true, 1, 16, 1000016},
      {"a second record whose lengths are cut", U32(2) + first + Hex("0800"), {a}, true, 1, 2, 8},
      {"a count that promises more", U32(5) + first + first, {a, a}, true, 2, 0, 8},
      {"lengths that would wrap", U32(1) + U32(0xFFFFFFFF) + U32(0xFFFFFFFF) + first, {}, true, 0,
       30, 8589934598},
      {"a path that fits and a token one byte past", U32(1) + U32(2) + U32(3) + "/f" + "ab", {},
       true, 0, 12, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TWalk walk = Walk(c.blob);
    EXPECT_EQ(walk.fields, c.fields);
    for (size_t i = 0; i < walk.sizes.size(); ++i) {
      EXPECT_EQ(walk.sizes[i], 8 + c.fields[i].first.size() + c.fields[i].second.size());
    }
    EXPECT_EQ(walk.cutShort, c.cutShort);
    EXPECT_EQ(walk.index, c.index);
    EXPECT_EQ(walk.available, c.available);
    EXPECT_EQ(walk.required, c.required);
  }
  EXPECT_EQ(TExtensionRecordIterator(nullptr, 100).Count(), 0u);
}

// What the writer appends, the reader reads back field for field; one record alone is read from
// a reader's offset and leaves it just past the record.
TEST(ExtensionRecords, TheWriterAndTheReaderAgree) {
  PVRef<PVData> blob = PVAdopt(PVDataCreateMutable(0));
  PVDataAppendBytes(blob.get(), reinterpret_cast<const uint8_t*>(U32(3).data()), 4);
  const std::string pathField = "/a/b.ttf" + Zeros(8);
  QNAppendExtensionRecord(blob.get(), pathField, std::string("t1\0", 3));
  QNAppendExtensionRecord(blob.get(), "", "");
  QNAppendExtensionRecord(blob.get(), "/c" + Zeros(1), std::string("t3\0", 3));
  const std::string bytes = BlobBytes(blob.get());
  EXPECT_EQ(bytes, U32(3) + Record(pathField, std::string("t1\0", 3)) + Record("", "") +
                       Record("/c" + Zeros(1), std::string("t3\0", 3)));
  const TWalk walk = Walk(bytes);
  EXPECT_EQ(walk.fields, (Fields{{pathField, std::string("t1\0", 3)},
                                 {"", ""},
                                 {"/c" + Zeros(1), std::string("t3\0", 3)}}));
  EXPECT_FALSE(walk.cutShort);

  pvbase::TBoundedReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.Skip(4));
  TExtensionRecord record;
  uint64_t required = 0;
  ASSERT_TRUE(QNReadExtensionRecord(reader, &record, &required));
  EXPECT_EQ(reader.Offset(), 4 + 8 + pathField.size() + 3);
  pvbase::TBoundedReader cut(bytes.data(), 4 + 8 + pathField.size() + 2);
  ASSERT_TRUE(cut.Skip(4));
  EXPECT_FALSE(QNReadExtensionRecord(cut, &record, &required));
  EXPECT_EQ(cut.Offset(), 4u);
  EXPECT_EQ(required, 8 + pathField.size() + 3);
}

}  // namespace
