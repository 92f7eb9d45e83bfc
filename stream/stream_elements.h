// Elements of a value stream written in pieces, apart from a flatten context, and read back.
//
// A reply may be written from pieces made ahead: the URL elements of files, flattened once and
// spliced into several streams, and the header of a container whose elements are such pieces.
// TStreamElementWriter makes those pieces, byte for byte what TPVFlattenContext writes for the
// same values; TPVFlattenContext::FlattenArrayHeader and FlattenDictionaryHeader put a header
// into a context's own stream. TStreamElementReader reads elements back from bytes it is given
// and never reads past them.
//
// Both belong to one thread; neither allocates but through the string a writer appends to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bounded_reader.h"
#include "platform/value/pv_base.h"
#include "stream/stream_format.h"

// Appends elements to a byte string the caller owns (and may append to itself between them).
// Counts and lengths are written as given (the low 32 bits of each), so that a caller can also
// write what a reader must refuse.
class TStreamElementWriter {
 public:
  explicit TStreamElementWriter(std::string& bytes) : fBytes(bytes) {}

  // The header of an array of count elements or of a dictionary of count pairs, which the
  // caller appends after it, each a complete value.
  void AppendArrayHeader(PVIndex count) { AppendHeader(kPVArrayTag, count); }
  void AppendDictionaryHeader(PVIndex count) { AppendHeader(kPVDictionaryTag, count); }
  // A string element of the UTF-8 bytes utf8.
  void AppendString(std::string_view utf8);
  // A URL element of the bytes of an absolute URL: what a flatten writes for that URL.
  void AppendURL(std::string_view bytes);

  // A URL element whose bytes the caller appends to the string itself: OpenURL appends its
  // header and returns where the element starts; CloseURL gives the header the length of what
  // was appended since; DropURL takes the element away again.
  size_t OpenURL();
  void CloseURL(size_t opened);
  void DropURL(size_t opened) { fBytes.resize(opened); }

 private:
  void AppendHeader(uint32_t tag, PVIndex index);

  std::string& fBytes;
};

// Reads elements out of bytes that stay the caller's for the reader's life, through the
// bounded reader of outside bytes. Every read checks that the element is there whole and is
// what was asked for before it moves; the first that is not fails the reader for good: it stays
// where that element starts, every later read fails too, and GetError says why.
class TStreamElementReader {
 public:
  TStreamElementReader(const uint8_t* bytes, size_t length) : fBytes(bytes, length) {}
  explicit TStreamElementReader(std::string_view bytes)
      : TStreamElementReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  // The next tag, whatever it is (QNIsStreamTag tells the format's own).
  bool ReadTag(uint32_t* tag);
  // The header of an array or a dictionary: its count, 0 to kPVMaxContainerCount.
  bool ReadArrayHeader(PVIndex* count) { return ReadContainerHeader(kPVArrayTag, count); }
  bool ReadDictionaryHeader(PVIndex* count) { return ReadContainerHeader(kPVDictionaryTag, count); }
  // A whole string or URL element: its bytes (at most kPVMaxStringLength), which point into
  // the reader's bytes. The bytes are not checked to be UTF-8 or to make a URL.
  bool ReadString(std::string_view* utf8) { return ReadBytesElement(kPVStringTag, utf8); }
  bool ReadURL(std::string_view* bytes) { return ReadBytesElement(kPVURLTag, bytes); }

  // Bytes read so far, and whether all of them are.
  size_t GetOffset() const { return fBytes.Offset(); }
  bool IsAtEnd() const { return fBytes.AtEnd(); }
  // Null until a read fails; then what failed, in a sentence.
  const char* GetError() const { return fError; }

 private:
  bool ReadContainerHeader(uint32_t tag, PVIndex* count);
  bool ReadBytesElement(uint32_t tag, std::string_view* bytes);
  // The header at the reader's place, of the tag asked for; nothing moves.
  bool PeekHeader(uint32_t tag, const char* notThatTag, PVIndex* index);
  bool Fail(const char* error);

  pvbase::TBoundedReader fBytes;  // the fields' byte order is stream_format.h's
  const char* fError = nullptr;
};
