#include "worker/answer_stream_form.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/base/helper_threads.h"

namespace {

const PVString* FileKey() {
  static const PVString* const key = PVStringCreateWithCString("file");  // kept for the process
  return key;
}

// The file URL of face k of faces; null when the face is no dictionary or names none.
const PVURL* FileOfFace(const PVArray* faces, PVIndex k) {
  const void* face = PVArrayGetValueAtIndex(faces, k);
  if (face == nullptr || PVGetTypeID(face) != PVDictionaryGetTypeID()) return nullptr;
  const void* file = PVDictionaryGetValue(static_cast<const PVDictionary*>(face), FileKey());
  if (file == nullptr || PVGetTypeID(file) != PVURLGetTypeID()) return nullptr;
  return static_cast<const PVURL*>(file);
}

// A flatten that notes where each of the given URL objects was written.
class TRecordingContext : public TPVFlattenContext {
 public:
  TRecordingContext(PVData* stream, const std::vector<const PVURL*>& files)
      : TPVFlattenContext(stream, true), fFiles(files) {}

  void FlattenPVURL(const PVURL* url) override {
    const PVIndex start = GetLength();
    TPVFlattenContext::FlattenPVURL(url);
    for (const PVURL* file : fFiles) {
      if (file == url) {
        fWritten.push_back({start, GetLength()});
        break;
      }
    }
  }

  std::vector<std::pair<PVIndex, PVIndex>> fWritten;  // [start, end) of each, in stream order

 private:
  const std::vector<const PVURL*>& fFiles;
};

// The file URL of each face of answer, when answer is a face array all of whose faces name
// one file; false for anything else.
bool FilesOfFaces(const void* answer, std::vector<const PVURL*>* files) {
  if (answer == nullptr || PVGetTypeID(answer) != PVArrayGetTypeID()) return false;
  const auto* faces = static_cast<const PVArray*>(answer);
  const PVIndex count = PVArrayGetCount(faces);
  if (count == 0) return false;
  for (PVIndex k = 0; k < count; ++k) {
    const PVURL* file = FileOfFace(faces, k);
    if (file == nullptr || !PVEqual(file, FileOfFace(faces, 0))) return false;
    files->push_back(file);
  }
  return true;
}

}  // namespace

std::shared_ptr<const TAnswerStreamForm> TAnswerStreamForm::MakeFromStream(
    const void* answer, const uint8_t* stream, size_t length,
    const std::vector<TURLElement>& urls) {
  std::vector<const PVURL*> files;
  if (!FilesOfFaces(answer, &files)) return nullptr;
  // As Make: each face's file read once, in stream order, and no other URL read as one of them.
  std::shared_ptr<TAnswerStreamForm> form(new TAnswerStreamForm);
  size_t from = 0;
  for (const TURLElement& element : urls) {
    if (std::find(files.begin(), files.end(), element.url) == files.end()) continue;
    if (element.start < from || element.end < element.start || element.end > length)
      return nullptr;
    form->fBytes.insert(form->fBytes.end(), stream + from, stream + element.start);
    form->fHoles.push_back(form->fBytes.size());
    from = element.end;
  }
  if (form->fHoles.size() != files.size()) return nullptr;
  form->fBytes.insert(form->fBytes.end(), stream + from, stream + length);
  form->fBytes.shrink_to_fit();
  return form;
}

std::shared_ptr<const TAnswerStreamForm> TAnswerStreamForm::Make(const void* answer) {
  std::vector<const PVURL*> files;
  if (!FilesOfFaces(answer, &files)) return nullptr;
  TRecordingContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer)), files);
  context.Flatten(answer);
  // Each face's file written once, in face order, and no other value written as one of them:
  // then the holes are exactly where an answer naming another file differs.
  if (!context.IsEnabled() || context.fWritten.size() != files.size()) return nullptr;
  std::shared_ptr<TAnswerStreamForm> form(new TAnswerStreamForm);
  const uint8_t* bytes = context.GetBytePtr();
  PVIndex from = 0;
  for (const auto& [start, end] : context.fWritten) {
    form->fBytes.insert(form->fBytes.end(), bytes + from, bytes + start);
    form->fHoles.push_back(form->fBytes.size());
    from = end;
  }
  form->fBytes.insert(form->fBytes.end(), bytes + from, bytes + context.GetLength());
  form->fBytes.shrink_to_fit();
  return form;
}

template <typename TBytes, typename TFile>
void TAnswerStreamForm::WritePieces(TBytes bytes, TFile file) const {
  size_t from = 0;
  for (const size_t hole : fHoles) {
    bytes(fBytes.data() + from, hole - from);
    file();
    from = hole;
  }
  bytes(fBytes.data() + from, fBytes.size() - from);
}

void TAnswerStreamForm::Write(TPVFlattenContext& context, const PVURL* file) const {
  WritePieces(
      [&](const uint8_t* at, size_t count) { context.StreamOut(at, 1, static_cast<long>(count)); },
      [&] { context.Flatten(file); });
}

void TAnswerStreamForm::Write(TSplicedStream& stream, const PVURL* file) const {
  WritePieces([&](const uint8_t* at, size_t count) { stream.AppendHeld(at, count); },
              [&] { stream.Flatten(file); });
}

void TAnswerStreamForm::Write(TSplicedStream& stream, const std::string& fileElement) const {
  const auto* element = reinterpret_cast<const uint8_t*>(fileElement.data());
  WritePieces([&](const uint8_t* at, size_t count) { stream.AppendHeld(at, count); },
              [&] { stream.AppendHeld(element, fileElement.size()); });
}

TSplicedStream::TSplicedStream(PVIndex capacity, const TSplicedAnswers* spliced)
    : TPVFlattenContext(PVDataCreateMutable(capacity), true), fSpliced(spliced) {}

void TSplicedStream::AppendHeld(const uint8_t* bytes, size_t length) {
  if (length == 0 || !IsEnabled()) return;
  fHeld.push_back(THeld{static_cast<size_t>(GetLength()), bytes, length});
  fHeldLength += length;
}

void TSplicedStream::FlattenPVDictionary(const PVDictionary* dictionary) {
  if (fSpliced != nullptr) {
    if (const TSplicedPiece* piece = fSpliced->Find(dictionary)) {
      piece->Write(*this);
      return;
    }
  }
  TPVFlattenContext::FlattenPVDictionary(dictionary);
}

void TSplicedStream::CopyTo(uint8_t* out, TWritten written, void* context) const {
  const size_t whole = GetWholeLength();
  const size_t parts = std::min<size_t>(kCopyThreads, whole / kCopyBytesPerThread);
  if (parts < 2) {
    CopyRange(out, 0, whole);
    if (written) written(context, 0, whole);
    return;
  }
  // Each part taken by whichever thread comes first, the calling one included; ends rounded to
  // a page, so that no two threads fill one page of the region.
  struct TParts {
    const TSplicedStream* stream;
    uint8_t* out;
    size_t whole;
    size_t step;
    TWritten written;
    void* context;
    std::atomic<size_t> next{0};
  } job{this, out, whole, ((whole / parts) + 4095) & ~size_t{4095}, written, context};
  pvbase::RunOnHelperThreads(static_cast<int>(parts) - 1, [](void* c) {
    auto& j = *static_cast<TParts*>(c);
    for (size_t from; (from = j.next.fetch_add(j.step)) < j.whole;) {
      const size_t to = std::min(j.whole, from + j.step);
      j.stream->CopyRange(j.out + from, from, to);
      if (j.written) j.written(j.context, from, to);
    }
  }, &job);
}

void TSplicedStream::CopyRange(uint8_t* out, size_t begin, size_t end) const {
  // The stream is the context's own bytes with the held runs between them; at is where the
  // next piece starts in the whole stream.
  size_t at = 0;
  const auto piece = [&](const uint8_t* bytes, size_t length) {
    const size_t first = std::max(at, begin), last = std::min(at + length, end);
    if (first < last) {
      std::memcpy(out, bytes + (first - at), last - first);
      out += last - first;
    }
    at += length;
  };
  const uint8_t* own = GetBytePtr();
  size_t ownFrom = 0;
  for (const THeld& held : fHeld) {
    if (at >= end) return;
    piece(own + ownFrom, held.ownEnd - ownFrom);
    ownFrom = held.ownEnd;
    piece(held.bytes, held.length);
  }
  if (static_cast<size_t>(GetLength()) > ownFrom)
    piece(own + ownFrom, static_cast<size_t>(GetLength()) - ownFrom);
}

void TSplicedAnswers::Add(const void* standIn, std::unique_ptr<const TSplicedPiece> piece) {
  if (standIn == nullptr || !piece) return;
  const size_t bytes = piece->GetEstimatedBytes();
  if (fPieces.insert_or_assign(standIn, std::move(piece)).second) fEstimatedBytes += bytes;
}

const TSplicedPiece* TSplicedAnswers::Find(const void* value) const {
  auto found = fPieces.find(value);
  return found == fPieces.end() ? nullptr : found->second.get();
}

std::unique_ptr<TSplicedStream> QNFlattenSplicedValue(const void* value,
                                                      const TSplicedAnswers* spliced) {
  if (value == nullptr) return nullptr;
  // With pieces, what the stream holds itself is their URLs and the few dictionaries above
  // them: a share of the pieces' estimate and a page.
  const bool plain = spliced == nullptr || spliced->IsEmpty();
  const PVIndex capacity = plain ? TPVFlattenContext::EstimateSize(value)
                                 : static_cast<PVIndex>(spliced->GetEstimatedBytes() / 4 + 4096);
  auto stream = std::make_unique<TSplicedStream>(capacity, plain ? nullptr : spliced);
  stream->Flatten(value);
  if (!stream->IsEnabled() || stream->GetWholeLength() == 0) return nullptr;
  return stream;
}

PVRef<PVData> QNCopySplicedValueBytes(const void* value, const TSplicedAnswers* spliced) {
  std::unique_ptr<TSplicedStream> stream = QNFlattenSplicedValue(value, spliced);
  if (!stream) return {};
  PVRef<PVData> bytes =
      PVAdopt(PVDataCreateMutable(static_cast<PVIndex>(stream->GetWholeLength())));
  PVDataSetLength(bytes.get(), static_cast<PVIndex>(stream->GetWholeLength()));
  stream->CopyTo(PVDataGetMutableBytePtr(bytes.get()));
  return bytes;
}
