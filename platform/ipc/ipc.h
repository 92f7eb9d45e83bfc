// Message IPC between the processes of one user: ports, messages, the send-and-receive call,
// per-thread reply ports, out-of-line regions and the no-reply notification.
//
// Ports. A port name is a 32-bit handle that means something in this process only; 0 is no
// port and 0xFFFFFFFF a dead one. A name stands for one of:
//   - a send right to a service (from PVNamesLookUp): a request sent on it reaches whoever has
//     checked the service in. It stays valid while the server restarts: the next send
//     reconnects. Looking the same service up twice gives the same name with two references.
//   - a service's receive right (from PVNamesCheckIn): requests of every client arrive on it.
//   - a thread's reply port: the receive right on which the thread's answers arrive.
//   - a send-once reply right, received with a request: it answers that request exactly once.
//
// Messages. A message is a TPVMessageHeader, then, when the header's bits hold
// kPVMsgBitsComplex, a 32-bit descriptor count and that many TPVOutOfLineDescriptor records
// (16 bytes each, at 4-byte alignment: copy them in and out with PVIPCLoadDescriptor and
// PVIPCStoreDescriptor), then the inline body. All integers are in host byte order. A message
// is at least 24 bytes, a multiple of 4 and at most kPVIPCMaxMessageSize.
//
// What a receiver finds is written by the transport, never taken from the peer: the header's
// size word is the size that arrived, its port words are names in the receiver's own table,
// each descriptor's address is where its region is mapped in the receiver (0 when no region
// arrived) and its size the size mapped there (a whole number of pages). The receiver owns each
// region from then on and releases it with PVVMDeallocate(address, size). Behind the message
// the transport writes the 8-byte trailer (TPVMessageTrailer) at offset header.size.
//
// Threads: every function may be called from any thread. A thread has at most one receive
// outstanding on its reply port; any number of threads may receive on one service port at once,
// each getting a different request. A thread's reply port and its connections end with it.
//
// Fork: the child keeps the parent's port names but none of its connections. A send right
// connects afresh on the child's first send; the parent's services and the reply rights it
// received are dead in the child (a client sees its server's death although the server's
// child lives on). Every descriptor of the transport is close-on-exec.
#pragma once

#include <cstdint>
#include <cstring>

using PVPortName = uint32_t;

inline constexpr PVPortName kPVPortNull = 0;
inline constexpr PVPortName kPVPortDead = 0xFFFFFFFF;

// True for a name that can stand for a right (neither null nor dead).
inline bool PVPortIsValid(PVPortName port) { return port != kPVPortNull && port != kPVPortDead; }

// ---- Message layout ----

struct TPVMessageHeader {
  uint32_t bits;        // port dispositions (below) and kPVMsgBitsComplex
  uint32_t size;        // set by the send from its send size; on receipt, the size that arrived
  PVPortName remotePort;  // destination on send; on receipt, the reply right (0 when none)
  PVPortName localPort;   // reply port on send (0 when no answer is wanted); on receipt, the port
                          // received on
  uint32_t reserved;    // carries nothing; write 0
  int32_t id;           // the message id, chosen by the sender
};
static_assert(sizeof(TPVMessageHeader) == 24);

// Dispositions, one byte each: bits 0-7 for the remote port, bits 8-15 for the local port.
inline constexpr uint32_t kPVMsgTypeMoveSend =
    17;  // remote: send on a send right, release one reference to it
inline constexpr uint32_t kPVMsgTypeMoveSendOnce =
    18;  // remote: answer on a reply right, which is used up
inline constexpr uint32_t kPVMsgTypeCopySend = 19;      // remote: send on a send right and keep it
inline constexpr uint32_t kPVMsgTypeMakeSendOnce =
    21;  // local: give the receiver a reply right to the reply port
inline constexpr uint32_t kPVMsgBitsRemoteMask = 0x000000FF;
inline constexpr uint32_t kPVMsgBitsLocalMask = 0x0000FF00;
inline constexpr uint32_t kPVMsgBitsComplex = 0x80000000;
inline constexpr uint32_t PVMsgBits(uint32_t remote, uint32_t local) {
  return remote | (local << 8);
}
// The bits word of a request that copies a send right and asks for an answer: 0x80001513.
inline constexpr uint32_t kPVMsgBitsRequest =
    kPVMsgBitsComplex | PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce);
// On receipt: remote disposition kPVMsgTypeMoveSendOnce when remotePort is a reply right.

// An out-of-line region. Bytes 8-11 of a request descriptor, read as one word: 0x01000101.
struct TPVOutOfLineDescriptor {
  uint64_t address;    // the region in the sender; on receipt, where it is mapped (0: none)
  uint8_t deallocate;  // 1: the region leaves the sender with the send (always, even on failure)
  uint8_t copy;        // kPVMsgVirtualCopy or kPVMsgPhysicalCopy; both move or copy the bytes alike
  uint8_t fill;        // 0
  uint8_t type;        // kPVMsgOutOfLineDescriptor; any other type carries no region
  uint32_t size;       // bytes of the region; on receipt, the size mapped (whole pages)
};
static_assert(sizeof(TPVOutOfLineDescriptor) == 16);
inline constexpr uint8_t kPVMsgPhysicalCopy = 0;
inline constexpr uint8_t kPVMsgVirtualCopy = 1;
inline constexpr uint8_t kPVMsgOutOfLineDescriptor = 1;
inline constexpr uint32_t kPVMsgDescriptorCountOffset = 24;  // in a complex message
inline constexpr uint32_t kPVMsgFirstDescriptorOffset = 28;
inline constexpr uint32_t kPVMsgDescriptorSize = 16;
// The most descriptors one message may carry.
inline constexpr uint32_t kPVMsgMaxDescriptors = 16;

inline TPVOutOfLineDescriptor PVIPCLoadDescriptor(const void* at) {
  TPVOutOfLineDescriptor d;
  std::memcpy(&d, at, sizeof d);
  return d;
}
inline void PVIPCStoreDescriptor(void* at, const TPVOutOfLineDescriptor& d) {
  std::memcpy(at, &d, sizeof d);
}

// The label of the sender's data representation that every request carries after its
// descriptors. Receivers do not examine it.
inline constexpr uint8_t kPVIPCDataRepresentation[8] = {0x00, 0x00, 0x00, 0x00,
                                                        0x01, 0x00, 0x00, 0x00};

// Written by the transport behind every message it delivers, at offset header.size. A receive
// size must leave room for it.
struct TPVMessageTrailer {
  uint32_t type;  // 0
  uint32_t size;  // 8
};
static_assert(sizeof(TPVMessageTrailer) == 8);
inline constexpr uint32_t kPVIPCTrailerSize = 8;

// The largest message (header, descriptors and inline body, without regions or trailer).
inline constexpr uint32_t kPVIPCMaxMessageSize = 16 * 1024;

// Delivered on a reply port in place of the answer when the send-once right that would have
// carried it is destroyed unanswered: the server dropped it, or the server process ended. The
// notification is a bare 24-byte header (bits 0, remote port 0, local port the reply port).
inline constexpr int32_t kPVIPCNoReplyNotificationID = 71;

// ---- What a server holds for its clients ----
//
// A server's transport counts the replies it sent on each connection since it last found the
// connection's send queue empty (every earlier reply read): those its client may have left
// unread, whose regions stay in memory as long as they wait. A reply that would pass either
// bound below, unless it is the only one, looks at the queue: when replies still wait there it
// is not sent, the server closes the connection instead (the client sees end-of-file) and the
// send gives kPVIPCSendInvalidDestination. A client that reads each answer before it asks again
// is never closed. Tests lower them
// through ipc_limits_testing.h.
//
// Replies left unread on one connection: a client's thread awaits one answer at a time, and an
// abandoned request leaves at most one more behind until its next receive.
inline constexpr uint32_t kPVIPCMaxUnreadReplies = 64;
// Bytes of the regions of those replies that travel as memfds (the inline ones are bounded by
// the socket's own buffer): a few of the largest replies a worker makes, never gigabytes.
inline constexpr uint64_t kPVIPCMaxUnreadReplyBytes = uint64_t{512} << 20;
// Port names have 32 bits. A new name skips every name in use (a right, a service, a reply
// port), so a name never stands for two things however often the counter wraps; when every
// name is in use no new right is made (a request that would bring one is destroyed, its client
// gets kPVIPCNoReplyNotificationID).
inline constexpr unsigned kPVIPCPortNameBits = 32;

// ---- The send-and-receive call ----

inline constexpr uint32_t kPVIPCSendMsg = 0x00000001;
inline constexpr uint32_t kPVIPCReceiveMsg = 0x00000002;
inline constexpr uint32_t kPVIPCSendTimeout = 0x00000010;  // the send gives up after the time-out
inline constexpr uint32_t kPVIPCReceiveTimeout =
    0x00000100;  // the receive gives up after the time-out

// Result codes. 0 is success. The first three say the message was not sent because of the
// message itself, so a reply port named in it stays good.
enum : int32_t {
  kPVIPCSuccess = 0,
  kPVIPCSendInvalidData = 0x10000002,         // send size, descriptor count or a region is unusable
  kPVIPCSendInvalidDestination = 0x10000003,  // port 0, dead, unknown, or nobody serves it
  kPVIPCSendInvalidHeader = 0x10000010,  // a disposition or option this transport does not offer
  kPVIPCSendTimedOut = 0x10000004,
  kPVIPCSendInvalidReply = 0x10000009,   // the local port is not the calling thread's reply port
  kPVIPCSendInvalidNotify = 0x1000000B,  // a notification port was given
  kPVIPCSendNoBuffer = 0x1000000D,       // the transport could not get memory or a descriptor
  kPVIPCSendFailed = 0x10000011,         // the connection failed while the message was sent
  kPVIPCReceiveInvalidName =
      0x10004002,  // not the thread's reply port nor a service's receive right
  kPVIPCReceiveTimedOut = 0x10004003,
  kPVIPCReceiveTooLarge = 0x10004004,  // message and trailer did not fit; it was destroyed
  kPVIPCReceiveInterrupted = 0x10004005,
  kPVIPCReceiveInvalidData = 0x10004008,  // a malformed or cut datagram, or a region refused
  kPVIPCReceiveFailed = 0x10004010,       // the connection failed while waiting
};

// Sends and/or receives, in that order, in the one buffer message.
//
// options: kPVIPCSendMsg, kPVIPCReceiveMsg or both, with the time-out flags as wanted.
// sendSize: bytes of the message to send (the header's size word is set from it).
// receiveSize: bytes the buffer offers for the message received and its trailer; a message
//   that does not fit is destroyed (its regions released, its reply right dropped) and gives
//   kPVIPCReceiveTooLarge.
// receivePort: the calling thread's reply port (answers, and kPVIPCNoReplyNotificationID when
//   the answer will never come), or a service's receive right (requests).
// timeout: milliseconds, used by the time-out flags only; 0 with a flag polls. A receive on the
//   reply port while no answer is owed to the thread waits only for its time-out, and without
//   one fails at once with kPVIPCReceiveFailed rather than wait for ever.
// notifyPort: must be 0.
//
// Sending: the remote disposition is kPVMsgTypeCopySend or kPVMsgTypeMoveSend to a send right,
// or kPVMsgTypeMoveSendOnce to a reply right received with a request (the answer; the right is
// used up whatever the result). The local disposition is kPVMsgTypeMakeSendOnce with the calling
// thread's reply port, or 0 with port 0. Every region of a descriptor with the deallocate flag
// leaves the sender with the call, whether the message is delivered or not (only a message
// whose size or descriptor count cannot be read gives kPVIPCSendInvalidData and touches
// nothing). Regions must be ones PVVMAllocate or a receipt handed out; another range gives
// kPVIPCSendInvalidData and is left alone. A region of address 0 travels as no region, and
// regions of 4 GiB or more cannot be described (the size word has 32 bits).
//
// Returns 0 when everything asked for was done; on a failed send nothing is received.
int32_t PVIPCMessage(void* message, uint32_t options, uint32_t sendSize, uint32_t receiveSize,
                     PVPortName receivePort, uint32_t timeout, PVPortName notifyPort);

// ---- Reply ports ----

// The calling thread's reply port, made on first use and kept until the thread destroys it or
// ends. Never dead; 0 only when every port name is in use.
PVPortName PVIPCReplyPortGet();
// Hands the port back after a request that was not sent; it stays the thread's reply port.
void PVIPCReplyPortHandBack(PVPortName port);
// Destroys the calling thread's reply port (a name that is not it is ignored): whatever answer
// is still on its way will never be taken for a later one, and the next PVIPCReplyPortGet makes
// a new port with a new name.
void PVIPCReplyPortDestroy(PVPortName port);

// ---- Port names ----

// Releases one reference to a send right; drops a reply right unanswered (its client receives
// kPVIPCNoReplyNotificationID); closes a service's receive right (the service stops, its
// socket goes, and clients waiting on it receive the notification). 0 and the dead name are
// accepted and do nothing. Returns 0, or kPVIPCReceiveInvalidName for a name this process does
// not hold (a thread's reply port included: use PVIPCReplyPortDestroy).
int32_t PVIPCPortRelease(PVPortName port);

// ---- Serving many clients ----
//
// A connection's requests are served one at a time: once a request that wants an answer has
// been received from a connection, nothing more is read from it until that request's reply
// right is used up (answered, or released). A client that sends many requests at once so
// occupies one receiving thread, never all of them.

// Whether the client that sent the request of this reply right has gone (its connection is
// closed or broken) or the right is used up already: nobody waits for the answer any more, and
// work on it may stop. Any thread; one poll, no wait.
bool PVIPCReplyRightIsAbandoned(PVPortName right);

// What a service answers to a client it does not take (see PVIPCSetServiceLimits): writes the
// reply to a request of requestId into reply (kPVIPCMaxMessageSize bytes, header ports 0) and
// returns its size, or 0 to answer nothing.
using TPVIPCRefusal = uint32_t (*)(int32_t requestId, void* reply);

// Limits the clients of the service whose receive right is service. Past maxConnections
// connections at once (0: no limit but the descriptors'), a new client is accepted only to be
// refused: its first request, when it has sent one already, gets refusal's reply, and the
// connection is closed. When the process has no descriptor left for a new connection, one
// descriptor kept in reserve accepts it to refuse it alike, and the service stops accepting
// for a moment (kPVIPCAcceptPauseMilliseconds) instead of trying again at once. Returns 0, or
// kPVIPCReceiveInvalidName for a name that is no receive right.
int32_t PVIPCSetServiceLimits(PVPortName service, size_t maxConnections, TPVIPCRefusal refusal);

// How long a service that ran out of descriptors waits before it accepts again.
inline constexpr uint32_t kPVIPCAcceptPauseMilliseconds = 100;
