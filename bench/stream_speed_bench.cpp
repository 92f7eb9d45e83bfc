// The value stream beside peers that build what a caller can use, on many threads at once, with
// a string table that holds none of the graph's names, and on a worker's answer beside the raw
// round trip that carries it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_data.h"
#include "bench/raw_seqpacket_peer.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "stream/flatten_context.h"
#include "stream/region_resurrect.h"
#include "stream/resurrect_context.h"

namespace gmbench {
namespace {

// ---- msgpack decoded and converted into standard containers ----

struct TNative;
using TNativeArray = std::vector<TNative>;
using TNativeMap = std::map<std::string, TNative>;
// What a caller of a msgpack decoder works with once it has converted the object tree.
struct TNative {
  std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>, TNativeArray, TNativeMap>
      value;
};

TNative Convert(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::BOOLEAN:
      return {object.via.boolean};
    case msgpack::type::POSITIVE_INTEGER:
      return {static_cast<int64_t>(object.via.u64)};
    case msgpack::type::NEGATIVE_INTEGER:
      return {object.via.i64};
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return {object.via.f64};
    case msgpack::type::STR:
      return {std::string(object.via.str.ptr, object.via.str.size)};
    case msgpack::type::BIN: {
      const auto* bytes = reinterpret_cast<const uint8_t*>(object.via.bin.ptr);
      return {std::vector<uint8_t>(bytes, bytes + object.via.bin.size)};
    }
    case msgpack::type::ARRAY: {
      TNativeArray items;
      items.reserve(object.via.array.size);
      for (uint32_t i = 0; i < object.via.array.size; ++i)
        items.push_back(Convert(object.via.array.ptr[i]));
      return {std::move(items)};
    }
    case msgpack::type::MAP: {
      TNativeMap fields;
      for (uint32_t i = 0; i < object.via.map.size; ++i) {
        const msgpack::object_kv& pair = object.via.map.ptr[i];
        fields.emplace(std::string(pair.key.via.str.ptr, pair.key.via.str.size), Convert(pair.val));
      }
      return {std::move(fields)};
    }
    default:
      return {false};
  }
}

#define GM_GRAPH_BENCHMARK(function)                       \
  BENCHMARK_CAPTURE(function, faces, TGraphKind::kFaces); \
  BENCHMARK_CAPTURE(function, faces_without_charsets, TGraphKind::kFacesWithoutCharacterSets)

// Unpacked into the zone, then converted into maps, strings and vectors, all freed.
void BM_MsgpackDecodeConvert(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  size_t faces = 0;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    msgpack::object_handle handle =
        msgpack::unpack(data.msgpackBytes.data(), data.msgpackBytes.size());
    const TNative native = Convert(handle.get());
    faces = std::get<TNativeArray>(native.value).size();
    benchmark::DoNotOptimize(faces);
  }
  meter.Report(state);
  if (faces != data.faces.size()) state.SkipWithError("the conversion lost faces");
}
GM_GRAPH_BENCHMARK(BM_MsgpackDecodeConvert);

// The same msgpack bytes into a JSON document of the JSON library (binary as its byte strings).
void BM_NlohmannFromMsgpack(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  size_t faces = 0;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    const nlohmann::json document =
        nlohmann::json::from_msgpack(data.msgpackBytes.begin(), data.msgpackBytes.end());
    faces = document.size();
    benchmark::DoNotOptimize(faces);
  }
  meter.Report(state);
  if (faces != data.faces.size()) state.SkipWithError("the document lost faces");
}
GM_GRAPH_BENCHMARK(BM_NlohmannFromMsgpack);

// ---- many threads ----

// Each thread reads its own copy of the faces' stream; the string table is the one they share.
void BM_ResurrectThreads(benchmark::State& state) {
  const TGraphData& data = GraphData(TGraphKind::kFaces);
  const std::vector<uint8_t> stream = data.stream;
  const auto address = reinterpret_cast<uint64_t>(stream.data());
  bool failed = false;
  for (auto _ : state) {
    TPVResurrectContext context(address, stream.size());
    const void* graph = context.Resurrect();
    failed |= graph == nullptr || context.HasFailed();
    PVRelease(graph);
  }
  state.SetItemsProcessed(state.iterations());
  if (failed) state.SkipWithError("the stream did not resurrect");
}
BENCHMARK(BM_ResurrectThreads)->Threads(1)->UseRealTime();
BENCHMARK(BM_ResurrectThreads)->Threads(8)->UseRealTime();

// ---- a table that holds none of the names ----

// Streams of the faces whose families and full names no run has seen: each iteration takes the
// next, so every family and full name is a miss of the string table. The keys and styles are
// the warm ones. Made before timing, as many as the iterations ask.
void BM_ResurrectColdTable(benchmark::State& state) {
  static std::atomic<uint64_t> sRound{0};
  const size_t rounds = static_cast<size_t>(state.max_iterations);
  std::vector<std::vector<uint8_t>> streams;
  streams.reserve(rounds);
  for (size_t r = 0; r < rounds; ++r) {
    std::vector<TFaceRecord> faces = MakeFaces(kFaceCount, false);
    const std::string tag = "Cold " + std::to_string(sRound++) + " ";
    for (TFaceRecord& face : faces) {
      face.family = tag + face.family;
      for (std::string& name : face.names) name.insert(3, tag);
    }
    PVRef<const PVArray> graph = BuildValueGraph(faces);
    TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(graph.get())),
                              true);
    context.Flatten(graph.get());
    streams.emplace_back(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
  }
  const size_t values = GraphData(TGraphKind::kFacesWithoutCharacterSets).valueCount;
  size_t next = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::vector<uint8_t>& stream = streams[next++];
    TPVResurrectContext context(reinterpret_cast<uint64_t>(stream.data()), stream.size());
    const void* graph = context.Resurrect();
    failed |= graph == nullptr || context.HasFailed();
    PVRelease(graph);
  }
  state.counters["values"] = static_cast<double>(values);
  if (failed) state.SkipWithError("the stream did not resurrect");
}
// 4,250 new strings a graph: a few hundred graphs stay far below the table's bound.
BENCHMARK(BM_ResurrectColdTable)->Iterations(60);

// ---- containers of a few KiB ----

// A directory's faces by their language sets alone: 431 sets of 120 of 200 short language
// names (a block of about 3 KiB each), resurrected and released again and again, by a process
// that keeps the graph the stream was made from (as a client keeps the answers it has).
void BM_ResurrectLanguageSets(benchmark::State& state) {
  static PVRef<const PVArray> sKept;
  static const std::vector<uint8_t> sStream = [] {
    std::vector<PVRef<const PVString>> names;
    for (int i = 0; i < 200; ++i) {
      const std::string name =
          std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)} +
          (i % 3 == 0 ? "-x" : "");
      names.push_back(PVAdopt(PVStringCreateWithCString(name.c_str())));
    }
    std::vector<PVRef<const PVSet>> sets;
    std::vector<const void*> members;
    for (size_t face = 0; face < 431; ++face) {
      members.clear();
      for (size_t k = 0; k < 120; ++k)
        members.push_back(names[(face * 7 + k) % names.size()].get());
      sets.push_back(PVAdopt(
          PVSetCreate(members.data(), static_cast<PVIndex>(members.size()), &kPVTypeSetCallBacks)));
    }
    std::vector<const void*> elements;
    for (const PVRef<const PVSet>& set : sets) elements.push_back(set.get());
    PVRef<const PVArray> graph = PVAdopt(PVArrayCreate(
        elements.data(), static_cast<PVIndex>(elements.size()), &kPVTypeArrayCallBacks));
    TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(graph.get())),
                              true);
    context.Flatten(graph.get());
    sKept = std::move(graph);
    return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
  }();
  bool failed = false;
  for (auto _ : state) {
    TPVResurrectContext context(reinterpret_cast<uint64_t>(sStream.data()), sStream.size());
    const void* graph = context.Resurrect();
    failed |= graph == nullptr || context.HasFailed();
    PVRelease(graph);
  }
  state.counters["bytes"] = static_cast<double>(sStream.size());
  if (failed) state.SkipWithError("the stream did not resurrect");
}
BENCHMARK(BM_ResurrectLanguageSets);

// ---- a worker's answer beside the round trip that carries it ----

// Three faces of 25 properties as the worker reports them, each with a set of 30 languages and
// a character set of about 3,000 code points.
PVRef<const PVArray> WorkerAnswer() {
  static const char* const kLanguages[] = {
      "af", "bg", "ca", "cs", "da", "de", "el", "en", "es", "et", "eu", "fi", "fr", "ga", "gl",
      "hr", "hu", "is", "it", "lt", "lv", "mk", "nl", "no", "pl", "pt", "ro", "ru", "sk", "uk"};
  const PVCodePointRange ranges[] = {
      {0x0020, 0x007E}, {0x00A0, 0x024F}, {0x0259, 0x0259}, {0x02C6, 0x02DD}, {0x0300, 0x036F},
      {0x0370, 0x03FF}, {0x0400, 0x052F}, {0x1E00, 0x1FFF}, {0x2000, 0x206F}, {0x20A0, 0x20BF},
      {0x2100, 0x214F}, {0x2190, 0x21FF}, {0x2200, 0x22FF}, {0x25A0, 0x25FF}, {0xFB00, 0xFB06}};
  const auto string = [](const std::string& text) {
    return PVAdopt(PVStringCreateWithCString(text.c_str()));
  };
  const auto number = [](int64_t v) { return PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &v)); };
  const auto real = [](double v) { return PVAdopt(PVNumberCreate(kPVNumberFloat64Type, &v)); };
  const auto one = [](PVRef<const PVString> s) {
    const void* items[] = {s.get()};
    return PVAdopt(PVArrayCreate(items, 1, &kPVTypeArrayCallBacks));
  };
  std::vector<PVRef<const PVDictionary>> faces;
  const char* const styles[] = {"Regular", "Italic", "Bold"};
  for (int f = 0; f < 3; ++f) {
    const std::string style = styles[f];
    std::vector<PVRef<const PVString>> keys;
    std::vector<PVRef<const void>> values;
    const auto add = [&](const char* key, auto value) {
      keys.push_back(PVAdopt(PVStringCreateWithCString(key)));
      values.push_back(PVAdopt(static_cast<const void*>(value.release())));
    };
    add("family", one(string("Glyph Answer Sans")));
    add("familylang", one(string("en")));
    add("style", one(string(style)));
    add("stylelang", one(string("en")));
    add("fullname", one(string("Glyph Answer Sans " + style)));
    add("fullnamelang", one(string("en")));
    add("postscriptname", string("GlyphAnswerSans-" + style));
    add("foundry", string("gmil"));
    add("fontformat", string("CFF"));
    add("fontversion", number(65536 + f));
    add("index", number(0));
    add("slant", number(f == 1 ? 100 : 0));
    add("weight", real(f == 2 ? 200.0 : 80.0));
    add("width", real(100.0));
    add("spacing", number(0));
    add("outline", PVRef<const PVBoolean>::Retain(PVBooleanGetTrue()));
    add("scalable", PVRef<const PVBoolean>::Retain(PVBooleanGetTrue()));
    add("color", PVRef<const PVBoolean>::Retain(PVBooleanGetFalse()));
    add("variable", PVRef<const PVBoolean>::Retain(PVBooleanGetFalse()));
    add("decorative", PVRef<const PVBoolean>::Retain(PVBooleanGetFalse()));
    add("capability", string("otlayout:latn otlayout:cyrl otlayout:grek"));
    add("glyphcount", number(3120 + f));
    add("unitsperem", number(1000));
    std::vector<const void*> languages;
    for (const char* language : kLanguages)
      languages.push_back(PVStringCreateWithCString(language));
    add("lang", PVAdopt(PVSetCreate(languages.data(), static_cast<PVIndex>(languages.size()),
                                    &kPVTypeSetCallBacks)));
    for (const void* language : languages) PVRelease(language);
    add("charset",
        PVAdopt(PVCharacterSetCreateWithRanges(ranges, static_cast<PVIndex>(std::size(ranges)))));
    std::vector<const void*> k, v;
    for (auto& key : keys) k.push_back(key.get());
    for (auto& value : values) v.push_back(value.get());
    faces.push_back(PVAdopt(PVDictionaryCreate(k.data(), v.data(), static_cast<PVIndex>(k.size()),
                                               &kPVTypeDictionaryKeyCallBacks,
                                               &kPVTypeDictionaryValueCallBacks)));
  }
  std::vector<const void*> items;
  for (auto& face : faces) items.push_back(face.get());
  return PVAdopt(
      PVArrayCreate(items.data(), static_cast<PVIndex>(items.size()), &kPVTypeArrayCallBacks));
}

const std::vector<uint8_t>& WorkerAnswerStream() {
  static const std::vector<uint8_t> sStream = [] {
    PVRef<const PVArray> answer = WorkerAnswer();
    TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer.get())),
                              true);
    context.Flatten(answer.get());
    return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
  }();
  return sStream;
}

// What the codec adds to a query's answer: the worker flattens it, the client resurrects it.
void BM_WorkerAnswerFlattenResurrect(benchmark::State& state) {
  PVRef<const PVArray> answer = WorkerAnswer();
  size_t length = 0;
  bool failed = false;
  for (auto _ : state) {
    TPVFlattenContext flatten(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer.get())),
                              true);
    flatten.Flatten(answer.get());
    length = static_cast<size_t>(flatten.GetLength());
    TPVResurrectContext resurrect(reinterpret_cast<uint64_t>(flatten.GetBytePtr()), length);
    const void* back = resurrect.Resurrect();
    failed |= back == nullptr || resurrect.HasFailed();
    PVRelease(back);
  }
  state.counters["bytes"] = static_cast<double>(length);
  if (failed) state.SkipWithError("the answer did not resurrect");
}
BENCHMARK(BM_WorkerAnswerFlattenResurrect)->UseRealTime();

// The flatten half of that alone: capacity from the size bound, one Flatten.
void BM_WorkerAnswerFlatten(benchmark::State& state) {
  PVRef<const PVArray> answer = WorkerAnswer();
  PVIndex length = 0;
  for (auto _ : state) {
    TPVFlattenContext flatten(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer.get())),
                              true);
    flatten.Flatten(answer.get());
    length = flatten.GetLength();
    benchmark::DoNotOptimize(flatten.GetBytePtr());
  }
  state.counters["bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_WorkerAnswerFlatten);

// The bytes of that answer through a raw SOCK_SEQPACKET round trip between two processes: a
// 56-byte request, the answer's stream back. The peer is ended by its pid.
void BM_RawSeqpacketWorkerAnswer(benchmark::State& state) {
  const std::vector<uint8_t>& answer = WorkerAnswerStream();
  constexpr size_t kRequest = 56;
  const TRawSeqpacketPeer peer(kRequest, answer);
  if (!peer.Valid()) {
    state.SkipWithError("no peer");
    return;
  }
  uint8_t request[kRequest] = {1};
  std::vector<uint8_t> reply(answer.size());
  for (auto _ : state) {
    send(peer.Fd(), request, sizeof request, MSG_NOSIGNAL);
    recv(peer.Fd(), reply.data(), reply.size(), 0);
  }
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_RawSeqpacketWorkerAnswer)->UseRealTime();

// ---- a large reply, read by one context and in runs on threads ----

// A domain answer of directories of 100 files each, every file answered by the worker answer
// above: 100 directories make 47 MB of stream, about the flag 1 domain reply of 10,000 fonts,
// 4 make 1.9 MB, about a directory reply of 400 fonts.
std::vector<uint8_t> MakeDomainAnswerStream(int directoryCount) {
  const auto url = [](const std::string& text) {
    return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                        nullptr));
  };
  PVRef<const PVArray> answer = WorkerAnswer();
  PVRef<PVDictionary> directories = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  for (int d = 0; d < directoryCount; ++d) {
    PVRef<PVDictionary> directory = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
    const std::string folder = "file:///home/someone/.local/share/fonts/" + std::to_string(d) + "/";
    for (int f = 0; f < 100; ++f) {
      PVDictionarySetValue(directory.get(),
                           url(folder + "Glyph-Answer-" + std::to_string(f) + ".otf").get(),
                           answer.get());
    }
    PVDictionarySetValue(directories.get(), url(folder).get(), directory.get());
  }
  PVRef<const PVString> user = PVAdopt(PVStringCreateWithCString("user"));
  const void* key = user.get();
  const void* value = directories.get();
  PVRef<const PVDictionary> domains =
      PVAdopt(PVDictionaryCreate(&key, &value, 1, nullptr, nullptr));
  TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(domains.get())),
                            true);
  context.Flatten(domains.get());
  return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
}

// Each made on first use: the large one takes a few seconds.
const std::vector<uint8_t>& DomainAnswerStream(int directoryCount) {
  if (directoryCount == 100) {
    static const std::vector<uint8_t> sLarge = MakeDomainAnswerStream(100);
    return sLarge;
  }
  static const std::vector<uint8_t> sSmall = MakeDomainAnswerStream(4);
  return sSmall;
}

// The answer resurrected by one context, as the client reads every reply, or split into runs on
// helper threads (PVResurrectRegion's default); its release outside the time.
void BM_ResurrectDomainAnswer(benchmark::State& state, bool split) {
  const std::vector<uint8_t>& stream = DomainAnswerStream(static_cast<int>(state.range(0)));
  const auto address = reinterpret_cast<uint64_t>(stream.data());
  const TPVRegionSplit oneContext{.minimumBytes = UINT64_MAX};
  bool failed = false;
  for (auto _ : state) {
    const TPVRegionResurrection read =
        PVResurrectRegion(address, stream.size(), split ? TPVRegionSplit{} : oneContext);
    state.PauseTiming();
    failed |= read.value == nullptr || read.failed;
    PVRelease(read.value);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
  if (failed) state.SkipWithError("the answer did not resurrect");
}
BENCHMARK_CAPTURE(BM_ResurrectDomainAnswer, one_context, false)
    ->Arg(4)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ResurrectDomainAnswer, split, true)
    ->Arg(4)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Its release alone, which a caller pays when it lets the answer go.
void BM_ReleaseDomainAnswer(benchmark::State& state) {
  const std::vector<uint8_t>& stream = DomainAnswerStream(100);
  for (auto _ : state) {
    state.PauseTiming();
    const TPVRegionResurrection read =
        PVResurrectRegion(reinterpret_cast<uint64_t>(stream.data()), stream.size());
    state.ResumeTiming();
    PVRelease(read.value);
  }
}
BENCHMARK(BM_ReleaseDomainAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace gmbench
