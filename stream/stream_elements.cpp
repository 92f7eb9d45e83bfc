// The element writer and reader: the format's fields through stream_format.h; every byte the
// reader loads, the bounded reader has found within the span first.
#include "stream/stream_elements.h"

#include <span>

void TStreamElementWriter::AppendHeader(uint32_t tag, PVIndex index) {
  uint8_t header[kPVHeaderBytes];
  QNStoreStreamHeader(header, tag, index);
  fBytes.append(reinterpret_cast<const char*>(header), sizeof header);
}

// The length field counts UTF-8 bytes, not characters.
void TStreamElementWriter::AppendString(std::string_view utf8) {
  AppendHeader(kPVStringTag, static_cast<PVIndex>(utf8.size()));
  fBytes.append(utf8);
}

void TStreamElementWriter::AppendURL(std::string_view bytes) {
  AppendHeader(kPVURLTag, static_cast<PVIndex>(bytes.size()));
  fBytes.append(bytes);
}

// Writes a header with length 0 for CloseURL to fill in. The result is an offset and not a
// pointer, because later appends can move the buffer.
size_t TStreamElementWriter::OpenURL() {
  const size_t opened = fBytes.size();
  AppendHeader(kPVURLTag, 0);
  return opened;
}

// Whatever was appended since OpenURL counts as the URL's bytes, so nothing else may be written in
// between. Opened at 10 with 32 bytes now held, the length is 32 - 10 - 8 = 14, stored at offset
// 14, just after the tag.
void TStreamElementWriter::CloseURL(size_t opened) {
  const size_t length = fBytes.size() - opened - kPVHeaderBytes;
  QNStoreStreamIndex(reinterpret_cast<uint8_t*>(fBytes.data() + opened + kPVTagBytes),
                     static_cast<PVIndex>(length));
}

// Keeps the first error only, and returns false so that callers can fail in one statement.
bool TStreamElementReader::Fail(const char* error) {
  if (!fError) fError = error;
  return false;
}

bool TStreamElementReader::ReadTag(uint32_t* tag) {
  std::span<const uint8_t> field;
  // Once a read has failed, later ones fail too without touching the stream or their outputs.
  if (fError) return false;
  if (!fBytes.ReadBytes(kPVTagBytes, field)) return Fail("the stream ends within a tag");
  *tag = QNLoadStreamTag(field.data());
  return true;
}

// Looks without moving, so after a wrong tag the position is still at the start of the element.
bool TStreamElementReader::PeekHeader(uint32_t tag, const char* notThatTag, PVIndex* index) {
  std::span<const uint8_t> header;
  if (fError) return false;
  if (!fBytes.BytesAt(fBytes.Offset(), kPVHeaderBytes, header)) {
    return Fail("the stream ends within an element's tag and count or length");
  }
  if (QNLoadStreamTag(header.data()) != tag) return Fail(notThatTag);
  *index = QNLoadStreamIndex(header.data() + kPVTagBytes);
  return true;
}

bool TStreamElementReader::ReadContainerHeader(uint32_t tag, PVIndex* count) {
  PVIndex claimed = 0;
  if (!PeekHeader(tag,
                  tag == kPVArrayTag ? "the element is no array" : "the element is no dictionary",
                  &claimed)) {
    return false;
  }
  // Checked before the count is handed out or the header skipped, so a caller never sees a count
  // outside the range.
  if (claimed < 0 || claimed > kPVMaxContainerCount)
    return Fail("a container's count is negative or past the limit");
  if (!fBytes.Skip(kPVHeaderBytes))
    return Fail("the stream ends within an element's tag and count or length");
  *count = claimed;
  return true;
}

// The result is a view of the stream's own bytes, not a copy, and is valid only as long as they
// are.
bool TStreamElementReader::ReadBytesElement(uint32_t tag, std::string_view* bytes) {
  PVIndex length = 0;
  if (!PeekHeader(tag, tag == kPVURLTag ? "the element is no URL" : "the element is no string",
                  &length))
    return false;
  // Must come before the cast to size_t below, which would turn -1 into a huge length.
  if (length < 0 || length > kPVMaxStringLength)
    return Fail("a string's or URL's length is negative or past the limit");
  std::span<const uint8_t> payload;
  // The payload is found past the header first; only then are both skipped in one move.
  if (!fBytes.BytesAt(fBytes.Offset() + kPVHeaderBytes, static_cast<size_t>(length), payload) ||
      !fBytes.Skip(kPVHeaderBytes + payload.size())) {
    return Fail("the stream ends within a string's or URL's bytes");
  }
  *bytes = std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
  return true;
}
