// TPVFlattenContext: appends the value stream of a value graph to one growable stream.
//
// One thread at a time. The first value of a type the format cannot encode (or a graph nested
// deeper than kPVMaxNestingDepth) empties the stream and disables the context for good.
#pragma once

#include "platform/value/value.h"
#include "stream/stream_format.h"

class TPVFlattenContext {
 public:
  // With takeOver true the context adopts the caller's reference to stream; otherwise it
  // retains stream. Either way it releases it when destroyed. stream may be null.
  TPVFlattenContext(PVData* stream, bool takeOver);
  virtual ~TPVFlattenContext();
  TPVFlattenContext(const TPVFlattenContext&) = delete;
  TPVFlattenContext& operator=(const TPVFlattenContext&) = delete;

  virtual PVData* GetStream() const;  // no new reference
  // Appends the encoding of value (borrowed). Null, or a disabled context, writes nothing.
  virtual void Flatten(const void* value);
  virtual const uint8_t* GetBytePtr() const;
  virtual PVIndex GetLength() const;

  virtual void FlattenPVString(const PVString* string);
  virtual void FlattenPVNumber(const PVNumber* number);
  virtual void FlattenPVBoolean(const PVBoolean* boolean);
  virtual void FlattenPVData(const PVData* data);
  virtual void FlattenPVCharacterSet(const PVCharacterSet* set);
  virtual void FlattenPVArray(const PVArray* array);
  virtual void FlattenPVDictionary(const PVDictionary* dictionary);
  virtual void FlattenPVSet(const PVSet* set);
  virtual void FlattenPVURL(const PVURL* url);
  virtual void FlattenPVUUID(const PVUUID* uuid);  // null writes a UUID of length 0
  virtual void FlattenPVError(const PVError* error);

  // Appends count * elementSize bytes; elements of size 2, 4 or 8 are made big-endian.
  void StreamOut(const void* bytes, unsigned long elementSize, long count);
  // Append what FlattenPVArray and FlattenPVDictionary write in front of count elements (count
  // pairs), for a caller that writes those itself, each a complete value (stream_elements.h).
  void FlattenArrayHeader(PVIndex count) { AppendTagAndIndex(kPVArrayTag, count); }
  void FlattenDictionaryHeader(PVIndex count) { AppendTagAndIndex(kPVDictionaryTag, count); }

  // Upper bounds of the encoded size, computed without encoding. Any thread; pure.
  static PVIndex EstimateSize(const void* value);
  static PVIndex EstimatePVArraySize(const PVArray* array);
  static PVIndex EstimatePVDictionarySize(const PVDictionary* dictionary);
  static PVIndex EstimatePVSetSize(const PVSet* set);
  static PVIndex EstimatePVURLSize(const PVURL* url);
  // How far the stream of one character set may exceed its share of EstimateSize, which counts
  // the set's bitmap representation: the compressed bitmap adds its 8-byte header and three
  // 16-bit counts (the longest bitmap, 69640 words, is two literal runs with a fill count
  // between them; a group never grows, since fill runs shorter than four words are written as
  // literals). EstimateSize(value) + kCharacterSetStreamExcess * (character sets in value)
  // bounds every stream.
  static constexpr PVIndex kCharacterSetStreamExcess = 14;

  bool IsEnabled() const { return fEnabled; }

 protected:
  PVData* fStream;
  bool fEnabled;
  int fDepth = 0;  // containers being written right now

 private:
  // Each encoder takes the room its value needs at once and fills it (the fields as
  // stream_format.h stores them): Room(length) lengthens the stream by length bytes and returns
  // where they start, or null (nothing written) when there is no stream or it cannot grow.
  uint8_t* Room(PVIndex length);
  void AppendTagAndIndex(uint32_t tag, PVIndex index);
  // The string encoder's way for a string not stored as ASCII (or too long), of units code units.
  [[gnu::noinline]] void FlattenConvertedPVString(const PVString* string, PVIndex units);
  // Empties the stream and disables the context for good.
  void Disable();
  // One container being written: counts it in fDepth for its lifetime.
  class TNestingScope;
};
