// A scripted peer for the transport tests: a forked process that checks a service in and
// answers each request as the request asks (echo, fresh region, error, wrong form, late, drop,
// never, exit), and the client-side helpers that build those requests.
//
// A request is: header (complex), descriptors, then four body words: behaviour, argument and
// two tag words that the answer carries back, so a test can tell whose answer it got.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/vm/vm.h"

namespace transport_test {

enum EBehaviour : uint32_t {
  kEcho = 1,       // the request's regions come back, first and last byte of each plus one
  kFresh = 2,      // one new region of `argument` bytes, byte i = i * 7; the request's go
  kError = 3,      // a simple 36-byte answer with return code `argument`
  kWrongForm = 4,  // an answer of 60 bytes, no descriptor
  kLate = 5,       // echo after `argument` milliseconds
  kDrop = 6,       // the reply right is dropped unanswered
  kNever = 7,      // the right is kept and never used
  kExit = 8,       // the peer process ends at once
  kForkNever = 9,  // the peer forks a child that writes its pid to the path in the body's
                   // region and waits to be killed; the right is kept unanswered
};

inline constexpr int32_t kRequestID = 5000;
inline constexpr int32_t kReplyID = kRequestID + 100;

struct TRegion {
  uint64_t address;
  uint32_t size;
};

struct TBody {
  uint32_t behaviour, argument, tag0, tag1;
};

inline uint32_t BodyOffset(uint32_t descriptors) {
  return kPVMsgFirstDescriptorOffset + descriptors * kPVMsgDescriptorSize;
}

// Writes a request into buffer and returns its size.
inline uint32_t BuildRequest(uint8_t* buffer, PVPortName server, PVPortName reply,
                             const std::vector<TRegion>& regions, const TBody& body,
                             uint8_t deallocate = 1) {
  const auto count = static_cast<uint32_t>(regions.size());
  TPVMessageHeader header{kPVMsgBitsRequest, 0, server, reply, 0, kRequestID};
  if (reply == kPVPortNull) header.bits = kPVMsgBitsComplex | kPVMsgTypeCopySend;
  std::memcpy(buffer, &header, sizeof header);
  pvbase::StoreHost<uint32_t>(buffer + kPVMsgDescriptorCountOffset, count);
  for (uint32_t i = 0; i < count; ++i) {
    PVIPCStoreDescriptor(buffer + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize,
                         TPVOutOfLineDescriptor{regions[i].address, deallocate, kPVMsgVirtualCopy,
                                                0, kPVMsgOutOfLineDescriptor, regions[i].size});
  }
  std::memcpy(buffer + BodyOffset(count), &body, sizeof body);
  return BodyOffset(count) + sizeof body;
}

inline uint32_t DescriptorCount(const uint8_t* message) {
  const auto* header = reinterpret_cast<const TPVMessageHeader*>(message);
  return (header->bits & kPVMsgBitsComplex)
             ? pvbase::LoadHost<uint32_t>(message + kPVMsgDescriptorCountOffset)
             : 0;
}

inline TPVOutOfLineDescriptor Descriptor(const uint8_t* message, uint32_t i) {
  return PVIPCLoadDescriptor(message + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize);
}

inline void ReleaseRegions(const uint8_t* message) {
  const uint32_t count = DescriptorCount(message);
  for (uint32_t i = 0; i < count && i < kPVMsgMaxDescriptors; ++i) {
    const TPVOutOfLineDescriptor d = Descriptor(message, i);
    PVVMDeallocate(d.address, d.size);
  }
}

// Answers one request that arrived in message (received with its reply right).
inline void Answer(uint8_t* message) {
  auto* header = reinterpret_cast<TPVMessageHeader*>(message);
  const uint32_t count = DescriptorCount(message);
  TBody body;
  std::memcpy(&body, message + BodyOffset(count), sizeof body);
  const PVPortName right = header->remotePort;
  alignas(8) uint8_t reply[512] = {};
  auto* out = reinterpret_cast<TPVMessageHeader*>(reply);
  *out = TPVMessageHeader{
      kPVMsgBitsComplex | kPVMsgTypeMoveSendOnce, 0, right, kPVPortNull, 0, header->id + 100};
  uint32_t size = 0;
  switch (body.behaviour) {
    case kLate:
      std::this_thread::sleep_for(std::chrono::milliseconds(body.argument));
      [[fallthrough]];
    case kEcho:
      std::memcpy(reply + sizeof(TPVMessageHeader), message + sizeof(TPVMessageHeader),
                  BodyOffset(count) + sizeof body - sizeof(TPVMessageHeader));
      for (uint32_t i = 0; i < count; ++i) {
        TPVOutOfLineDescriptor d = Descriptor(message, i);
        if (d.address) {
          auto* bytes = reinterpret_cast<uint8_t*>(d.address);
          bytes[0]++;
          bytes[d.size - 1]++;
        }
        d.deallocate = 1;
        PVIPCStoreDescriptor(reply + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize, d);
      }
      size = BodyOffset(count) + sizeof body;
      break;
    case kFresh: {
      ReleaseRegions(message);
      uint64_t address = 0;
      PVVMAllocate(&address, body.argument, kPVVMFlagsRegion);
      for (uint32_t i = 0; i < body.argument; ++i)
        reinterpret_cast<uint8_t*>(address)[i] = static_cast<uint8_t>(i * 7);
      pvbase::StoreHost<uint32_t>(reply + kPVMsgDescriptorCountOffset, 1);
      PVIPCStoreDescriptor(
          reply + kPVMsgFirstDescriptorOffset,
          TPVOutOfLineDescriptor{address, 1, 1, 0, kPVMsgOutOfLineDescriptor, body.argument});
      std::memcpy(reply + BodyOffset(1), &body, sizeof body);
      size = BodyOffset(1) + sizeof body;
      break;
    }
    case kError:
      ReleaseRegions(message);
      out->bits = kPVMsgTypeMoveSendOnce;
      std::memcpy(reply + 24, kPVIPCDataRepresentation, 8);
      pvbase::StoreHost<uint32_t>(reply + 32, body.argument);
      size = 36;
      break;
    case kWrongForm:
      ReleaseRegions(message);
      out->bits = kPVMsgTypeMoveSendOnce;
      std::memcpy(reply + 24, &body, sizeof body);
      size = 60;
      break;
    case kDrop:
      ReleaseRegions(message);
      PVIPCPortRelease(right);
      return;
    case kNever:
      ReleaseRegions(message);
      return;
    case kExit:
      _exit(0);
    case kForkNever: {
      const std::string path(reinterpret_cast<const char*>(Descriptor(message, 0).address));
      const pid_t child = fork();
      if (child == 0) {
        const std::string pid = std::to_string(getpid());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
          close(fd);
        for (;;) pause();
      }
      ReleaseRegions(message);
      return;
    }
    default:
      ReleaseRegions(message);
      PVIPCPortRelease(right);
      return;
  }
  PVIPCMessage(reply, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
}

inline void Serve(PVPortName port) {
  alignas(8) uint8_t message[4096];
  for (;;) {
    const int32_t result =
        PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, port, 0, kPVPortNull);
    if (result == kPVIPCReceiveInvalidName) return;
    if (result == kPVIPCSuccess) Answer(message);
  }
}

// A peer process serving `service` with `threads` receiving threads, started in the
// constructor (the service is checked in when it returns, or pid is -1) and killed by its pid
// in Kill or the destructor.
class TPeer {
 public:
  explicit TPeer(const std::string& service, int threads = 4) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      PVPortName port = 0;
      if (PVNamesCheckIn(service.c_str(), &port) != kPVNamesSuccess) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      std::vector<std::thread> servers;
      for (int i = 1; i < threads; ++i) servers.emplace_back(Serve, port);
      Serve(port);
      _exit(0);
    }
    close(ready[1]);
    char byte;
    if (pid > 0 && read(ready[0], &byte, 1) == 1) {
      fPid = pid;
    } else if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
  }
  ~TPeer() { Kill(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  pid_t Pid() const { return fPid; }
  void Kill() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
    fPid = -1;
  }

 private:
  pid_t fPid = -1;
};

}  // namespace transport_test
