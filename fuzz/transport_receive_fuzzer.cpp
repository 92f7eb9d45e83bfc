// Feeds arbitrary datagrams to the receiving side of the transport, through a real
// SOCK_SEQPACKET socket pair, with and without memfds attached.
//
// Input: byte 0 chooses the memfds sent along (bits 0-1: how many, bit 2: sealed against
// shrinking, growing and writing, bits 3-4: their size: 4096, 8192, 4095 or 0 bytes); bytes
// 1-2 are the receive size (little-endian); the rest is the datagram. Whatever arrives is
// either refused or delivered with every descriptor address the transport's own; nothing a
// datagram brings outlives it (descriptors, regions).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "platform/base/byte_order.h"
#include "platform/base/open_descriptors_testing.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

using pvbase::OpenDescriptors;

struct TPair {
  TPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      sender.Reset(fds[0]);
      receiver.Reset(fds[1]);
    }
    buffer = std::make_unique<uint8_t[]>(kPVWireMaxDatagram);
  }
  pvbase::TUniqueFd sender, receiver;
  std::unique_ptr<uint8_t[]> buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TPair pair;
  if (size < 3) return 0;
  const uint8_t choice = data[0];
  const uint32_t receiveSize = pvbase::LoadHost<uint16_t>(data + 1);
  data += 3;
  size -= 3;
  if (size == 0) return 0;  // an empty datagram would read as end-of-file

  const size_t descriptorsBefore = OpenDescriptors();
  const uint64_t regionsBefore = PVVMRegionCount();
  {
    static const off_t kSizes[4] = {4096, 8192, 4095, 0};
    pvbase::TUniqueFd memfds[3];
    int raw[3];
    const size_t count = choice & 3;
    for (size_t i = 0; i < count; ++i) {
      memfds[i].Reset(memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      Require(memfds[i].Valid() && ftruncate(memfds[i].Get(), kSizes[(choice >> 3) & 3]) == 0,
              "memfd");
      if (choice & 4)
        fcntl(memfds[i].Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
      raw[i] = memfds[i].Get();
    }
    iovec iov{const_cast<uint8_t*>(data), size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof raw)];
    if (count > 0) {
      m.msg_control = control;
      m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      if (cmsghdr* c = CMSG_FIRSTHDR(&m)) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), raw, sizeof(int) * count);
      }
    }
    if (sendmsg(pair.sender.Get(), &m, MSG_NOSIGNAL) < 0) return 0;
  }

  pvbase::TUniqueFd fds[kPVWireMaxFds];
  size_t fdCount = 0;
  int flags = 0;
  const ssize_t got =
      PVWireReceive(pair.receiver.Get(), pair.buffer.get(), 0, &flags, fds, &fdCount);
  Require(got == static_cast<ssize_t>(size) || (flags & MSG_TRUNC),
          "the datagram arrives whole or marked cut");
  {
    TPVWireIncoming incoming;  // owns the descriptors that came until it goes, at the block's end
    if (incoming.Parse(pair.buffer.get(), static_cast<size_t>(got), flags, fds, fdCount) ==
        kPVIPCSuccess) {
      alignas(8) uint8_t message[kPVIPCMaxMessageSize + kPVIPCTrailerSize];
      const uint32_t offered =
          receiveSize < sizeof message ? receiveSize : static_cast<uint32_t>(sizeof message);
      if (incoming.Deliver(message, offered) == kPVIPCSuccess) {
        const auto* header = reinterpret_cast<const TPVMessageHeader*>(message);
        Require(
            header->size == incoming.MessageSize() && header->size + kPVIPCTrailerSize <= offered,
            "size word");
        const uint32_t count =
            (header->bits & kPVMsgBitsComplex)
                ? pvbase::LoadHost<uint32_t>(message + kPVMsgDescriptorCountOffset)
                : 0;
        Require(count <= kPVMsgMaxDescriptors, "descriptor count");
        for (uint32_t i = 0; i < count; ++i) {
          const TPVOutOfLineDescriptor d =
              PVIPCLoadDescriptor(message + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize);
          Require((d.address == 0) == (d.size == 0),
                  "a region has an address and a size, or neither");
          if (d.address == 0) continue;
          Require(PVVMRegionFind(d.address, d.size, nullptr),
                  "a delivered region is the receiver's");
          const auto* bytes = reinterpret_cast<const volatile uint8_t*>(d.address);
          (void)bytes[d.size - 1];  // mapped to its last byte
          PVVMDeallocate(d.address, d.size);
        }
      }
    }
  }
  Require(PVVMRegionCount() == regionsBefore, "no region outlives its datagram");
  for (auto& fd : fds) fd.Reset();
  Require(OpenDescriptors() == descriptorsBefore, "no descriptor outlives its datagram");
  return 0;
}
