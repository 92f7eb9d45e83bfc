// Arbitrary font bytes through the parsers' FreeType and fontconfig calls, in process and
// without the sandbox: the whole file and an odd share of its faces, then the main process's
// check of what came out. Whatever the bytes, the answer is a share answer or an error value,
// and the check turns it into a face array or an error value.
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <vector>

#include "fuzz/flatten_value.h"
#include "fuzz/fuzz_check.h"
#include "stream/resurrect_context.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/file_answer.h"
#include "worker/parsing/worker_errors.h"

// fontconfig's own faults are not this target's to find (font_parse.supp says which).
extern "C" const char* __asan_default_options() {
  return "suppressions=" GM_FONT_PARSE_SUPPRESSIONS;
}

namespace {

FT_Library Library() {
  static FT_Library library = [] {
    FT_Library made = nullptr;
    Require(FT_Init_FreeType(&made) == 0, "FreeType initialises");
    FcConfigSetCurrent(FcConfigCreate());  // as in a parser: no configuration files
    return made;
  }();
  return library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PVURL* file = [] {
    PVRef<const PVString> path = PVAdopt(PVStringCreateWithCString("/fuzz/font.ttf"));
    return PVURLCreateWithFileSystemPath(path.get(), false);
  }();
  // FreeType wants a readable address even for no bytes.
  const uint8_t empty = 0;
  const uint8_t* bytes = size == 0 ? &empty : data;
  std::vector<PVRef<const void>> shares;
  for (const TFaceShare share : {TFaceShare{0, 1}, TFaceShare{1, 2}}) {
    PVRef<const void> answer =
        QNCopyFaceShareAnswer(Library(), bytes, size, "/fuzz/font.ttf", share);
    const PVTypeID type = PVGetTypeID(answer.get());
    Require(type == PVDictionaryGetTypeID() || QNIsWorkerError(answer.get(), kGMErrorNotAFont) ||
                QNIsWorkerError(answer.get(), kGMErrorTooLarge),
            "a share answer or an error a parser may give");
    // Through the stream as a parser's answer travels.
    bool enabled = false;
    PVRef<PVData> stream = FlattenValue(answer.get(), &enabled);
    Require(enabled, "every value of an answer can be written");
    TPVResurrectContext context(reinterpret_cast<uint64_t>(PVDataGetBytePtr(stream.get())),
                                static_cast<uint64_t>(PVDataGetLength(stream.get())));
    PVRef<const void> again = PVAdopt(context.Resurrect());
    Require(!context.HasFailed() && PVEqual(again.get(), answer.get()),
            "the answer reads back unchanged");
    shares.push_back(std::move(again));
  }
  std::vector<PVRef<const void>> whole;
  whole.push_back(PVRef<const void>::Retain(shares[0].get()));
  const PVRef<const void> answer = QNCopyFileAnswer(whole, file);
  Require(PVGetTypeID(answer.get()) == PVArrayGetTypeID() ||
              QNIsWorkerError(answer.get(), kGMErrorNotAFont) ||
              QNIsWorkerError(answer.get(), kGMErrorTooLarge),
          "a face array or an error value");
  return 0;
}
