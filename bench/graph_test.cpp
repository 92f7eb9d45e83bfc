// The benchmark's three encodings must carry the same data, or their figures compare nothing:
// every walk, before and after each format's own round trip, reports the same values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bench/bench_data.h"
#include "stream/resurrect_context.h"

namespace gmbench {
namespace {

// Writes every visited value as a tagged record, so two walks are equal exactly when they saw
// the same values in the same order.
class TRecordVisitor final : public TGraphVisitor {
 public:
  void String(const char* utf8, size_t length) override { Record('s', utf8, length); }
  void Integer(int64_t value) override { Record('i', &value, sizeof value); }
  // By value, as the value library compares numbers: msgpack packs a double that holds an
  // integer as that integer.
  void Real(double value) override {
    if (value > -9.2e18 && value < 9.2e18 &&
        static_cast<double>(static_cast<int64_t>(value)) == value) {
      Integer(static_cast<int64_t>(value));
    } else {
      Record('d', &value, sizeof value);
    }
  }
  void Boolean(bool value) override { Record(value ? 'T' : 'F', nullptr, 0); }
  void Bytes(const uint8_t* bytes, size_t length) override { Record('b', bytes, length); }
  void Array(size_t count) override { Record('a', &count, sizeof count); }
  void Dictionary(size_t count) override { Record('m', &count, sizeof count); }

  std::string record;
  size_t values = 0;

 private:
  void Record(char tag, const void* bytes, size_t length) {
    ++values;
    record += tag;
    record.append(reinterpret_cast<const char*>(&length), sizeof length);
    if (length) record.append(static_cast<const char*>(bytes), length);
  }
};

class BenchGraph : public testing::TestWithParam<TGraphKind> {};

TEST_P(BenchGraph, HasTheAdvertisedShape) {
  const TGraphData& data = GraphData(GetParam());
  const bool withCoverage = GetParam() == TGraphKind::kFaces;
  ASSERT_EQ(data.faces.size(), kFaceCount);
  EXPECT_EQ(data.valueCount,
            kFaceCount * (withCoverage ? kValuesPerFace : kValuesPerFaceWithoutCoverage) + 1);
  TRecordVisitor visitor;
  ASSERT_TRUE(WalkValueGraph(data.graph.get(), visitor));
  EXPECT_EQ(visitor.values, data.valueCount);
  EXPECT_EQ(data.faces[0].coverageBlob.empty(), !withCoverage);
  // One name in four is not ASCII.
  EXPECT_NE(data.faces[0].names[3].find("\xe6\xa8\x99"), std::string::npos);  // 標
}

TEST_P(BenchGraph, PeersCarryTheSameValuesAsTheGraph) {
  const TGraphData& data = GraphData(GetParam());
  TRecordVisitor graph, msgpackTree, gvariantTree;
  ASSERT_TRUE(WalkValueGraph(data.graph.get(), graph));
  ASSERT_TRUE(WalkMsgpack(data.msgpackTree, msgpackTree));
  ASSERT_TRUE(WalkGVariant(data.gvariantTree, gvariantTree));
  EXPECT_EQ(msgpackTree.values, graph.values);
  EXPECT_EQ(gvariantTree.values, graph.values);
  EXPECT_TRUE(msgpackTree.record == graph.record);
  EXPECT_TRUE(gvariantTree.record == graph.record);
}

TEST_P(BenchGraph, EveryDecoderGivesTheSameValuesBack) {
  const TGraphData& data = GraphData(GetParam());
  TRecordVisitor original;
  ASSERT_TRUE(WalkValueGraph(data.graph.get(), original));

  TPVResurrectContext context(reinterpret_cast<uint64_t>(data.stream.data()), data.stream.size());
  PVRef<const void> resurrected = PVAdopt(context.Resurrect());
  ASSERT_TRUE(resurrected);
  EXPECT_FALSE(context.HasFailed());
  EXPECT_EQ(context.GetCursor(), data.stream.data() + data.stream.size());
  EXPECT_TRUE(PVEqual(resurrected.get(), data.graph.get()));
  TRecordVisitor fromStream;
  ASSERT_TRUE(WalkValueGraph(resurrected.get(), fromStream));
  EXPECT_TRUE(fromStream.record == original.record);

  msgpack::object_handle handle =
      msgpack::unpack(data.msgpackBytes.data(), data.msgpackBytes.size());
  TRecordVisitor fromMsgpack;
  ASSERT_TRUE(WalkMsgpack(handle.get(), fromMsgpack));
  EXPECT_TRUE(fromMsgpack.record == original.record);

  GVariant* variant = g_variant_ref_sink(g_variant_new_from_data(
      GraphGVariantType(), data.gvariantBytes.data(), data.gvariantSize, FALSE, nullptr, nullptr));
  TRecordVisitor fromGVariant;
  EXPECT_TRUE(WalkGVariant(variant, fromGVariant));
  g_variant_unref(variant);
  EXPECT_TRUE(fromGVariant.record == original.record);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BenchGraph,
                         testing::Values(TGraphKind::kFaces,
                                         TGraphKind::kFacesWithoutCharacterSets));

}  // namespace
}  // namespace gmbench
