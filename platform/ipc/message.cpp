// The message layer: the port table, the client side (send rights, reply ports, the
// connection per thread and service) and the server side (receive rights, reply rights).
//
// A send right names a service; each thread that sends on it has its own connection to it, on
// which the answers of that thread's requests come back, so a thread's reply port is the set
// of its connections. Each request carries a sequence number; the server's transport answers
// it once, with the reply or with the no-reply frame when the right is dropped, and a closed
// connection stands for a server that ended. A thread that destroys its reply port closes its
// connections, so that an answer still on its way can never be taken for a later one.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/base/bounded_reader.h"
#include "platform/base/byte_order.h"
#include "platform/base/eintr.h"
#include "platform/base/process_static.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/ipc_limits_testing.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/vm/vm.h"

namespace {

// ---- Bounds (ipc.h), lowered by tests only ----

std::atomic<uint32_t> sMaxUnreadReplies{kPVIPCMaxUnreadReplies};
std::atomic<uint64_t> sMaxUnreadReplyBytes{kPVIPCMaxUnreadReplyBytes};
std::atomic<unsigned> sPortNameBits{kPVIPCPortNameBits};

// ---- Descriptors and fork ----

// Every socket and epoll descriptor of the transport is listed here, so that a child made by
// fork closes them all at once: it never talks on its parent's connections and never holds a
// client's connection open after the parent ended. The generation tells owners in the child
// that their descriptor is gone.
struct TForkRegistry {
  void ForkPrepare() { lock.lock(); }
  void ForkParent() { lock.unlock(); }
  void ForkChild() {
    for (int fd : fds) ::close(fd);
    fds.clear();
    generation.fetch_add(1);
    lock.unlock();
  }

  std::mutex lock;
  std::unordered_set<int> fds;
  std::atomic<uint64_t> generation{0};
};

// Never destroyed: threads may end during exit.
TForkRegistry& Registry() {
  static pvbase::TProcessStatic<TForkRegistry> sRegistry;
  return *sRegistry;
}

uint64_t Generation() { return Registry().generation.load(std::memory_order_relaxed); }

class TTransportFd {
 public:
  TTransportFd() = default;
  explicit TTransportFd(pvbase::TUniqueFd fd) : fGeneration(Generation()) {
    if (!fd) return;
    std::lock_guard guard(Registry().lock);
    fFd = fd.Release();
    Registry().fds.insert(fFd);
  }
  ~TTransportFd() { Reset(); }
  TTransportFd(TTransportFd&& other) noexcept
      : fFd(std::exchange(other.fFd, -1)), fGeneration(other.fGeneration) {}
  TTransportFd& operator=(TTransportFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fFd = std::exchange(other.fFd, -1);
      fGeneration = other.fGeneration;
    }
    return *this;
  }
  TTransportFd(const TTransportFd&) = delete;
  TTransportFd& operator=(const TTransportFd&) = delete;

  // -1 when nothing is held or the descriptor was the parent's.
  int Get() const { return fFd >= 0 && fGeneration == Generation() ? fFd : -1; }
  bool Valid() const { return Get() >= 0; }
  void Reset() {
    if (fFd < 0) return;
    if (fGeneration == Generation()) {
      std::lock_guard guard(Registry().lock);
      Registry().fds.erase(fFd);
      ::close(fFd);
    }
    fFd = -1;
  }

 private:
  int fFd = -1;
  uint64_t fGeneration = 0;
};

// ---- Time ----

int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What poll and epoll_wait take: -1 without a deadline, else the milliseconds left (0 at most).
int Remaining(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowMilliseconds();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// ---- The port table ----

struct TSendService {
  std::shared_ptr<TPVServiceAddress> address;
  std::string key;
  uint32_t references = 1;
};

struct TReceiveService;

struct TServerConnection {
  TTransportFd fd;
  uint64_t id = 0;
  std::weak_ptr<TReceiveService> service;
  // Held by the one thread that reads the connection: its requests are taken one at a time,
  // in the order they were sent.
  std::atomic<bool> reading{false};
  // Whether the service still lists it (TReceiveService::connections), kept beside the map so
  // that a thread holding it asks without the service's lock.
  std::atomic<bool> listed{false};
  // A request of it waits for its answer: it is out of the epoll set and not read until the
  // request's reply right is used up (Answered).
  std::atomic<bool> answering{false};
  // A thread reads it alone (TThreadState::held): it stays out of the epoll set after an answer.
  std::atomic<bool> held{false};
  // The replies sent since its send queue was last seen empty, and their memfd bytes: what its
  // client may have left unread (ipc.h).
  std::atomic<uint32_t> unreadReplies{0};
  std::atomic<uint64_t> unreadBytes{0};
};

struct TReceiveService {
  std::shared_ptr<TPVServiceAddress> address;
  ino_t socketInode = 0;
  TTransportFd listener;
  TTransportFd epoll;
  TTransportFd wake;  // an eventfd: readable once the service is closed
  std::mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<TServerConnection>> connections;
  std::atomic<size_t> connectionCount{0};  // connections.size(), written under lock, read without
  uint64_t nextId = 3;  // 0 is the listener's, 1 the wake event's, 2 the pause timer's
  std::atomic<bool> closed{false};
  // Threads waiting in epoll_wait without a time-out: while one does, another may wait on the
  // service's one connection alone (TThreadState::held).
  std::atomic<int> waiters{0};
  // The limits of PVIPCSetServiceLimits: connections at most (0: none), the refusal's reply.
  std::atomic<size_t> maxConnections{0};
  std::atomic<TPVIPCRefusal> refusal{nullptr};
  // A descriptor held back (of /dev/null) so that a client can be accepted and refused when the
  // process has none left; the pause timer, readable when the listener is to be heard again.
  std::mutex reserveLock;
  TTransportFd reserve;
  TTransportFd pause;
  std::atomic<bool> paused{false};
  // Clients past the limit, in the epoll set until their first request comes (it gets the
  // refusal) or kPVIPCRefusingAtMost newer ones push them out; under lock.
  std::map<uint64_t, TTransportFd> refusing;
};
// Refused clients waiting for their first request at most, per service.
constexpr size_t kPVIPCRefusingAtMost = 16;
// How long the client accepted with the reserve descriptor may take to send its first request
// (the reserve serves one client per pause).
constexpr int kPVIPCReserveWaitMilliseconds = 10;
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kPauseId = 2;

struct TReplyRight {
  std::shared_ptr<TServerConnection> connection;
  uint64_t sequence = 0;
};

using TEntry =
    std::variant<std::shared_ptr<TSendService>, std::shared_ptr<TReceiveService>, TReplyRight>;

// A plain mutex, not a reader-writer lock: the child of a fork unlocks what its parent's
// forking thread locked, which only a plain mutex allows (look-ups under it are a hash probe).
struct TPortTable {
  using TEntries = std::unordered_map<PVPortName, TEntry>;

  // A child made by fork must not inherit the table locked by a thread that does not exist in
  // it; it keeps the table's names.
  void ForkPrepare() { lock.lock(); }
  void ForkParent() { lock.unlock(); }
  void ForkChild() { lock.unlock(); }

  std::mutex lock;
  TEntries entries;
  std::unordered_map<std::string, PVPortName> sendRightsByService;
  // The reply ports of this process's threads, which share the table's names without entries.
  std::unordered_set<PVPortName> replyPorts;
  uint32_t nextName = 0x100;
  // Entries of used reply rights kept for the next ones (emptied), so that the right each
  // request brings costs the table no allocation.
  std::vector<TEntries::node_type> spareEntries;
};
constexpr size_t kSpareEntries = 16;

// A name that no entry and no reply port holds, under the table's lock; 0 when every name of
// the name space is in use. 0 and the dead name are never given.
PVPortName FreeName(TPortTable& table) {
  const uint64_t space = uint64_t{1} << sPortNameBits.load(std::memory_order_relaxed);
  const auto mask = static_cast<uint32_t>(space - 1);
  for (uint64_t tried = 0; tried < space; ++tried) {
    const uint32_t name = table.nextName++ & mask;
    if (PVPortIsValid(name) && !table.entries.contains(name) && !table.replyPorts.contains(name))
      return name;
  }
  return kPVPortNull;
}

// Lists entry under a free name, which it returns; under the table's lock. 0 when no name is
// free or the name is taken after all: a name never stands for two rights.
PVPortName AddEntry(TPortTable& table, TEntry entry) {
  const PVPortName name = FreeName(table);
  if (name == kPVPortNull) return kPVPortNull;
  return table.entries.try_emplace(name, std::move(entry)).second ? name : kPVPortNull;
}

// The same for a reply right, in an entry kept from a used one when there is one.
PVPortName AddReplyRight(TPortTable& table, TReplyRight right) {
  if (table.spareEntries.empty()) return AddEntry(table, std::move(right));
  const PVPortName name = FreeName(table);
  if (name == kPVPortNull) return kPVPortNull;
  TPortTable::TEntries::node_type entry = std::move(table.spareEntries.back());
  table.spareEntries.pop_back();
  entry.key() = name;
  entry.mapped() = std::move(right);
  auto inserted = table.entries.insert(std::move(entry));
  if (inserted.inserted) return name;
  inserted.node.mapped() = TEntry{};
  table.spareEntries.push_back(std::move(inserted.node));
  return kPVPortNull;
}

// Never destroyed: threads may end during exit.
TPortTable& Table() {
  static pvbase::TProcessStatic<TPortTable> sTable;
  return *sTable;
}

// A reply port for the calling thread: a name listed as in use until DropReplyPortName.
PVPortName NewReplyPortName() {
  TPortTable& table = Table();
  std::lock_guard guard(table.lock);
  const PVPortName name = FreeName(table);
  if (name != kPVPortNull) table.replyPorts.insert(name);
  return name;
}

void DropReplyPortName(PVPortName name) {
  if (name == kPVPortNull) return;
  TPortTable& table = Table();
  std::lock_guard guard(table.lock);
  table.replyPorts.erase(name);
}

template <typename T>
T Find(PVPortName port) {
  TPortTable& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.entries.find(port);
  if (it == table.entries.end()) return T{};
  if (auto* value = std::get_if<T>(&it->second)) return *value;
  return T{};
}

std::string ServiceKey(const TPVServiceAddress& address) {
  return std::to_string(address.directoryDevice) + ":" + std::to_string(address.directoryInode) +
         "/" + address.name;
}

// ---- The client side: per thread ----

struct TClientConnection {
  PVPortName port = kPVPortNull;
  std::weak_ptr<TSendService> service;
  TTransportFd fd;
  uint64_t outstanding = 0;  // the sequence whose answer is awaited, 0 for none
};

// Puts a connection that a thread held back into its service's epoll set (unless it was closed
// meanwhile) and gives up the claim on it.
void ReleaseHeld(std::shared_ptr<TServerConnection>& held) {
  std::shared_ptr<TServerConnection> connection = std::move(held);
  held.reset();
  if (!connection) return;
  connection->held.store(false, std::memory_order_release);
  std::shared_ptr<TReceiveService> service = connection->service.lock();
  if (service && !service->closed && connection->fd.Valid() && service->epoll.Valid()) {
    if (connection->listed.load(std::memory_order_acquire) &&
        !connection->answering.load(std::memory_order_acquire)) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = connection->id;
      epoll_ctl(service->epoll.Get(), EPOLL_CTL_ADD, connection->fd.Get(), &event);
    }
  }
  connection->reading.store(false, std::memory_order_release);
}

// A thread's datagram buffer starts on a page boundary. The kernel copies a datagram out of a
// buffer that starts on a page boundary too, and on many CPUs that copy runs at a fraction of
// its speed when the destination lies a few bytes past the source's page offset, as a buffer
// from the heap does.
constexpr size_t kDatagramBufferAlignment = 4096;
struct TDatagramBufferDelete {
  void operator()(uint8_t* buffer) const {
    ::operator delete[](buffer, std::align_val_t{kDatagramBufferAlignment});
  }
};

struct TThreadState {
  PVPortName replyPort = kPVPortNull;
  uint64_t nextSequence = 1;
  uint64_t generation = 0;
  std::vector<TClientConnection> connections;
  std::unique_ptr<uint8_t[], TDatagramBufferDelete>
      buffer;  // one datagram, made on the first receive

  // The server side: the connection this thread answered last, whose client usually sends its
  // next request on it at once, so the thread looks there before it waits on every connection.
  // A look that finds nothing doubles the number of answers before the next look (up to
  // kPVIPCMaxSkip); a run of kPVIPCMaxRun requests taken there lets the others have their turn.
  std::weak_ptr<TServerConnection> lastAnswered;
  uint32_t skipPenalty = 0;
  uint32_t skipLeft = 0;
  uint32_t run = 0;
  // The connection this thread reads alone, blocking in recvmsg as a peer of one connection
  // does, out of the epoll set and claimed (its reading flag set) until the thread lets it go.
  // Held only while it is the service's one connection and another thread waits on the whole
  // service, so that a new client is still heard; given back when either stops being so, when
  // the thread receives on another port or with a time-out, and when the thread ends.
  std::shared_ptr<TServerConnection> held;
  // The service whose receive right this thread received on last, so that the next receive on
  // it finds the service without the port table. Weak: a released right closes its service's
  // descriptors when the last holder goes, whatever its threads remember.
  PVPortName receivePort = kPVPortNull;
  std::weak_ptr<TReceiveService> receiveService;

  TThreadState() = default;
  ~TThreadState() {
    ReleaseHeld(held);
    DropReplyPortName(replyPort);
  }
  TThreadState(const TThreadState&) = delete;
  TThreadState& operator=(const TThreadState&) = delete;

  // After fork the child's copies of the connections are closed already (ForkChild): forget
  // them, so that the next send connects afresh.
  void CheckFork() {
    if (generation == Generation()) return;
    connections.clear();
    generation = Generation();
  }
  uint8_t* Buffer() {
    if (!buffer)
      buffer.reset(new (std::align_val_t{kDatagramBufferAlignment}) uint8_t[kPVWireMaxDatagram]);
    return buffer.get();
  }
};

// Destroyed when the thread ends: its connections close with it.
thread_local TThreadState tThread;

// The server's receiving threads need a datagram buffer too.
uint8_t* ThreadBuffer() { return tThread.Buffer(); }

bool ConnectionBroken(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED;
}

// Sends the built datagram on fd, within the deadline. 0, or the errno of the failure. Without
// a deadline a client's send waits for room; a server's (mayWait false) never does: a client
// that does not read its answers gets EAGAIN, not a blocked server thread.
int SendDatagram(int fd, TPVWireOutgoing& outgoing, int64_t deadline, bool mayWait = true) {
  for (;;) {
    const int wait = deadline >= 0 || !mayWait ? MSG_DONTWAIT : 0;
    const ssize_t sent = pvbase::RetryOnEINTR([&] {
      const int flags = MSG_NOSIGNAL | wait;
      return outgoing.Gathered() ? send(fd, outgoing.Gathered(), outgoing.GatheredSize(), flags)
                                 : sendmsg(fd, outgoing.Message(), flags);
    });
    if (sent >= 0) return 0;
    if (errno != EAGAIN || deadline < 0) return errno;
    // An interrupted wait goes round again: the send, then a wait for the time left.
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, Remaining(deadline));
    if (ready == 0) return ETIMEDOUT;
  }
}

TClientConnection* ConnectionFor(PVPortName port, const std::shared_ptr<TSendService>& service) {
  auto& list = tThread.connections;
  for (auto it = list.begin(); it != list.end();) {
    if (it->service.expired()) {
      it = list.erase(it);
      continue;
    }
    if (it->port == port) return &*it;
    ++it;
  }
  TClientConnection made;
  made.port = port;
  made.service = service;
  list.push_back(std::move(made));
  return &list.back();
}

// The service a send right names: from the thread's connection to it when it has one (the port
// table holds the only lasting reference, so the connection's weak one fails once the right is
// released), else from the table.
std::shared_ptr<TSendService> SendService(PVPortName port) {
  for (const auto& c : tThread.connections) {
    if (c.port != port) continue;
    if (auto service = c.service.lock()) return service;
    break;
  }
  return Find<std::shared_ptr<TSendService>>(port);
}

int32_t SendRequest(PVPortName port, const std::shared_ptr<TSendService>& service,
                    uint64_t sequence, TPVWireOutgoing& outgoing, int64_t deadline) {
  TClientConnection* connection = ConnectionFor(port, service);
  // A connection that is already open may lead to a server that has ended since: the first
  // attempt then fails at once and the second goes to whoever serves the name now.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connection->fd.Valid()) {
      connection->outstanding = 0;
      pvbase::TUniqueFd fd = PVIPCConnectService(*service->address, nullptr);
      if (!fd) return kPVIPCSendInvalidDestination;
      connection->fd = TTransportFd(std::move(fd));
      attempt = 1;  // a fresh connection that fails is not tried again
    }
    const int error = SendDatagram(connection->fd.Get(), outgoing, deadline);
    if (error == 0) {
      if (sequence != 0) connection->outstanding = sequence;
      return kPVIPCSuccess;
    }
    if (error == ETIMEDOUT) return kPVIPCSendTimedOut;
    if (!ConnectionBroken(error))
      return error == EMSGSIZE ? kPVIPCSendInvalidData : kPVIPCSendFailed;
    connection->fd.Reset();
  }
  return kPVIPCSendInvalidDestination;
}

void WriteNotification(void* buffer, PVPortName localPort) {
  TPVMessageHeader header{0, sizeof(TPVMessageHeader),   kPVPortNull, localPort,
                          0, kPVIPCNoReplyNotificationID};
  std::memcpy(buffer, &header, sizeof header);
  const TPVMessageTrailer trailer{0, kPVIPCTrailerSize};
  std::memcpy(static_cast<uint8_t*>(buffer) + sizeof header, &trailer, sizeof trailer);
}

int32_t ReceiveReply(void* message, uint32_t receiveSize, int64_t deadline) {
  const PVPortName replyPort = tThread.replyPort;
  for (;;) {
    pollfd polls[kPVMsgMaxDescriptors];
    TClientConnection* waiting[kPVMsgMaxDescriptors];
    nfds_t count = 0;
    for (auto& c : tThread.connections) {
      if (c.outstanding != 0 && c.fd.Valid() && count < kPVMsgMaxDescriptors) {
        polls[count] = pollfd{c.fd.Get(), POLLIN, 0};
        waiting[count++] = &c;
      }
    }
    if (count == 0) {
      // No answer is on its way: waiting would be for ever.
      if (deadline < 0) return kPVIPCReceiveFailed;
      poll(nullptr, 0, Remaining(deadline));
      return kPVIPCReceiveTimedOut;
    }
    // The usual case, one answer awaited and no time-out, waits in the receive itself.
    const bool single = count == 1 && deadline < 0;
    if (single) {
      polls[0].revents = POLLIN;
    } else {
      const int ready = poll(polls, count, Remaining(deadline));
      // Interrupted: round the loop again, which waits for the time left, not the whole limit.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return kPVIPCReceiveFailed;
      if (ready == 0) return kPVIPCReceiveTimedOut;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      TClientConnection& c = *waiting[i];
      uint8_t* buffer = tThread.Buffer();
      pvbase::TUniqueFd fds[kPVWireMaxFds];
      size_t fdCount = 0;
      int flags = 0;
      const ssize_t got =
          PVWireReceive(c.fd.Get(), buffer, single ? 0 : MSG_DONTWAIT, &flags, fds, &fdCount);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        // The server ended (or the connection broke) with the answer owed: the right that would
        // have carried it is gone.
        c.fd.Reset();
        c.outstanding = 0;
        if (receiveSize < sizeof(TPVMessageHeader) + kPVIPCTrailerSize)
          return kPVIPCReceiveTooLarge;
        WriteNotification(message, replyPort);
        return kPVIPCSuccess;
      }
      TPVWireIncoming incoming;
      int32_t result = incoming.Parse(buffer, static_cast<size_t>(got), flags, fds, fdCount);
      if (result == kPVIPCSuccess && incoming.Kind() == EPVWireKind::kRequest)
        result = kPVIPCReceiveInvalidData;
      if (result != kPVIPCSuccess) {
        // A server that sends what no transport would is not talked to again on this connection.
        c.fd.Reset();
        c.outstanding = 0;
        return result;
      }
      if (incoming.Sequence() != c.outstanding) continue;  // a late answer to an abandoned request
      c.outstanding = 0;
      if (incoming.Kind() == EPVWireKind::kNoReply) {
        if (receiveSize < sizeof(TPVMessageHeader) + kPVIPCTrailerSize)
          return kPVIPCReceiveTooLarge;
        WriteNotification(message, replyPort);
        return kPVIPCSuccess;
      }
      result = incoming.Deliver(message, receiveSize);
      if (result != kPVIPCSuccess) return result;
      static_cast<TPVMessageHeader*>(message)->localPort = replyPort;
      return kPVIPCSuccess;
    }
  }
}

// ---- The server side ----

constexpr uint32_t kPVIPCMaxSkip = 64;
constexpr uint32_t kPVIPCMaxRun = 16;

void CloseServerConnection(TReceiveService& service,
                           const std::shared_ptr<TServerConnection>& connection) {
  {
    std::lock_guard guard(service.lock);
    if (service.connections.erase(connection->id) != 0) {
      connection->listed.store(false, std::memory_order_release);
      service.connectionCount.store(service.connections.size(), std::memory_order_release);
    }
  }
  if (connection->fd.Valid()) {
    epoll_ctl(service.epoll.Get(), EPOLL_CTL_DEL, connection->fd.Get(), nullptr);
    // The client must see end-of-file now, even while reply rights still hold the connection.
    shutdown(connection->fd.Get(), SHUT_RDWR);
  }
}

// Answers the first request of a client that is not taken, when it has sent one already (or
// within waitMilliseconds), with the service's refusal; the caller closes fd. Its descriptors,
// if any came, are never installed: the receive offers no room for them.
void RefuseClient(const TReceiveService& service, int fd, int waitMilliseconds = 0) {
  const TPVIPCRefusal refusal = service.refusal.load(std::memory_order_acquire);
  if (refusal && waitMilliseconds > 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, waitMilliseconds);
  }
  uint8_t* buffer = ThreadBuffer();
  const ssize_t got = refusal ? recv(fd, buffer, kPVWireMaxDatagram, MSG_DONTWAIT) : -1;
  if (got < 0) return;
  // Only the frame and the message's id are looked at, behind the region table: the datagram
  // is never parsed, its descriptors never installed.
  pvbase::TBoundedReader datagram(buffer, static_cast<size_t>(got));
  TPVWireHeader frame;
  pvbase::TBoundedReader message;
  int32_t id = 0;
  if (!PVWireReadHeader(datagram, &frame) || frame.magic != kPVWireMagic ||
      frame.kind != static_cast<uint8_t>(EPVWireKind::kRequest) || frame.sequence == 0 ||
      !datagram.Skip(size_t{frame.regionCount} * sizeof(TPVWireRegion)) ||
      !datagram.ReadReader(sizeof(TPVMessageHeader), message) ||
      !message.ReadAt(offsetof(TPVMessageHeader, id), id)) {
    return;
  }
  alignas(8) uint8_t reply[kPVIPCMaxMessageSize];
  std::memset(reply, 0, sizeof(TPVMessageHeader));
  const uint32_t size = refusal(id, reply);
  TPVWireOutgoing outgoing;
  if (size == 0 ||
      outgoing.Build(EPVWireKind::kReply, frame.sequence, reply, size) != kPVIPCSuccess)
    return;
  sendmsg(fd, outgoing.Message(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Stops hearing the listener for kPVIPCAcceptPauseMilliseconds: the process has no descriptor
// for a new connection, and a listener heard at once would only fail again (level-triggered,
// every receiving thread would spin on it).
void PauseAccepting(TReceiveService& service) {
  if (service.paused.exchange(true)) return;
  epoll_ctl(service.epoll.Get(), EPOLL_CTL_DEL, service.listener.Get(), nullptr);
  itimerspec due{};
  due.it_value.tv_nsec = long{kPVIPCAcceptPauseMilliseconds} * 1000000;
  if (timerfd_settime(service.pause.Get(), 0, &due, nullptr) != 0) {
    // No timer: hear the listener again at once rather than never.
    service.paused.store(false);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerId;
    epoll_ctl(service.epoll.Get(), EPOLL_CTL_ADD, service.listener.Get(), &event);
  }
}

// The pause is over: the listener is heard again.
void ResumeAccepting(TReceiveService& service) {
  uint64_t expirations = 0;
  if (read(service.pause.Get(), &expirations, sizeof expirations) < 0)
    return;  // another thread took it
  if (!service.paused.exchange(false)) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  epoll_ctl(service.epoll.Get(), EPOLL_CTL_ADD, service.listener.Get(), &event);
}

// Accepts a connection with the reserve descriptor, to refuse it, and takes a new reserve.
void RefuseWithReserve(TReceiveService& service) {
  std::lock_guard guard(service.reserveLock);
  service.reserve.Reset();
  pvbase::TUniqueFd fd(accept4(service.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) RefuseClient(service, fd.Get(), kPVIPCReserveWaitMilliseconds);
  fd.Reset();  // before the new reserve, which takes its place
  service.reserve = TTransportFd(pvbase::TUniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
}

// Keeps a client past the limit until its first request comes, to refuse it then
// (TakeRefused); the oldest such client is closed when kPVIPCRefusingAtMost wait already.
void WaitToRefuse(TReceiveService& service, pvbase::TUniqueFd fd) {
  if (!service.refusal.load(std::memory_order_acquire)) return;
  TTransportFd pushedOut;
  std::lock_guard guard(service.lock);
  if (service.closed) return;
  if (service.refusing.size() >= kPVIPCRefusingAtMost) {
    pushedOut = std::move(service.refusing.begin()->second);
    service.refusing.erase(service.refusing.begin());
  }
  const uint64_t id = service.nextId++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (epoll_ctl(service.epoll.Get(), EPOLL_CTL_ADD, fd.Get(), &event) != 0) return;
  service.refusing.emplace(id, TTransportFd(std::move(fd)));
}

// The refused client of id, whose first request (or end) has come: answered and closed. False
// when id is no refused client's.
bool TakeRefused(TReceiveService& service, uint64_t id) {
  TTransportFd taken;
  {
    std::lock_guard guard(service.lock);
    auto it = service.refusing.find(id);
    if (it == service.refusing.end()) return false;
    taken = std::move(it->second);
    service.refusing.erase(it);
  }
  if (!taken.Valid()) return true;
  epoll_ctl(service.epoll.Get(), EPOLL_CTL_DEL, taken.Get(), nullptr);
  RefuseClient(service, taken.Get());
  return true;
}

// Connections accepted by one call at most, so that a client connecting without end does not
// keep the thread from the requests.
constexpr int kPVIPCAcceptsPerWake = 64;

void AcceptConnections(const std::shared_ptr<TReceiveService>& shared) {
  TReceiveService& service = *shared;
  for (int accepted = 0; accepted < kPVIPCAcceptsPerWake; ++accepted) {
    // A blocking socket, so that a thread holding it can wait in recvmsg; every other receive
    // and send on it passes MSG_DONTWAIT.
    pvbase::TUniqueFd fd;
    {
      // Not while another thread has let the reserve go to refuse a client with it: this accept
      // would take the reserve's place.
      std::lock_guard reserveHold(service.reserveLock);
      fd.Reset(accept4(service.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        RefuseWithReserve(service);
        PauseAccepting(service);
      }
      return;
    }
    if (!PVIPCPeerIsSameUser(fd.Get())) continue;  // a client of another user is refused
    const size_t most = service.maxConnections.load(std::memory_order_relaxed);
    if (most != 0 && service.connectionCount.load(std::memory_order_acquire) >= most) {
      WaitToRefuse(service, std::move(fd));
      continue;
    }
    auto connection = std::make_shared<TServerConnection>();
    connection->fd = TTransportFd(std::move(fd));
    connection->service = shared;
    {
      std::lock_guard guard(service.lock);
      if (service.closed) return;
      connection->id = service.nextId++;
      service.connections.emplace(connection->id, connection);
      connection->listed.store(true, std::memory_order_release);
      service.connectionCount.store(service.connections.size(), std::memory_order_release);
    }
    // Level-triggered and shared by every receiving thread: a datagram is read whole by one
    // receive and a connection by one thread at a time (its claim), so two threads that wake
    // for one connection take different requests in turn (or one finds nothing and waits
    // again); nothing needs re-arming after each request, and a request left unread by the
    // look on the answered connection wakes whoever waits.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = connection->id;
    epoll_ctl(service.epoll.Get(), EPOLL_CTL_ADD, connection->fd.Get(), &event);
  }
}

// The request of connection that waited for its answer has it (or never will): the connection
// is read again, through the epoll set unless a thread holds it.
void Answered(TServerConnection& connection) {
  if (!connection.answering.exchange(false, std::memory_order_acq_rel)) return;
  if (connection.held.load(std::memory_order_acquire)) return;
  std::shared_ptr<TReceiveService> service = connection.service.lock();
  if (!service || service->closed || !connection.fd.Valid() ||
      !connection.listed.load(std::memory_order_acquire)) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = connection.id;
  epoll_ctl(service->epoll.Get(), EPOLL_CTL_ADD, connection.fd.Get(), &event);
}

void SendNoReply(const TServerConnection& connection, uint64_t sequence) {
  if (!connection.fd.Valid()) return;
  TPVMessageHeader header{0, sizeof header, 0, 0, 0, kPVIPCNoReplyNotificationID};
  TPVWireOutgoing outgoing;
  if (outgoing.Build(EPVWireKind::kNoReply, sequence, &header, sizeof header) != kPVIPCSuccess)
    return;
  sendmsg(connection.fd.Get(), outgoing.Message(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Gives back the regions that Deliver mapped for message.
void ReleaseDeliveredRegions(const void* message) {
  uint32_t bits = 0;
  uint32_t size = 0;
  const pvbase::TBoundedReader header(message, sizeof(TPVMessageHeader));
  if (!header.ReadAt(offsetof(TPVMessageHeader, bits), bits) ||
      !header.ReadAt(offsetof(TPVMessageHeader, size), size) || (bits & kPVMsgBitsComplex) == 0) {
    return;
  }
  const pvbase::TBoundedReader delivered(message, size);
  uint32_t count = 0;
  if (!delivered.ReadAt(kPVMsgDescriptorCountOffset, count)) return;
  for (uint32_t i = 0; i < count && i < kPVMsgMaxDescriptors; ++i) {
    const size_t at = kPVMsgFirstDescriptorOffset + size_t{i} * kPVMsgDescriptorSize;
    uint64_t address = 0;
    uint32_t regionSize = 0;
    if (!delivered.ReadAt(at + offsetof(TPVOutOfLineDescriptor, address), address) ||
        !delivered.ReadAt(at + offsetof(TPVOutOfLineDescriptor, size), regionSize)) {
      return;
    }
    PVVMDeallocate(address, regionSize);
  }
}

// Takes one datagram from the connection if it is this thread's to read: 1 when a request was
// taken (or refused, with result set), 0 when there was nothing to take. held: the thread holds
// the connection (TThreadState::held) and waits in the receive until a datagram comes.
int TakeRequest(PVPortName port, const std::shared_ptr<TReceiveService>& service,
                const std::shared_ptr<TServerConnection>& connection, void* message,
                uint32_t receiveSize, int32_t* result, bool held = false) {
  // Another thread reading it now leaves the datagram to that thread, or (level-triggered) to
  // whoever waits next.
  if (!held && connection->reading.exchange(true, std::memory_order_acquire)) return 0;
  if (connection->answering.load(std::memory_order_acquire)) {
    // Its request in service is answered first; Answered puts it back into the epoll set.
    if (!held) connection->reading.store(false, std::memory_order_release);
    return 0;
  }
  uint8_t* buffer = ThreadBuffer();
  pvbase::TUniqueFd fds[kPVWireMaxFds];
  size_t fdCount = 0;
  int flags = 0;
  const ssize_t got =
      PVWireReceive(connection->fd.Get(), buffer, held ? 0 : MSG_DONTWAIT, &flags, fds, &fdCount);
  // A request that wants an answer stops the reading of its connection before the claim is let
  // go, so that no other thread takes the next request meanwhile.
  bool answering = false;
  pvbase::TBoundedReader datagram(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  TPVWireHeader frame;
  if (PVWireReadHeader(datagram, &frame)) {
    if (frame.kind == static_cast<uint8_t>(EPVWireKind::kRequest) && frame.sequence != 0) {
      answering = true;
      connection->answering.store(true, std::memory_order_release);
      if (!held) epoll_ctl(service->epoll.Get(), EPOLL_CTL_DEL, connection->fd.Get(), nullptr);
    }
  }
  if (!held) connection->reading.store(false, std::memory_order_release);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got <= 0) {  // the client's thread ended or destroyed its reply port
    CloseServerConnection(*service, connection);
    return 0;
  }
  TPVWireIncoming incoming;
  *result = incoming.Parse(buffer, static_cast<size_t>(got), flags, fds, fdCount);
  if (*result == kPVIPCSuccess && incoming.Kind() != EPVWireKind::kRequest)
    *result = kPVIPCReceiveInvalidData;
  if (*result != kPVIPCSuccess) {
    CloseServerConnection(*service, connection);
    return 1;
  }
  *result = incoming.Deliver(message, receiveSize);
  if (*result != kPVIPCSuccess) {
    // The request is destroyed, and with it its reply right: the client hears so at once.
    if (incoming.Sequence() != 0) SendNoReply(*connection, incoming.Sequence());
    if (answering) Answered(*connection);
    return 1;
  }
  auto* header = static_cast<TPVMessageHeader*>(message);
  header->localPort = port;
  if (incoming.Sequence() != 0) {
    // Nothing more is read from the connection until this request is answered (Answered).
    PVPortName right = kPVPortNull;
    {
      TPortTable& table = Table();
      std::lock_guard guard(table.lock);
      right = AddReplyRight(table, TReplyRight{connection, incoming.Sequence()});
    }
    if (right == kPVPortNull) {
      // No name is free for its right: the request is destroyed as one too large is, and its
      // client hears so at once.
      ReleaseDeliveredRegions(message);
      SendNoReply(*connection, incoming.Sequence());
      Answered(*connection);
      return 0;
    }
    header->remotePort = right;
    header->bits |= kPVMsgTypeMoveSendOnce;
  }
  return 1;
}

// The connection this thread answered last, when it belongs to service, is still served and
// is due a look; null otherwise.
std::shared_ptr<TServerConnection> LastAnswered(const std::shared_ptr<TReceiveService>& service) {
  TThreadState& t = tThread;
  if (t.skipLeft > 0) {
    --t.skipLeft;
    return nullptr;
  }
  if (t.run >= kPVIPCMaxRun) {
    t.run = 0;
    return nullptr;
  }
  std::shared_ptr<TServerConnection> last = t.lastAnswered.lock();
  if (!last || !last->fd.Valid() || last->service.lock() != service) return nullptr;
  return last;
}

// Whether a thread may go on holding connection: the service's one connection, while another
// thread waits on the whole service without a time-out and so hears a new client.
bool MayHold(TReceiveService& service, const TServerConnection& connection) {
  if (service.closed || !connection.fd.Valid() || service.waiters.load() == 0) return false;
  return service.connectionCount.load(std::memory_order_acquire) == 1 &&
         connection.listed.load(std::memory_order_acquire);
}

// The connection this thread answered last, taken out of the epoll set and claimed, when the
// thread may hold it; null otherwise.
std::shared_ptr<TServerConnection> HoldCandidate(const std::shared_ptr<TReceiveService>& service) {
  std::shared_ptr<TServerConnection> last = tThread.lastAnswered.lock();
  if (!last || last->service.lock() != service || !MayHold(*service, *last)) return nullptr;
  if (last->reading.exchange(true, std::memory_order_acquire)) return nullptr;
  if (last->answering.load(std::memory_order_acquire) ||
      epoll_ctl(service->epoll.Get(), EPOLL_CTL_DEL, last->fd.Get(), nullptr) != 0) {
    last->reading.store(false, std::memory_order_release);
    return nullptr;
  }
  last->held.store(true, std::memory_order_release);
  return last;
}

int32_t ReceiveRequest(PVPortName port, void* message, uint32_t receiveSize, int64_t deadline) {
  TThreadState& t = tThread;
  std::shared_ptr<TReceiveService> service;
  if (port == t.receivePort) service = t.receiveService.lock();
  if (!service) {
    service = Find<std::shared_ptr<TReceiveService>>(port);
    t.receivePort = port;
    t.receiveService = service;
  }
  // A right released since it was remembered has its service closed: the same answer as a
  // name the table no longer holds.
  if (!service || !service->epoll.Valid()) return kPVIPCReceiveInvalidName;
  if (service->closed) return kPVIPCReceiveInvalidName;
  if (t.held && (deadline >= 0 || t.held->service.lock() != service)) ReleaseHeld(t.held);
  if (deadline < 0) {
    if (!t.held) t.held = HoldCandidate(service);
    if (t.held) {
      if (MayHold(*service, *t.held)) {
        int32_t result = kPVIPCSuccess;
        if (TakeRequest(port, service, t.held, message, receiveSize, &result, true) != 0)
          return result;
      }
      // The connection ended, or the service has more than it now, or nobody else waits on it.
      ReleaseHeld(t.held);
    }
  }
  if (auto last = LastAnswered(service)) {
    int32_t result = kPVIPCSuccess;
    if (TakeRequest(port, service, last, message, receiveSize, &result) != 0) {
      t.skipPenalty = 0;
      ++t.run;
      return result;
    }
    t.skipPenalty = std::min(kPVIPCMaxSkip, t.skipPenalty * 2 + 1);
    t.skipLeft = t.skipPenalty;
  }
  t.run = 0;
  for (;;) {
    if (service->closed) return kPVIPCReceiveInvalidName;
    epoll_event event;
    if (deadline < 0) service->waiters.fetch_add(1);
    const int ready = epoll_wait(service->epoll.Get(), &event, 1, Remaining(deadline));
    if (deadline < 0) service->waiters.fetch_sub(1);
    // Interrupted: round the loop again, which waits for the time left, not the whole limit.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kPVIPCReceiveFailed;
    if (ready == 0) return kPVIPCReceiveTimedOut;
    const uint64_t id = event.data.u64;  // copied out: epoll_event is packed
    if (id == kWakeId) return kPVIPCReceiveInvalidName;
    if (id == kListenerId) {
      AcceptConnections(service);
      continue;
    }
    if (id == kPauseId) {
      ResumeAccepting(*service);
      continue;
    }
    std::shared_ptr<TServerConnection> connection;
    {
      std::lock_guard guard(service->lock);
      auto it = service->connections.find(id);
      if (it != service->connections.end()) connection = it->second;
    }
    if (!connection) {
      TakeRefused(*service, id);
      continue;
    }
    int32_t result = kPVIPCSuccess;
    if (TakeRequest(port, service, connection, message, receiveSize, &result) != 0) return result;
  }
}

void CloseReceiveService(TReceiveService& service) {
  std::vector<std::shared_ptr<TServerConnection>> connections;
  {
    std::lock_guard guard(service.lock);
    if (service.closed.exchange(true)) return;
    for (auto& [id, c] : service.connections) {
      c->listed.store(false, std::memory_order_release);
      connections.push_back(c);
    }
    service.connections.clear();
    service.connectionCount.store(0, std::memory_order_release);
  }
  const uint64_t one = 1;
  if (service.wake.Valid() && write(service.wake.Get(), &one, sizeof one) < 0) {
    // An eventfd below its maximum always takes a write; nothing to do.
  }
  // Its own socket goes; a socket that a successor has bound meanwhile stays. A child made by
  // fork holds no listener of its own and leaves its parent's socket alone.
  struct stat info;
  const TPVServiceAddress& a = *service.address;
  if (service.listener.Valid() &&
      fstatat(a.directory.Get(), a.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(info.st_mode) && info.st_ino == service.socketInode) {
    unlinkat(a.directory.Get(), a.name.c_str(), 0);
  }
  if (service.listener.Valid()) shutdown(service.listener.Get(), SHUT_RDWR);
  for (auto& c : connections) {
    if (c->fd.Valid()) shutdown(c->fd.Get(), SHUT_RDWR);
  }
}

// Counts one more reply of memfdBytes on connection as possibly unread (ipc.h); false when it
// would pass a bound and is not the only one. Only a reply that would pass one asks whether the
// send queue is empty (every reply sent before read), and the count then starts again from it:
// a client that reads its answers costs no system call for most of them.
bool ChargeUnreadReply(TServerConnection& connection, uint64_t memfdBytes) {
  const uint32_t replies = connection.unreadReplies.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t bytes =
      connection.unreadBytes.fetch_add(memfdBytes, std::memory_order_relaxed) + memfdBytes;
  if (replies == 1 || (replies <= sMaxUnreadReplies.load(std::memory_order_relaxed) &&
                       bytes <= sMaxUnreadReplyBytes.load(std::memory_order_relaxed))) {
    return true;
  }
  int queued = 0;
  if (ioctl(connection.fd.Get(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
  connection.unreadReplies.store(1, std::memory_order_relaxed);
  connection.unreadBytes.store(memfdBytes, std::memory_order_relaxed);
  return true;
}

int32_t SendReply(PVPortName port, void* message, uint32_t sendSize, int64_t deadline) {
  TReplyRight right;
  {
    TPortTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.entries.find(port);
    if (it != table.entries.end() && std::holds_alternative<TReplyRight>(it->second)) {
      right = std::move(std::get<TReplyRight>(it->second));
      TPortTable::TEntries::node_type entry = table.entries.extract(it);
      if (table.spareEntries.size() < kSpareEntries) {
        entry.mapped() = TEntry{};
        table.spareEntries.push_back(std::move(entry));
      }
    }
  }
  TPVWireOutgoing outgoing;
  const int32_t built = outgoing.Build(EPVWireKind::kReply, right.sequence, message, sendSize);
  if (!right.connection) return kPVIPCSendInvalidDestination;
  // Once the reply is sent (or is not), the connection's next request may be read.
  struct TAnswered {
    TServerConnection& connection;
    ~TAnswered() { Answered(connection); }
  } answered{*right.connection};
  if (built != kPVIPCSuccess) {
    // The right is used up: its client must not wait for an answer that will not come.
    SendNoReply(*right.connection, right.sequence);
    return built;
  }
  if (!right.connection->fd.Valid()) return kPVIPCSendInvalidDestination;
  if (!ChargeUnreadReply(*right.connection, outgoing.MemfdBytes())) {
    // Its client leaves too much unread: it is not sent more (its regions go with outgoing).
    if (std::shared_ptr<TReceiveService> service = right.connection->service.lock()) {
      CloseServerConnection(*service, right.connection);
    }
    return kPVIPCSendInvalidDestination;
  }
  const int error = SendDatagram(right.connection->fd.Get(), outgoing, deadline, false);
  if (error == 0) {
    tThread.lastAnswered = right.connection;
    return kPVIPCSuccess;
  }
  if (error == ETIMEDOUT) return kPVIPCSendTimedOut;
  return ConnectionBroken(error) ? kPVIPCSendInvalidDestination : kPVIPCSendFailed;
}

// The largest request gathered into one buffer for send(): copying more than a couple of pages
// costs more than sendmsg() saves.
constexpr size_t kPVIPCGatheredRequestLimit = 2 * 4096 + 512;

constexpr uint32_t kKnownOptions =
    kPVIPCSendMsg | kPVIPCReceiveMsg | kPVIPCSendTimeout | kPVIPCReceiveTimeout;

int32_t Send(void* message, uint32_t sendSize, uint32_t options, uint32_t timeout) {
  const int64_t deadline = (options & kPVIPCSendTimeout) ? NowMilliseconds() + timeout : -1;
  if (!message || sendSize < sizeof(TPVMessageHeader)) return kPVIPCSendInvalidData;
  TPVMessageHeader header;
  std::memcpy(&header, message, sizeof header);
  const uint32_t remote = header.bits & kPVMsgBitsRemoteMask;
  const uint32_t local = (header.bits & kPVMsgBitsLocalMask) >> 8;
  const bool badBits =
      (header.bits & ~(kPVMsgBitsRemoteMask | kPVMsgBitsLocalMask | kPVMsgBitsComplex)) != 0;

  if (remote == kPVMsgTypeMoveSendOnce) {
    if (badBits || local != 0 || header.localPort != kPVPortNull) {
      TPVWireOutgoing refused;  // gives up the regions that came with the message
      refused.Build(EPVWireKind::kReply, 0, message, sendSize);
      // The right is used up all the same: its client hears that no answer will come.
      if (PVPortIsValid(header.remotePort) && Find<TReplyRight>(header.remotePort).connection) {
        PVIPCPortRelease(header.remotePort);
      }
      return kPVIPCSendInvalidHeader;
    }
    return SendReply(header.remotePort, message, sendSize, deadline);
  }

  // A request of a page or two goes out with send() from the thread's datagram buffer, free
  // until the answer is received into it.
  TPVWireOutgoing outgoing;
  const int32_t built = outgoing.Build(EPVWireKind::kRequest, 0, message, sendSize,
                                       tThread.Buffer(), kPVIPCGatheredRequestLimit);
  if (built != kPVIPCSuccess) return built;
  if (badBits || (remote != kPVMsgTypeCopySend && remote != kPVMsgTypeMoveSend) ||
      (local != 0 && local != kPVMsgTypeMakeSendOnce)) {
    return kPVIPCSendInvalidHeader;
  }
  tThread.CheckFork();
  if (local == 0 ? header.localPort != kPVPortNull
                 : header.localPort != tThread.replyPort || tThread.replyPort == 0) {
    return kPVIPCSendInvalidReply;
  }
  auto service = PVPortIsValid(header.remotePort) ? SendService(header.remotePort) : nullptr;
  if (!service) return kPVIPCSendInvalidDestination;
  const uint64_t sequence = local == 0 ? 0 : tThread.nextSequence++;
  outgoing.SetSequence(sequence);
  const int32_t result = SendRequest(header.remotePort, service, sequence, outgoing, deadline);
  if (result == kPVIPCSuccess && remote == kPVMsgTypeMoveSend) PVIPCPortRelease(header.remotePort);
  return result;
}

}  // namespace

int32_t PVIPCMessage(void* message, uint32_t options, uint32_t sendSize, uint32_t receiveSize,
                     PVPortName receivePort, uint32_t timeout, PVPortName notifyPort) {
  if (notifyPort != kPVPortNull) return kPVIPCSendInvalidNotify;
  if ((options & ~kKnownOptions) != 0 || (options & (kPVIPCSendMsg | kPVIPCReceiveMsg)) == 0) {
    return kPVIPCSendInvalidHeader;
  }
  if (options & kPVIPCSendMsg) {
    const int32_t sent = Send(message, sendSize, options, timeout);
    if (sent != kPVIPCSuccess) return sent;
  }
  if ((options & kPVIPCReceiveMsg) == 0) return kPVIPCSuccess;
  if (!message) return kPVIPCReceiveInvalidName;
  const int64_t deadline = (options & kPVIPCReceiveTimeout) ? NowMilliseconds() + timeout : -1;
  tThread.CheckFork();
  if (PVPortIsValid(receivePort) && receivePort == tThread.replyPort)
    return ReceiveReply(message, receiveSize, deadline);
  return ReceiveRequest(receivePort, message, receiveSize, deadline);
}

PVPortName PVIPCReplyPortGet() {
  tThread.CheckFork();
  if (tThread.replyPort == kPVPortNull) tThread.replyPort = NewReplyPortName();
  return tThread.replyPort;
}

void PVIPCReplyPortHandBack(PVPortName) {}

void PVIPCReplyPortDestroy(PVPortName port) {
  if (port == kPVPortNull || port != tThread.replyPort) return;
  tThread.connections.clear();
  DropReplyPortName(tThread.replyPort);
  tThread.replyPort = kPVPortNull;
}

int32_t PVIPCPortRelease(PVPortName port) {
  if (!PVPortIsValid(port)) return kPVIPCSuccess;
  TEntry entry;
  {
    TPortTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.entries.find(port);
    if (it == table.entries.end()) return kPVIPCReceiveInvalidName;
    if (auto* send = std::get_if<std::shared_ptr<TSendService>>(&it->second)) {
      if (--(*send)->references > 0) return kPVIPCSuccess;
      table.sendRightsByService.erase((*send)->key);
    }
    entry = std::move(it->second);
    table.entries.erase(it);
  }
  if (auto* right = std::get_if<TReplyRight>(&entry)) {
    SendNoReply(*right->connection, right->sequence);
    Answered(*right->connection);
  } else if (auto* service = std::get_if<std::shared_ptr<TReceiveService>>(&entry)) {
    CloseReceiveService(**service);
  } else {
    auto& list = tThread.connections;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->port == port) {
        list.erase(it);
        break;
      }
    }
  }
  return kPVIPCSuccess;
}

PVPortName PVIPCInsertSendRight(std::shared_ptr<TPVServiceAddress> address,
                                pvbase::TUniqueFd connection) {
  const std::string key = ServiceKey(*address);
  PVPortName name = kPVPortNull;
  std::shared_ptr<TSendService> service;
  {
    TPortTable& table = Table();
    std::lock_guard guard(table.lock);
    auto known = table.sendRightsByService.find(key);
    if (known != table.sendRightsByService.end()) {
      name = known->second;
      service = std::get<std::shared_ptr<TSendService>>(table.entries.at(name));
      ++service->references;
    } else {
      service = std::make_shared<TSendService>();
      service->address = std::move(address);
      service->key = key;
      name = AddEntry(table, service);
      if (name == kPVPortNull) return kPVPortNull;
      table.sendRightsByService.emplace(key, name);
    }
  }
  tThread.CheckFork();
  TClientConnection* mine = ConnectionFor(name, service);
  if (!mine->fd.Valid() && connection) mine->fd = TTransportFd(std::move(connection));
  return name;
}

PVPortName PVIPCInsertReceiveRight(std::shared_ptr<TPVServiceAddress> address,
                                   pvbase::TUniqueFd listener, ino_t socketInode) {
  auto service = std::make_shared<TReceiveService>();
  service->address = std::move(address);
  service->socketInode = socketInode;
  pvbase::TUniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  pvbase::TUniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pvbase::TUniqueFd pause(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  pvbase::TUniqueFd reserve(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!epoll || !wake || !pause || !reserve || fcntl(listener.Get(), F_SETFL, O_NONBLOCK) != 0)
    return kPVPortNull;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  if (epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, listener.Get(), &event) != 0) return kPVPortNull;
  event.data.u64 = kWakeId;
  if (epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &event) != 0) return kPVPortNull;
  event.data.u64 = kPauseId;
  if (epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, pause.Get(), &event) != 0) return kPVPortNull;
  service->pause = TTransportFd(std::move(pause));
  service->reserve = TTransportFd(std::move(reserve));
  service->listener = TTransportFd(std::move(listener));
  service->epoll = TTransportFd(std::move(epoll));
  service->wake = TTransportFd(std::move(wake));
  TPortTable& table = Table();
  std::lock_guard guard(table.lock);
  return AddEntry(table, std::move(service));
}

void PVIPCSetLimitsForTesting(const TPVIPCLimits& limits) {
  sMaxUnreadReplies.store(limits.unreadReplies);
  sMaxUnreadReplyBytes.store(limits.unreadReplyBytes);
  sPortNameBits.store(std::clamp(limits.portNameBits, 2u, 32u));
}

bool PVIPCReplyRightIsAbandoned(PVPortName right) {
  const TReplyRight found = PVPortIsValid(right) ? Find<TReplyRight>(right) : TReplyRight{};
  if (!found.connection || !found.connection->fd.Valid()) return true;
  pollfd p{found.connection->fd.Get(), POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int32_t PVIPCSetServiceLimits(PVPortName port, size_t maxConnections, TPVIPCRefusal refusal) {
  std::shared_ptr<TReceiveService> service = Find<std::shared_ptr<TReceiveService>>(port);
  if (!service) return kPVIPCReceiveInvalidName;
  service->maxConnections.store(maxConnections, std::memory_order_relaxed);
  service->refusal.store(refusal, std::memory_order_release);
  return kPVIPCSuccess;
}
