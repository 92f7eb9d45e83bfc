// The message layouts: builders write every byte of what they send, checks read only what the
// size word says arrived.
#include "worker-transport/message_format.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/base/bounded_reader.h"
#include "platform/base/byte_order.h"
#include "platform/vm/vm.h"

using pvbase::StoreHost;

namespace {

void Store32(uint8_t* message, uint32_t offset, uint32_t value) {
  StoreHost(message + offset, value);
}

uint64_t RoundToPages(uint64_t n, uint32_t pageSize) {
  return (n + pageSize - 1) & ~(uint64_t{pageSize} - 1);
}

// Stores all six words, zeros included, because the buffer may still hold an earlier message whose
// leftovers would otherwise be sent.
void WriteHeader(uint8_t* message, uint32_t bits, uint32_t size, uint32_t remotePort, uint32_t id) {
  Store32(message, kGMBitsOffset, bits);
  Store32(message, kGMSizeOffset, size);
  Store32(message, kGMRemotePortOffset, remotePort);
  Store32(message, kGMLocalPortOffset, 0);
  Store32(message, kGMReservedOffset, 0);
  Store32(message, kGMIdOffset, id);
}

// Descriptor count and descriptors; returns the offset of the record that follows them.
uint32_t WriteDescriptors(uint8_t* message, const TGMRegion* regions, uint32_t count) {
  // The count covers empty regions too: a region with address 0 still takes its 16-byte slot, so
  // the fields after it stay at fixed offsets. One descriptor ends at 28 + 16 = 44, two at 60.
  Store32(message, kGMDescriptorCountOffset, count);
  uint32_t offset = kGMFirstDescriptorOffset;
  for (uint32_t i = 0; i < count; ++i, offset += kGMDescriptorSize) {
    StoreHost(message + offset + kGMDescriptorAddressOffset, regions[i].address);
    Store32(message, offset + kGMDescriptorFlagsOffset, kGMOutOfLineDescriptorFlags);
    Store32(message, offset + kGMDescriptorSizeOffset, regions[i].size);
  }
  return offset;
}

void WriteDataRepresentation(uint8_t* message, uint32_t offset) {
  std::memcpy(message + offset, kPVIPCDataRepresentation, kGMDataRepresentationSize);
}

// Reserved offset word, count, string, zero fill; returns the offset after the field.
uint32_t WriteStringField(uint8_t* message, uint32_t offset, const char* string) {
  // The string goes straight to its final place, past the two words, since its count n is known
  // only after the copy. For "abcd" n is 5, three fill bytes follow, and the field takes 8 + 8 =
  // 16 bytes.
  char* field = reinterpret_cast<char*>(message + offset + 8);
  const uint32_t n = GMCopyBoundedString(field, string);
  std::memset(field + n, 0, GMStringFieldRound(n) - n);
  Store32(message, offset, 0);
  Store32(message, offset + 4, n);
  return offset + 8 + GMStringFieldRound(n);
}

// A received message as its checks may read it: the header, which is always there (the buffer
// holds at least a header), its size word, and a reader over the bytes that arrived, as many as
// the size word says and never more than the buffer holds.
struct TReceived {
  pvbase::TBoundedReader header;
  uint32_t size = 0;
  pvbase::TBoundedReader bytes;
};

inline TReceived Received(const uint8_t* message) {
  TReceived received;
  received.header = pvbase::TBoundedReader(message, kGMHeaderSize);
  if (!received.header.ReadAt(kGMSizeOffset, received.size)) return received;
  received.bytes = pvbase::TBoundedReader(message, std::min(received.size, kGMMessageBufferSize));
  return received;
}

// Descriptor index of a received message: its region (the address and size the transport wrote)
// and its type byte.
inline bool ReadDescriptor(const pvbase::TBoundedReader& message, uint32_t index,
                           TGMRegion* region, uint8_t* type) {
  const size_t at = kGMFirstDescriptorOffset + size_t{index} * kGMDescriptorSize;
  TGMRegion read;
  uint8_t readType = 0;
  if (!message.ReadAt(at + kGMDescriptorAddressOffset, read.address) ||
      !message.ReadAt(at + kGMDescriptorTypeOffset, readType) ||
      !message.ReadAt(at + kGMDescriptorSizeOffset, read.size)) {
    return false;
  }
  *region = read;
  *type = readType;
  return true;
}

// A region and the inline count that claims it agree: no region and count 0, or a region of
// exactly the count's pages. A count past the mapping, or a mapping the count does not cover
// (whose tail the count's owner would never release), is refused.
bool CountFitsRegion(TGMRegion arrived, uint32_t count, uint32_t pageSize) {
  // Address and size must be both zero or both nonzero. The comparison below then settles the
  // rest: with 4096-byte pages a count of 5000 needs a mapped size of exactly 8192, and a count of
  // 0 needs no region at all.
  if ((arrived.address == 0) != (arrived.size == 0)) return false;
  return RoundToPages(count, pageSize) == arrived.size;
}

// A reply's region and its count: the count says how many of the region's bytes are the answer,
// and a peer may send a region larger than those (its reply buffer, say); the receiver releases
// the whole region. Only a count past the region, or a region without an address, is refused.
bool CountWithinRegion(TGMRegion arrived, uint32_t count) {
  if ((arrived.address == 0) != (arrived.size == 0)) return false;
  return count <= arrived.size;
}

// A string field's n bytes at offset: there, and holding their zero.
bool ReadStringField(const pvbase::TBoundedReader& message, size_t offset, uint32_t n,
                     std::span<const uint8_t>* string) {
  std::span<const uint8_t> read;
  if (n == 0 || !message.BytesAt(offset, n, read) ||
      std::memchr(read.data(), 0, read.size()) == nullptr) {
    return false;
  }
  *string = read;
  return true;
}

// The string of a field that holds its zero, into url (kGMStringFieldMaxCount bytes).
void CopyStringField(char* url, std::span<const uint8_t> string) {
  const size_t length = ::strnlen(reinterpret_cast<const char*>(string.data()), string.size());
  std::memcpy(url, string.data(), length);
  url[length] = '\0';
}

// The simple error reply (bit 31 clear) of every routine.
int32_t CheckErrorReply(const TReceived& received) {
  int32_t code = 0;
  if (received.size != kGMErrorReplySize || !received.bytes.ReadAt(kGMErrorReplyCodeOffset, code)) {
    return kReplyTypeError;
  }
  return code != 0 ? code : kReplyTypeError;
}

// The id tests every reply starts with; 0 when the id is the one expected.
inline int32_t CheckId(const TReceived& received, uint32_t replyId) {
  uint32_t id = 0;
  if (!received.header.ReadAt(kGMIdOffset, id)) return kReplyTypeError;  // the header is there
  if (id == kNoReplyNotificationID) return kServerDied;
  if (id != replyId) return kReplyMismatch;
  return 0;
}

// Bit 31 of the bits word: the message is complex.
inline bool IsComplex(const TReceived& received) {
  uint32_t bits = 0;
  return received.header.ReadAt(kGMBitsOffset, bits) && (bits & kGMComplexBit) != 0;
}

}  // namespace

uint32_t GMCopyBoundedString(char* field, const char* string) {
  if (string == nullptr) string = "";
  // Stops at 2047 bytes to leave room for the zero, so a longer string is cut silently and the
  // returned count is at most 2048. The field must have room for that many bytes.
  const size_t length = ::strnlen(string, kGMStringFieldMaxCount - 1);
  std::memcpy(field, string, length);
  field[length] = '\0';
  return static_cast<uint32_t>(length + 1);
}

uint32_t GMBuildTwoRegionRequest(uint8_t* message, uint32_t serverPort, TGMRegion first,
                                 TGMRegion second) {
  WriteHeader(message, kGMRequestBits, kGMTwoRegionRequestSize, serverPort,
              kGMGetRegistrationInfoForFontsRequestId);
  const TGMRegion regions[] = {first, second};
  const uint32_t offset = WriteDescriptors(message, regions, 2);
  WriteDataRepresentation(message, offset);
  Store32(message, offset + kGMDataRepresentationSize, first.size);
  Store32(message, offset + kGMDataRepresentationSize + 4, second.size);
  return kGMTwoRegionRequestSize;
}

uint32_t GMBuildStringRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                              const char* string, TGMRegion region) {
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  const uint32_t after = WriteStringField(message, offset + kGMDataRepresentationSize, string);
  Store32(message, after, region.size);
  const uint32_t size = after + 4;
  WriteHeader(message, kGMRequestBits, size, serverPort, id);
  return size;
}

uint32_t GMBuildStringAndOptionRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                                       const char* string, TGMRegion region, uint32_t option) {
  const uint32_t size = GMBuildStringRequest(message, id, serverPort, string, region) + 4;
  Store32(message, size - 4, option);
  Store32(message, kGMSizeOffset, size);
  return size;
}

uint32_t GMBuildScalarRequest(uint8_t* message, uint32_t serverPort, uint32_t mask, uint32_t flag,
                              TGMRegion region) {
  WriteHeader(message, kGMRequestBits, kGMScalarRequestSize, serverPort, kGMGetDomainInfoRequestId);
  // The offset skips the record to reach the inline fields at 52, and the next line steps back to
  // 44 to write the record itself.
  const uint32_t offset = WriteDescriptors(message, &region, 1) + kGMDataRepresentationSize;
  WriteDataRepresentation(message, offset - kGMDataRepresentationSize);
  Store32(message, offset, mask);
  Store32(message, offset + 4, flag);
  Store32(message, offset + 8, region.size);
  return kGMScalarRequestSize;
}

uint32_t GMBuildOneRegionRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                                 TGMRegion region) {
  WriteHeader(message, kGMRequestBits, kGMOneRegionRequestSize, serverPort, id);
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  Store32(message, offset + kGMDataRepresentationSize, region.size);
  return kGMOneRegionRequestSize;
}

int32_t GMCheckRegionReply(const uint8_t* message, uint32_t replyId, TGMRegion* region) {
  const TReceived received = Received(message);
  const pvbase::TBoundedReader& bytes = received.bytes;
  if (const int32_t status = CheckId(received, replyId)) return status;
  if (!IsComplex(received)) return CheckErrorReply(received);
  uint32_t descriptors = 0;
  TGMRegion arrived;
  uint8_t type = 0;
  uint32_t count = 0;
  if (received.size != kGMRegionReplySize || !bytes.ReadAt(kGMDescriptorCountOffset, descriptors) ||
      descriptors != 1 || !ReadDescriptor(bytes, 0, &arrived, &type) ||
      type != kGMOutOfLineDescriptorType || !bytes.ReadAt(kGMRegionReplyCountOffset, count) ||
      !CountWithinRegion(arrived, count)) {
    return kReplyTypeError;
  }
  *region = TGMRegion{arrived.address, count};
  return 0;
}

int32_t GMCheckRegistrationReply(const uint8_t* message, char* url, TGMRegion* region) {
  const TReceived received = Received(message);
  const pvbase::TBoundedReader& bytes = received.bytes;
  const uint32_t size = received.size;
  if (const int32_t status =
          CheckId(received, kGMGetORVRegistrationInfoForFontRequestId + kGMReplyIdOffset)) {
    return status;
  }
  if (!IsComplex(received)) return CheckErrorReply(received);
  // size - 64 as an unsigned number: below 64 wraps past the bound.
  if (size - kGMRegistrationReplyBaseSize > kGMStringFieldMaxCount) return kReplyTypeError;
  uint32_t descriptors = 0;
  TGMRegion arrived;
  uint8_t type = 0;
  if (!bytes.ReadAt(kGMDescriptorCountOffset, descriptors) || descriptors != 1 ||
      !ReadDescriptor(bytes, 0, &arrived, &type) || type != kGMOutOfLineDescriptorType) {
    return kReplyTypeError;
  }
  uint32_t n = 0;
  std::span<const uint8_t> string;
  uint32_t count = 0;
  if (!bytes.ReadAt(kGMRequestStringCountOffset, n) || n > kGMStringFieldMaxCount ||
      size != kGMRegistrationReplyBaseSize + GMStringFieldRound(n) ||
      !ReadStringField(bytes, kGMRegistrationReplyStringOffset, n, &string) ||
      !bytes.ReadAt(kGMRegistrationReplyStringOffset + GMStringFieldRound(n), count) ||
      !CountWithinRegion(arrived, count)) {
    return kReplyTypeError;
  }
  CopyStringField(url, string);
  *region = TGMRegion{arrived.address, count};
  return 0;
}

int32_t GMCheckBookmarkReply(const uint8_t* message, char* url) {
  const TReceived received = Received(message);
  const pvbase::TBoundedReader& bytes = received.bytes;
  const uint32_t size = received.size;
  if (const int32_t status = CheckId(received, kGMResolveBookmarkRequestId + kGMReplyIdOffset)) {
    return status;
  }
  if (IsComplex(received)) return kReplyTypeError;
  if (size - kGMBookmarkReplyBaseSize > kGMStringFieldMaxCount) return CheckErrorReply(received);
  int32_t code = 0;
  if (!bytes.ReadAt(kGMBookmarkReplyCodeOffset, code)) return kReplyTypeError;  // never: size >= 44
  if (code != 0) return code;
  uint32_t n = 0;
  std::span<const uint8_t> string;
  if (!bytes.ReadAt(kGMBookmarkReplyStringCountOffset, n) || n > kGMStringFieldMaxCount ||
      size != kGMBookmarkReplyBaseSize + GMStringFieldRound(n) ||
      !ReadStringField(bytes, kGMBookmarkReplyStringOffset, n, &string)) {
    return kReplyTypeError;
  }
  CopyStringField(url, string);
  return 0;
}

namespace {

// What tells one request layout from another: how many descriptors it has and which inline fields
// follow the record.
struct TRequestShape {
  uint32_t id;
  uint32_t regions;
  enum { kRegions, kString, kStringAndOption, kScalar } fields;
};

// GMParseRequest accepts only the ids listed here. A row may ask for at most two regions, because
// TGMRequest has two slots and the parser fills them by this number.
constexpr TRequestShape kRequestShapes[] = {
    {kGMGetRegistrationInfoForFontsRequestId, 2, TRequestShape::kRegions},
    {kGMGetRegistrationInfoForFontRequestId, 1, TRequestShape::kString},
    {kGMGetORVRegistrationInfoForFontRequestId, 1, TRequestShape::kStringAndOption},
    {kGMGetDomainInfoRequestId, 1, TRequestShape::kScalar},
    {kGMGetDirectoryInfoRequestId, 1, TRequestShape::kString},
    {kGMResolveBookmarksRequestId, 1, TRequestShape::kRegions},
    {kGMResolveBookmarkRequestId, 1, TRequestShape::kRegions},
};

}  // namespace

int32_t GMParseRequest(const uint8_t* message, uint32_t pageSize, TGMRequest* request) {
  const TReceived received = Received(message);
  const uint32_t size = received.size;
  if (size < kGMFirstDescriptorOffset || size > kGMMaxRequestSize) return kReplyTypeError;
  pvbase::TBoundedReader bytes = received.bytes;  // all size bytes
  uint32_t id = 0;
  uint32_t descriptors = 0;
  if (!IsComplex(received) || !received.header.ReadAt(kGMIdOffset, id) ||
      !bytes.ReadAt(kGMDescriptorCountOffset, descriptors)) {
    return kReplyTypeError;
  }
  const TRequestShape* shape = nullptr;
  for (const TRequestShape& candidate : kRequestShapes) {
    if (candidate.id == id) shape = &candidate;
  }
  if (shape == nullptr || descriptors != shape->regions) return kReplyTypeError;

  TGMRequest parsed;
  parsed.id = id;
  parsed.regionCount = shape->regions;
  for (uint32_t i = 0; i < shape->regions; ++i) {
    uint8_t type = 0;
    if (!ReadDescriptor(bytes, i, &parsed.regions[i], &type) ||
        type != kGMOutOfLineDescriptorType) {
      return kReplyTypeError;
    }
  }
  // The inline fields, in order, behind the descriptors and the data-representation record.
  if (!bytes.SeekTo(kGMFirstDescriptorOffset + shape->regions * kGMDescriptorSize) ||
      !bytes.Skip(kGMDataRepresentationSize)) {
    return kReplyTypeError;
  }
  switch (shape->fields) {
    case TRequestShape::kRegions:
      break;
    case TRequestShape::kScalar:
      if (!bytes.Read(parsed.mask) || !bytes.Read(parsed.flag)) return kReplyTypeError;
      break;
    case TRequestShape::kString:
    case TRequestShape::kStringAndOption: {
      uint32_t n = 0;
      std::span<const uint8_t> string;
      if (!bytes.Skip(4) || !bytes.Read(n) || n > kGMStringFieldMaxCount ||
          !ReadStringField(bytes, bytes.Offset(), n, &string) ||
          !bytes.Skip(GMStringFieldRound(n))) {
        return kReplyTypeError;
      }
      parsed.string = reinterpret_cast<const char*>(string.data());
      break;
    }
  }
  for (uint32_t i = 0; i < shape->regions; ++i) {
    if (!bytes.Read(parsed.regionCounts[i])) return kReplyTypeError;
  }
  if (shape->fields == TRequestShape::kStringAndOption && !bytes.Read(parsed.option)) {
    return kReplyTypeError;
  }
  if (!bytes.AtEnd()) return kReplyTypeError;  // the layout's size exactly
  for (uint32_t i = 0; i < shape->regions; ++i) {
    if (!CountFitsRegion(parsed.regions[i], parsed.regionCounts[i], pageSize))
      return kReplyTypeError;
  }
  *request = parsed;
  return 0;
}

uint32_t GMBuildErrorReply(uint8_t* message, uint32_t replyId, int32_t code) {
  WriteHeader(message, kGMReplyBits, kGMErrorReplySize, 0, replyId);
  // A simple message has no descriptor count, so the record directly follows the header at 24 and
  // the code sits at 32.
  WriteDataRepresentation(message, kGMHeaderSize);
  StoreHost(message + kGMErrorReplyCodeOffset, code);
  return kGMErrorReplySize;
}

uint32_t GMBuildRegionReply(uint8_t* message, uint32_t replyId, TGMRegion region) {
  WriteHeader(message, kGMReplyBits | kGMComplexBit, kGMRegionReplySize, 0, replyId);
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  Store32(message, kGMRegionReplyCountOffset, region.size);
  return kGMRegionReplySize;
}

uint32_t GMBuildRegistrationReply(uint8_t* message, const char* url, TGMRegion region) {
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  const uint32_t after = WriteStringField(message, offset + kGMDataRepresentationSize, url);
  Store32(message, after, region.size);
  const uint32_t size = after + 4;
  WriteHeader(message, kGMReplyBits | kGMComplexBit, size, 0,
              kGMGetORVRegistrationInfoForFontRequestId + kGMReplyIdOffset);
  return size;
}

uint32_t GMBuildBookmarkReply(uint8_t* message, int32_t code, const char* url) {
  WriteDataRepresentation(message, kGMHeaderSize);
  StoreHost(message + kGMBookmarkReplyCodeOffset, code);
  // The field starts at 36 and nothing follows it, so the offset it returns is the message size:
  // 44 plus the padded string, or 48 for a null url, which is sent as a lone zero.
  const uint32_t size = WriteStringField(message, kGMBookmarkReplyCodeOffset + 4, url);
  WriteHeader(message, kGMReplyBits, size, 0, kGMResolveBookmarkRequestId + kGMReplyIdOffset);
  return size;
}

void GMReleaseReceivedRegions(const uint8_t* message) {
  const TReceived received = Received(message);
  uint32_t count = 0;
  if (!IsComplex(received) || !received.bytes.ReadAt(kGMDescriptorCountOffset, count)) return;
  if (count > kPVMsgMaxDescriptors) count = kPVMsgMaxDescriptors;
  TGMRegion region;
  uint8_t type = 0;
  // As many as arrived: a descriptor cut by the size word is not read.
  for (uint32_t i = 0; i < count && ReadDescriptor(received.bytes, i, &region, &type); ++i) {
    if (type == kPVMsgOutOfLineDescriptor && region.address != 0) {
      PVVMDeallocate(region.address, region.size);
    }
  }
}
