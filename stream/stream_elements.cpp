// The element writer and reader: the format's fields through stream_format.h, each read
// checked against the bytes left before anything is loaded.
#include "stream/stream_elements.h"

#include <cstring>

namespace {

// The bytes of an element of length payload bytes, whose header was read.
bool FitsAfterHeader(size_t left, PVIndex length) {
  return static_cast<uint64_t>(length) <= left - kPVHeaderBytes;
}

}  // namespace

void TStreamElementWriter::AppendHeader(uint32_t tag, PVIndex index) {
  uint8_t header[kPVHeaderBytes];
  QNStoreStreamHeader(header, tag, index);
  fBytes.append(reinterpret_cast<const char*>(header), sizeof header);
}

void TStreamElementWriter::AppendString(std::string_view utf8) {
  AppendHeader(kPVStringTag, static_cast<PVIndex>(utf8.size()));
  fBytes.append(utf8);
}

void TStreamElementWriter::AppendURL(std::string_view bytes) {
  AppendHeader(kPVURLTag, static_cast<PVIndex>(bytes.size()));
  fBytes.append(bytes);
}

size_t TStreamElementWriter::OpenURL() {
  const size_t opened = fBytes.size();
  AppendHeader(kPVURLTag, 0);
  return opened;
}

void TStreamElementWriter::CloseURL(size_t opened) {
  const size_t length = fBytes.size() - opened - kPVHeaderBytes;
  QNStoreStreamIndex(reinterpret_cast<uint8_t*>(fBytes.data() + opened + kPVTagBytes), static_cast<PVIndex>(length));
}

bool TStreamElementReader::Fail(const char* error) {
  if (!fError) fError = error;
  return false;
}

bool TStreamElementReader::ReadTag(uint32_t* tag) {
  if (fError) return false;
  if (Left() < kPVTagBytes) return Fail("the stream ends within a tag");
  *tag = QNLoadStreamTag(fAt);
  fAt += kPVTagBytes;
  return true;
}

bool TStreamElementReader::PeekHeader(uint32_t tag, const char* notThatTag, PVIndex* index) {
  if (fError) return false;
  if (Left() < kPVHeaderBytes) return Fail("the stream ends within an element's tag and count or length");
  if (QNLoadStreamTag(fAt) != tag) return Fail(notThatTag);
  *index = QNLoadStreamIndex(fAt + kPVTagBytes);
  return true;
}

bool TStreamElementReader::ReadContainerHeader(uint32_t tag, PVIndex* count) {
  PVIndex claimed = 0;
  if (!PeekHeader(tag, tag == kPVArrayTag ? "the element is no array" : "the element is no dictionary", &claimed)) {
    return false;
  }
  if (claimed < 0 || claimed > kPVMaxContainerCount) return Fail("a container's count is negative or past the limit");
  fAt += kPVHeaderBytes;
  *count = claimed;
  return true;
}

bool TStreamElementReader::ReadBytesElement(uint32_t tag, std::string_view* bytes) {
  PVIndex length = 0;
  if (!PeekHeader(tag, tag == kPVURLTag ? "the element is no URL" : "the element is no string", &length)) return false;
  if (length < 0 || length > kPVMaxStringLength) return Fail("a string's or URL's length is negative or past the limit");
  if (!FitsAfterHeader(Left(), length)) return Fail("the stream ends within a string's or URL's bytes");
  *bytes = std::string_view(reinterpret_cast<const char*>(fAt + kPVHeaderBytes), static_cast<size_t>(length));
  fAt += kPVHeaderBytes + static_cast<size_t>(length);
  return true;
}
