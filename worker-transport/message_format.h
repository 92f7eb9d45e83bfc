// The worker's request and reply messages: layouts, their builders and their checks. Client and
// worker both include this header; the client builds requests and checks replies, the worker
// parses requests and builds replies.
//
// Every integer is in host order (client and worker share the host). A message is a 24-byte
// header (bits, size, remote port, local port, reserved, id); a complex one (bit 31 of bits)
// goes on with a descriptor count, 16-byte out-of-line descriptors, the 8-byte
// data-representation record and the inline fields; a simple one goes on with the record.
//
// What a receiver reads of a message it got from the transport is trusted for the header's
// size word (the size that arrived), a descriptor's address (where the region was mapped, 0
// when none arrived) and its size (the size that was mapped): the transport writes those.
// Everything else is the peer's and is checked before it is used.
//
// Every function here but GMReleaseReceivedRegions is pure and reads or writes only the
// message buffer it is given, which holds at least kGMMessageBufferSize bytes. Out-parameters
// are written only on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ipc/ipc.h"

// Request ids; a reply's id is its request's plus kGMReplyIdOffset.
enum : uint32_t {
  kGMGetRegistrationInfoForFontsRequestId = 14000,
  kGMGetRegistrationInfoForFontRequestId = 14001,
  kGMGetORVRegistrationInfoForFontRequestId = 14002,
  kGMGetDomainInfoRequestId = 14003,
  kGMGetDirectoryInfoRequestId = 14004,
  kGMResolveBookmarksRequestId = 14005,
  kGMResolveBookmarkRequestId = 14006,
  kGMReplyIdOffset = 100,
};

// Sent by the transport instead of a reply when the right to answer was dropped unanswered.
inline constexpr uint32_t kNoReplyNotificationID = 71;

// Status codes of the message routines besides 0, the transport's own codes and the return
// code of an error reply, which pass through unchanged.
inline constexpr int32_t kReplyTypeError = -300;  // the reply has the wrong form
inline constexpr int32_t kReplyMismatch = -301;   // neither the expected reply id nor 71
inline constexpr int32_t kServerDied = -308;      // the no-reply notification arrived

// Header.
inline constexpr uint32_t kGMHeaderSize = 24;
inline constexpr uint32_t kGMBitsOffset = 0;
inline constexpr uint32_t kGMSizeOffset = 4;
inline constexpr uint32_t kGMRemotePortOffset = 8;
inline constexpr uint32_t kGMLocalPortOffset = 12;
inline constexpr uint32_t kGMReservedOffset = 16;
inline constexpr uint32_t kGMIdOffset = 20;
// Copy a send right to the remote port, make a send-once right of the local port, complex.
inline constexpr uint32_t kGMRequestBits = 0x80001513;
inline constexpr uint32_t kGMComplexBit = 0x80000000;
// Move the send-once right the request carried; the complex bit is added for complex replies.
inline constexpr uint32_t kGMReplyBits = 0x00000012;

// Complex body.
inline constexpr uint32_t kGMDescriptorCountOffset = 24;
inline constexpr uint32_t kGMFirstDescriptorOffset = 28;
inline constexpr uint32_t kGMDescriptorSize = 16;
// Within a descriptor.
inline constexpr uint32_t kGMDescriptorAddressOffset = 0;
inline constexpr uint32_t kGMDescriptorFlagsOffset = 8;  // deallocate, copy option, fill, type
inline constexpr uint32_t kGMDescriptorTypeOffset = 11;
inline constexpr uint32_t kGMDescriptorSizeOffset = 12;
// Deallocate 1 (the region leaves the sender), virtual copy 1, fill 0, type 1: requests and
// the worker's replies alike.
inline constexpr uint32_t kGMOutOfLineDescriptorFlags = 0x01000101;
inline constexpr uint8_t kGMOutOfLineDescriptorType = 1;

inline constexpr uint32_t kGMDataRepresentationSize = 8;

// The string field: reserved offset word, count n (the zero included), n bytes, fill to 4.
inline constexpr uint32_t kGMStringFieldMaxCount = 2048;
// r(n): n rounded up to a multiple of 4.
constexpr uint32_t GMStringFieldRound(uint32_t n) { return (n + 3) & ~uint32_t{3}; }

// Request sizes.
inline constexpr uint32_t kGMTwoRegionRequestSize = 76;
inline constexpr uint32_t kGMStringRequestBaseSize = 64;  // plus r(n)
inline constexpr uint32_t kGMStringAndOptionRequestBaseSize = 68;
inline constexpr uint32_t kGMScalarRequestSize = 64;
inline constexpr uint32_t kGMOneRegionRequestSize = 56;
// Offsets within the string layouts: the region's count and the option follow the string.
inline constexpr uint32_t kGMRequestStringOffsetOffset = 52;
inline constexpr uint32_t kGMRequestStringCountOffset = 56;
inline constexpr uint32_t kGMRequestStringOffset = 60;

// Reply sizes.
inline constexpr uint32_t kGMErrorReplySize = 36;
inline constexpr uint32_t kGMErrorReplyCodeOffset = 32;
inline constexpr uint32_t kGMRegionReplySize = 56;
inline constexpr uint32_t kGMRegionReplyCountOffset = 52;
inline constexpr uint32_t kGMRegistrationReplyBaseSize = 64;  // plus r(n)
inline constexpr uint32_t kGMRegistrationReplyStringOffset = 60;
inline constexpr uint32_t kGMBookmarkReplyBaseSize = 44;  // plus r(n)
inline constexpr uint32_t kGMBookmarkReplyCodeOffset = 32;
inline constexpr uint32_t kGMBookmarkReplyStringCountOffset = 40;
inline constexpr uint32_t kGMBookmarkReplyStringOffset = 44;

// What the transport appends to a received message.
inline constexpr uint32_t kGMTrailerSize = 8;
// Receive sizes: the largest reply accepted plus the trailer.
inline constexpr uint32_t kGMRegionReplyReceiveSize = kGMRegionReplySize + kGMTrailerSize;  // 64
inline constexpr uint32_t kGMRegistrationReplyReceiveSize =
    kGMRegistrationReplyBaseSize + kGMStringFieldMaxCount + kGMTrailerSize;  // 2120
inline constexpr uint32_t kGMBookmarkReplyReceiveSize =
    kGMBookmarkReplyBaseSize + kGMStringFieldMaxCount + kGMTrailerSize;  // 2100
// Largest request: the string-and-option layout with a full string.
inline constexpr uint32_t kGMMaxRequestSize =
    kGMStringAndOptionRequestBaseSize + kGMStringFieldMaxCount;  // 2116
// The worker's receive size: the largest request and the trailer.
inline constexpr uint32_t kGMRequestReceiveSize = kGMMaxRequestSize + kGMTrailerSize;  // 2124
// One buffer of the client's holds a request and the reply that overwrites it.
inline constexpr uint32_t kGMMessageBufferSize = 2120;
static_assert(kGMMessageBufferSize >= kGMMaxRequestSize &&
              kGMMessageBufferSize >= kGMRegistrationReplyReceiveSize &&
              kGMMessageBufferSize >= kGMBookmarkReplyReceiveSize);

// The data-representation record every message carries (kPVIPCDataRepresentation); never
// examined on receipt.
static_assert(sizeof kPVIPCDataRepresentation == kGMDataRepresentationSize);

// The layouts are the transport's own.
static_assert(kGMRequestBits == kPVMsgBitsRequest && kGMComplexBit == kPVMsgBitsComplex);
static_assert(kGMReplyBits == PVMsgBits(kPVMsgTypeMoveSendOnce, 0));
static_assert(kGMDescriptorCountOffset == kPVMsgDescriptorCountOffset &&
              kGMFirstDescriptorOffset == kPVMsgFirstDescriptorOffset &&
              kGMDescriptorSize == kPVMsgDescriptorSize);
static_assert(kNoReplyNotificationID == static_cast<uint32_t>(kPVIPCNoReplyNotificationID) &&
              kGMTrailerSize == kPVIPCTrailerSize);
static_assert(kGMHeaderSize == sizeof(TPVMessageHeader) &&
              kGMDescriptorSize == sizeof(TPVOutOfLineDescriptor));
static_assert(kGMMessageBufferSize <= kPVIPCMaxMessageSize);

// A region as a message names it: an address and a byte count (a whole number of pages for
// the regions a request carries). Address 0 is no region.
struct TGMRegion {
  uint64_t address = 0;
  uint32_t size = 0;
};

// The bounded string copy: at most kGMStringFieldMaxCount - 1 bytes of string (null counts as
// "") and a zero into field; returns the count placed, the zero included (1 to 2048).
uint32_t GMCopyBoundedString(char* field, const char* string);

// Request builders. Each writes the whole request (header with kGMRequestBits, its size and
// id, remote port serverPort, local port 0; descriptors; record; fields; zero fill) and returns
// its size. The transport's send replaces the local port with the reply right it makes.
uint32_t GMBuildTwoRegionRequest(uint8_t* message, uint32_t serverPort, TGMRegion first,
                                 TGMRegion second);
uint32_t GMBuildStringRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                              const char* string, TGMRegion region);
uint32_t GMBuildStringAndOptionRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                                       const char* string, TGMRegion region, uint32_t option);
uint32_t GMBuildScalarRequest(uint8_t* message, uint32_t serverPort, uint32_t mask, uint32_t flag,
                              TGMRegion region);
uint32_t GMBuildOneRegionRequest(uint8_t* message, uint32_t id, uint32_t serverPort,
                                 TGMRegion region);

// Reply checks, over a received message whose size word the transport wrote. Each returns 0
// (the out-parameters filled), kServerDied, kReplyMismatch, kReplyTypeError, or an error
// reply's nonzero return code. Besides the form, a reply's region is accepted only when it is
// consistent with what arrived: the inline count, which says how many of the region's bytes are
// the answer, lies within the mapped region (count 0 and no region included). The region may be
// larger than the count's pages; its receiver releases all of it. A string must hold its zero
// within its count.
//
// The region of a region reply (14100, 14101, 14103, 14104, 14105): *region gets the
// descriptor's address and the inline count.
int32_t GMCheckRegionReply(const uint8_t* message, uint32_t replyId, TGMRegion* region);
// The registration reply 14102: url (2048 bytes) gets the string; *region as above.
int32_t GMCheckRegistrationReply(const uint8_t* message, char* url, TGMRegion* region);
// The bookmark reply 14106: url (2048 bytes) gets the string.
int32_t GMCheckBookmarkReply(const uint8_t* message, char* url);

// The worker's side. A request as parsed: the id, the regions it carried (as the transport
// mapped them), the inline fields. string points into the message and is zero-terminated
// within its field.
struct TGMRequest {
  uint32_t id = 0;
  uint32_t regionCount = 0;
  TGMRegion regions[2];        // address and mapped size, from the descriptors
  uint32_t regionCounts[2]{};  // the inline byte counts, checked against the regions
  const char* string = nullptr;
  uint32_t option = 0;  // 14002
  uint32_t mask = 0;    // 14003
  uint32_t flag = 0;    // 14003
};
// Checks a received request strictly: a known id, bit 31, the layout's size, descriptor count
// and type bytes, a string field with its zero within its count, and each inline count at most
// its region's mapped size and rounding to it. Returns 0 and fills *request, or
// kReplyTypeError. The regions stay the caller's either way (GMReleaseReceivedRegions).
int32_t GMParseRequest(const uint8_t* message, uint32_t pageSize, TGMRequest* request);

// Releases every region a received message carries: those of its out-of-line descriptors, as
// many as arrived (the transport wrote their addresses and sizes). For a reply refused by its
// check, and for a request the worker refuses. Not pure: it gives the pages back.
void GMReleaseReceivedRegions(const uint8_t* message);

// Reply builders. Each writes the whole reply (bits kGMReplyBits, with kGMComplexBit for the
// complex forms; its size and id; both ports 0) and returns its size. The worker puts the
// request's reply right in the remote port word before it sends.
uint32_t GMBuildErrorReply(uint8_t* message, uint32_t replyId, int32_t code);
uint32_t GMBuildRegionReply(uint8_t* message, uint32_t replyId, TGMRegion region);
uint32_t GMBuildRegistrationReply(uint8_t* message, const char* url, TGMRegion region);
uint32_t GMBuildBookmarkReply(uint8_t* message, int32_t code, const char* url);
