// The stream forms of file answers, made once and spliced into replies.
//
// TAnswerStreamForm: a face array flattened once, when it is checked and cached. Every face of
// a file's answer names the file ("file", the URL the answer was made for), and another URL of
// the same file gets the same faces naming that URL (QNCopyAnswerForFile keeps each face's
// order of entries): so the form keeps the bytes with a hole where each face's file URL goes,
// and writes the answer naming any URL without a face object being made or walked.
//
// TSplicedAnswers: for one reply in the making, values of the reply that stand in for a piece
// written from forms (a directory's dictionary of file answers). QNFlattenSplicedValue writes
// the reply with each stand-in replaced by its piece: the bytes TPVFlattenContext writes for
// the answer the stand-in replaces.
//
// Forms are immutable once made and may be shared between threads; a TSplicedAnswers belongs
// to one reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/value/value.h"
#include "stream/flatten_context.h"

class TAnswerStreamForm {
 public:
  // The form of a face array all of whose faces name one file by a URL under "file"; null for
  // anything else (error values are small and flattened as they are) or when the answer cannot
  // be flattened.
  static std::shared_ptr<const TAnswerStreamForm> Make(const void* answer);
  // Where a URL element of a stream lies, [start, end), and the URL read from it.
  struct TURLElement {
    const PVURL* url;
    size_t start;
    size_t end;
  };
  // The same form cut from stream, the bytes answer was read from (they hold one whole value,
  // read with no unknown tag), without flattening answer again; urls lists every URL element
  // the read met, in stream order. Null where Make gives null.
  static std::shared_ptr<const TAnswerStreamForm> MakeFromStream(
      const void* answer, const uint8_t* stream, size_t length,
      const std::vector<TURLElement>& urls);

  // Appends the stream of the answer naming file: what flattening the form's answer, or its
  // copy for file (QNCopyAnswerForFile), writes.
  void Write(TPVFlattenContext& context, const PVURL* file) const;
  // The same into a spliced stream, which refers to the form's bytes instead of copying them:
  // the form must outlive the stream.
  void Write(class TSplicedStream& stream, const PVURL* file) const;
  // The same naming the file by its URL's stream element (tag, length, bytes), which the stream
  // refers to as well: it must outlive the stream too.
  void Write(class TSplicedStream& stream, const std::string& fileElement) const;

  // Bytes held: the stream without its file URLs, and the holes.
  size_t GetByteCount() const { return fBytes.size() + fHoles.size() * sizeof(size_t); }
  size_t GetFaceCount() const { return fHoles.size(); }

 private:
  TAnswerStreamForm() = default;
  // Calls bytes(at, count) for each run of fBytes between the holes and file() at each hole,
  // in stream order.
  template <typename TBytes, typename TFile>
  void WritePieces(TBytes bytes, TFile file) const;

  std::vector<uint8_t> fBytes;
  std::vector<size_t> fHoles;  // offsets into fBytes where a face's file URL goes, one per face
};

// A piece of a reply written by other means than walking values.
class TSplicedPiece {
 public:
  virtual ~TSplicedPiece() = default;
  virtual void Write(TSplicedStream& stream) const = 0;
  // About what Write appends: what the reply's stream reserves.
  virtual size_t GetEstimatedBytes() const = 0;
};

// A stream in pieces: what a flatten context writes, and between its bytes runs of bytes held
// elsewhere (the forms'), copied only once the whole stream is put in its place. One thread.
class TSplicedStream : public TPVFlattenContext {
 public:
  TSplicedStream(PVIndex capacity, const class TSplicedAnswers* spliced);

  // Appends bytes that stay where they are until CopyTo: they must outlive the stream.
  void AppendHeld(const uint8_t* bytes, size_t length);
  // A stand-in of spliced is written as its piece.
  void FlattenPVDictionary(const PVDictionary* dictionary) override;

  // The whole stream's length, and its bytes copied to out (which holds GetWholeLength()); a
  // long stream is copied in parts on a few threads. written (may be null) is called with
  // context on the thread that copied each part, as soon as the part [begin, end) is copied.
  size_t GetWholeLength() const { return static_cast<size_t>(GetLength()) + fHeldLength; }
  using TWritten = void (*)(void* context, size_t begin, size_t end);
  void CopyTo(uint8_t* out, TWritten written = nullptr, void* context = nullptr) const;
  // The bytes [begin, end) of the whole stream copied to out.
  void CopyRange(uint8_t* out, size_t begin, size_t end) const;

  // Threads a long stream is copied on, the calling one included, and the bytes each takes at
  // least: below that a thread's start costs more than its share of the copy.
  static constexpr size_t kCopyThreads = 4;
  static constexpr size_t kCopyBytesPerThread = 4u << 20;

 private:
  struct THeld {
    size_t ownEnd;  // the context's own bytes before this run end here
    const uint8_t* bytes;
    size_t length;
  };
  const class TSplicedAnswers* fSpliced;
  std::vector<THeld> fHeld;
  size_t fHeldLength = 0;
};

class TSplicedAnswers {
 public:
  // standIn (borrowed; it must outlive the flatten) is written as piece.
  void Add(const void* standIn, std::unique_ptr<const TSplicedPiece> piece);
  const TSplicedPiece* Find(const void* value) const;
  bool IsEmpty() const { return fPieces.empty(); }
  size_t GetEstimatedBytes() const { return fEstimatedBytes; }

 private:
  std::unordered_map<const void*, std::unique_ptr<const TSplicedPiece>> fPieces;
  size_t fEstimatedBytes = 0;
};

// The stream of value, each stand-in that spliced lists written as its piece (spliced may be
// null: a plain flatten); null when value cannot be flattened. The stream refers to the bytes
// of spliced's forms: spliced must outlive it.
std::unique_ptr<TSplicedStream> QNFlattenSplicedValue(const void* value,
                                                      const TSplicedAnswers* spliced);
// The same stream's bytes in one data (for tests and small replies).
PVRef<PVData> QNCopySplicedValueBytes(const void* value, const TSplicedAnswers* spliced);
