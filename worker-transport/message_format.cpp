// The message layouts: builders write every byte of what they send, checks read only what the
// size word says arrived.
#include "worker-transport/message_format.h"

#include <cstring>

#include "platform/base/byte_order.h"
#include "platform/vm/vm.h"

using pvbase::LoadHost;
using pvbase::StoreHost;

namespace {

uint32_t Load32(const uint8_t* message, uint32_t offset) { return LoadHost<uint32_t>(message + offset); }
void Store32(uint8_t* message, uint32_t offset, uint32_t value) { StoreHost(message + offset, value); }

uint64_t RoundToPages(uint64_t n, uint32_t pageSize) { return (n + pageSize - 1) & ~(uint64_t{pageSize} - 1); }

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
  char* field = reinterpret_cast<char*>(message + offset + 8);
  const uint32_t n = GMCopyBoundedString(field, string);
  std::memset(field + n, 0, GMStringFieldRound(n) - n);
  Store32(message, offset, 0);
  Store32(message, offset + 4, n);
  return offset + 8 + GMStringFieldRound(n);
}

TGMRegion ReadDescriptor(const uint8_t* message, uint32_t index) {
  const uint32_t offset = kGMFirstDescriptorOffset + index * kGMDescriptorSize;
  return TGMRegion{LoadHost<uint64_t>(message + offset + kGMDescriptorAddressOffset),
                   Load32(message, offset + kGMDescriptorSizeOffset)};
}

uint8_t DescriptorType(const uint8_t* message, uint32_t index) {
  return message[kGMFirstDescriptorOffset + index * kGMDescriptorSize + kGMDescriptorTypeOffset];
}

// A region and the inline count that claims it agree: no region and count 0, or a region of
// exactly the count's pages. A count past the mapping, or a mapping the count does not cover
// (whose tail the count's owner would never release), is refused.
bool CountFitsRegion(TGMRegion arrived, uint32_t count, uint32_t pageSize) {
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

// A string field of count n at field + 0 (the string's first byte): holds its zero.
bool StringHoldsZero(const uint8_t* string, uint32_t n) { return n != 0 && std::memchr(string, 0, n) != nullptr; }

// The simple error reply (bit 31 clear) of every routine.
int32_t CheckErrorReply(const uint8_t* message, uint32_t size) {
  if (size != kGMErrorReplySize) return kReplyTypeError;
  const auto code = LoadHost<int32_t>(message + kGMErrorReplyCodeOffset);
  return code != 0 ? code : kReplyTypeError;
}

// The id tests every reply starts with; 0 when the id is the one expected.
int32_t CheckId(const uint8_t* message, uint32_t replyId) {
  const uint32_t id = Load32(message, kGMIdOffset);
  if (id == kNoReplyNotificationID) return kServerDied;
  if (id != replyId) return kReplyMismatch;
  return 0;
}

}  // namespace

uint32_t GMCopyBoundedString(char* field, const char* string) {
  if (string == nullptr) string = "";
  const size_t length = ::strnlen(string, kGMStringFieldMaxCount - 1);
  std::memcpy(field, string, length);
  field[length] = '\0';
  return static_cast<uint32_t>(length + 1);
}

uint32_t GMBuildTwoRegionRequest(uint8_t* message, uint32_t serverPort, TGMRegion first, TGMRegion second) {
  WriteHeader(message, kGMRequestBits, kGMTwoRegionRequestSize, serverPort, kGMGetRegistrationInfoForFontsRequestId);
  const TGMRegion regions[] = {first, second};
  const uint32_t offset = WriteDescriptors(message, regions, 2);
  WriteDataRepresentation(message, offset);
  Store32(message, offset + kGMDataRepresentationSize, first.size);
  Store32(message, offset + kGMDataRepresentationSize + 4, second.size);
  return kGMTwoRegionRequestSize;
}

uint32_t GMBuildStringRequest(uint8_t* message, uint32_t id, uint32_t serverPort, const char* string,
                              TGMRegion region) {
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  const uint32_t after = WriteStringField(message, offset + kGMDataRepresentationSize, string);
  Store32(message, after, region.size);
  const uint32_t size = after + 4;
  WriteHeader(message, kGMRequestBits, size, serverPort, id);
  return size;
}

uint32_t GMBuildStringAndOptionRequest(uint8_t* message, uint32_t id, uint32_t serverPort, const char* string,
                                       TGMRegion region, uint32_t option) {
  const uint32_t size = GMBuildStringRequest(message, id, serverPort, string, region) + 4;
  Store32(message, size - 4, option);
  Store32(message, kGMSizeOffset, size);
  return size;
}

uint32_t GMBuildScalarRequest(uint8_t* message, uint32_t serverPort, uint32_t mask, uint32_t flag,
                              TGMRegion region) {
  WriteHeader(message, kGMRequestBits, kGMScalarRequestSize, serverPort, kGMGetDomainInfoRequestId);
  const uint32_t offset = WriteDescriptors(message, &region, 1) + kGMDataRepresentationSize;
  WriteDataRepresentation(message, offset - kGMDataRepresentationSize);
  Store32(message, offset, mask);
  Store32(message, offset + 4, flag);
  Store32(message, offset + 8, region.size);
  return kGMScalarRequestSize;
}

uint32_t GMBuildOneRegionRequest(uint8_t* message, uint32_t id, uint32_t serverPort, TGMRegion region) {
  WriteHeader(message, kGMRequestBits, kGMOneRegionRequestSize, serverPort, id);
  const uint32_t offset = WriteDescriptors(message, &region, 1);
  WriteDataRepresentation(message, offset);
  Store32(message, offset + kGMDataRepresentationSize, region.size);
  return kGMOneRegionRequestSize;
}

int32_t GMCheckRegionReply(const uint8_t* message, uint32_t replyId, TGMRegion* region) {
  const uint32_t size = Load32(message, kGMSizeOffset);
  if (const int32_t status = CheckId(message, replyId)) return status;
  if ((Load32(message, kGMBitsOffset) & kGMComplexBit) == 0) return CheckErrorReply(message, size);
  if (size != kGMRegionReplySize || Load32(message, kGMDescriptorCountOffset) != 1) return kReplyTypeError;
  if (DescriptorType(message, 0) != kGMOutOfLineDescriptorType) return kReplyTypeError;
  const TGMRegion arrived = ReadDescriptor(message, 0);
  const uint32_t count = Load32(message, kGMRegionReplyCountOffset);
  if (!CountWithinRegion(arrived, count)) return kReplyTypeError;
  *region = TGMRegion{arrived.address, count};
  return 0;
}

int32_t GMCheckRegistrationReply(const uint8_t* message, char* url, TGMRegion* region) {
  const uint32_t size = Load32(message, kGMSizeOffset);
  if (const int32_t status = CheckId(message, kGMGetORVRegistrationInfoForFontRequestId + kGMReplyIdOffset)) {
    return status;
  }
  if ((Load32(message, kGMBitsOffset) & kGMComplexBit) == 0) return CheckErrorReply(message, size);
  // size - 64 as an unsigned number: below 64 wraps past the bound.
  if (size - kGMRegistrationReplyBaseSize > kGMStringFieldMaxCount) return kReplyTypeError;
  if (Load32(message, kGMDescriptorCountOffset) != 1) return kReplyTypeError;
  if (DescriptorType(message, 0) != kGMOutOfLineDescriptorType) return kReplyTypeError;
  const uint32_t n = Load32(message, kGMRequestStringCountOffset);
  if (n > kGMStringFieldMaxCount || n > size - kGMRegistrationReplyBaseSize) return kReplyTypeError;
  if (size != kGMRegistrationReplyBaseSize + GMStringFieldRound(n)) return kReplyTypeError;
  const uint8_t* string = message + kGMRegistrationReplyStringOffset;
  if (!StringHoldsZero(string, n)) return kReplyTypeError;
  const TGMRegion arrived = ReadDescriptor(message, 0);
  const uint32_t count = Load32(message, kGMRegistrationReplyStringOffset + GMStringFieldRound(n));
  if (!CountWithinRegion(arrived, count)) return kReplyTypeError;
  GMCopyBoundedString(url, reinterpret_cast<const char*>(string));
  *region = TGMRegion{arrived.address, count};
  return 0;
}

int32_t GMCheckBookmarkReply(const uint8_t* message, char* url) {
  const uint32_t size = Load32(message, kGMSizeOffset);
  if (const int32_t status = CheckId(message, kGMResolveBookmarkRequestId + kGMReplyIdOffset)) return status;
  if ((Load32(message, kGMBitsOffset) & kGMComplexBit) != 0) return kReplyTypeError;
  if (size - kGMBookmarkReplyBaseSize > kGMStringFieldMaxCount) return CheckErrorReply(message, size);
  if (const auto code = LoadHost<int32_t>(message + kGMBookmarkReplyCodeOffset)) return code;
  const uint32_t n = Load32(message, kGMBookmarkReplyStringCountOffset);
  if (n > kGMStringFieldMaxCount || n > size - kGMBookmarkReplyBaseSize) return kReplyTypeError;
  if (size != kGMBookmarkReplyBaseSize + GMStringFieldRound(n)) return kReplyTypeError;
  const uint8_t* string = message + kGMBookmarkReplyStringOffset;
  if (!StringHoldsZero(string, n)) return kReplyTypeError;
  GMCopyBoundedString(url, reinterpret_cast<const char*>(string));
  return 0;
}

namespace {

struct TRequestShape {
  uint32_t id;
  uint32_t regions;
  enum { kRegions, kString, kStringAndOption, kScalar } fields;
};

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
  const uint32_t size = Load32(message, kGMSizeOffset);
  if (size < kGMFirstDescriptorOffset || size > kGMMaxRequestSize) return kReplyTypeError;
  if ((Load32(message, kGMBitsOffset) & kGMComplexBit) == 0) return kReplyTypeError;
  const uint32_t id = Load32(message, kGMIdOffset);
  const TRequestShape* shape = nullptr;
  for (const TRequestShape& candidate : kRequestShapes) {
    if (candidate.id == id) shape = &candidate;
  }
  if (shape == nullptr || Load32(message, kGMDescriptorCountOffset) != shape->regions) return kReplyTypeError;
  const uint32_t fields = kGMFirstDescriptorOffset + shape->regions * kGMDescriptorSize + kGMDataRepresentationSize;
  if (size < fields) return kReplyTypeError;

  TGMRequest parsed;
  parsed.id = id;
  parsed.regionCount = shape->regions;
  for (uint32_t i = 0; i < shape->regions; ++i) {
    if (DescriptorType(message, i) != kGMOutOfLineDescriptorType) return kReplyTypeError;
    parsed.regions[i] = ReadDescriptor(message, i);
  }
  uint32_t expected = 0;
  uint32_t counts = fields;  // offset of the first inline byte count
  switch (shape->fields) {
    case TRequestShape::kRegions:
      expected = fields + 4 * shape->regions;
      break;
    case TRequestShape::kScalar:
      expected = fields + 12;
      parsed.mask = Load32(message, fields);
      parsed.flag = Load32(message, fields + 4);
      counts = fields + 8;
      break;
    case TRequestShape::kString:
    case TRequestShape::kStringAndOption: {
      if (size < fields + 8) return kReplyTypeError;
      const uint32_t n = Load32(message, fields + 4);
      if (n > kGMStringFieldMaxCount || n > size - fields - 8) return kReplyTypeError;
      if (!StringHoldsZero(message + fields + 8, n)) return kReplyTypeError;
      parsed.string = reinterpret_cast<const char*>(message + fields + 8);
      counts = fields + 8 + GMStringFieldRound(n);
      expected = counts + (shape->fields == TRequestShape::kStringAndOption ? 8 : 4);
      break;
    }
  }
  if (size != expected) return kReplyTypeError;
  for (uint32_t i = 0; i < shape->regions; ++i) {
    parsed.regionCounts[i] = Load32(message, counts + 4 * i);
    if (!CountFitsRegion(parsed.regions[i], parsed.regionCounts[i], pageSize)) return kReplyTypeError;
  }
  if (shape->fields == TRequestShape::kStringAndOption) parsed.option = Load32(message, counts + 4);
  *request = parsed;
  return 0;
}

uint32_t GMBuildErrorReply(uint8_t* message, uint32_t replyId, int32_t code) {
  WriteHeader(message, kGMReplyBits, kGMErrorReplySize, 0, replyId);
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
  const uint32_t size = WriteStringField(message, kGMBookmarkReplyCodeOffset + 4, url);
  WriteHeader(message, kGMReplyBits, size, 0, kGMResolveBookmarkRequestId + kGMReplyIdOffset);
  return size;
}

void GMReleaseReceivedRegions(const uint8_t* message) {
  const uint32_t size = Load32(message, kGMSizeOffset);
  if ((Load32(message, kGMBitsOffset) & kGMComplexBit) == 0 || size < kGMFirstDescriptorOffset) return;
  uint32_t count = Load32(message, kGMDescriptorCountOffset);
  if (count > kPVMsgMaxDescriptors) count = kPVMsgMaxDescriptors;
  const uint32_t fit = (size - kGMFirstDescriptorOffset) / kGMDescriptorSize;
  if (count > fit) count = fit;
  for (uint32_t i = 0; i < count; ++i) {
    const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(message + kGMFirstDescriptorOffset + i * kGMDescriptorSize);
    if (d.type == kPVMsgOutOfLineDescriptor && d.address != 0) PVVMDeallocate(d.address, d.size);
  }
}
