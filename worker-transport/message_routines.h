// The seven request routines of the worker service. Each builds its request in automatic
// storage, sends it to serverPort with the calling thread's reply port for the answer, waits
// without a time limit for the answer or the no-reply notification, and checks the answer
// strictly (message_format.h).
//
// Status: 0 when the reply passed every check (the out-parameters are filled); kReplyTypeError
// (-300), kReplyMismatch (-301) or kServerDied (-308); an error reply's return code; or the
// send-and-receive call's own nonzero code. On any nonzero status the out-parameters are left
// as they were.
//
// Regions. Every request region (address, byte count: a whole number of pages, 0 for none)
// must have come from PVVMAllocate and been given up by its owner (OrphanBuffer): the call
// takes it, and it is gone from this process when the call returns, whatever the status. A
// reply region handed out on status 0 is the caller's (OOLMemory); whatever a reply that fails
// its checks carries is released before the call returns.
//
// Reply port: kept after a completed exchange, an error reply and the notification; handed back
// after a send refused for the request itself (0x10000002, 0x10000003, 0x10000010); destroyed
// after any other failure of the call and after a reply refused with -300 or -301, whose real
// answer may still be on its way.
//
// Any thread; any number of threads at once. Nothing is allocated on the heap.
#pragma once

#include <cstdint>

#include "platform/ipc/ipc.h"

// 14000: two regions (the value stream of an array of font URLs, its extension blob).
int32_t GMSendGetRegistrationInfoForFontsSandboxed(PVPortName serverPort, uint64_t valueAddress,
                                                   uint32_t valueSize, uint64_t extensionAddress,
                                                   uint32_t extensionSize, uint64_t* replyAddress,
                                                   uint32_t* replySize);
// 14001: a font URL's bytes (zero-terminated; at most 2047 bytes are sent) and its blob.
int32_t GMSendGetRegistrationInfoForFontSandboxed(PVPortName serverPort, const char* url,
                                                  uint64_t extensionAddress, uint32_t extensionSize,
                                                  uint64_t* replyAddress, uint32_t* replySize);
// 14002: as 14001 with an option; returnedURL (2048 bytes) receives the reply's URL string,
// and the reply region holds an extension blob for the caller.
int32_t GMSendGetORVRegistrationInfoForFonttSandboxed(PVPortName serverPort, const char* url,
                                                      uint64_t extensionAddress,
                                                      uint32_t extensionSize, uint32_t option,
                                                      char* returnedURL, uint64_t* replyAddress,
                                                      uint32_t* replySize);
// 14003: a domain mask, a flag (0 or 1) and the blob for the domains' font directories.
int32_t GMSendGetDomainInfoSandboxed(PVPortName serverPort, uint32_t domainMask, uint32_t flag,
                                     uint64_t extensionAddress, uint32_t extensionSize,
                                     uint64_t* replyAddress, uint32_t* replySize);
// 14004: a directory URL's bytes and its blob.
int32_t GMSendGetDirectoryInfoSandboxed(PVPortName serverPort, const char* url,
                                        uint64_t extensionAddress, uint32_t extensionSize,
                                        uint64_t* replyAddress, uint32_t* replySize);
// 14005: the value stream of an array of bookmark data.
int32_t GMSendResolveBookmarks(PVPortName serverPort, uint64_t valueAddress, uint32_t valueSize,
                               uint64_t* replyAddress, uint32_t* replySize);
// 14006: the value stream of one bookmark data value; resolvedURL (2048 bytes) receives the
// URL string.
int32_t GMSendResolveBookmark(PVPortName serverPort, uint64_t valueAddress, uint32_t valueSize,
                              char* resolvedURL);
