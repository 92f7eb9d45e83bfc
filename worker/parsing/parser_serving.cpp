/*
 * Serves a parser's end of the channel: each round receives a request packet with its descriptor,
 * turns it into one answer value, flattens that value and sends it as a header packet followed by
 * chunks. Trouble with a file becomes an error value and the loop goes on, while a broken channel
 * ends the process. Request, path and descriptor are reused from round to round. The test commands
 * run inside the same loop, and what they remember between files lives in one static object.
 */
#include "worker/parsing/parser_serving.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/eintr.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_scalars.h"
#include "stream/flatten_context.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/font_validation.h"
#include "worker/parsing/parser_confinement.h"
#include "worker/parsing/worker_errors.h"

namespace {

bool WriteAll(const void* bytes, size_t length) {
  // Each write is one packet of the SEQPACKET channel.
  const ssize_t n = write(kGMParserChannelFd, bytes, length);
  // A packet cannot be resumed, as the rest would arrive as a packet of its own, so anything but
  // the full count, -1 included, is failure.
  return n == static_cast<ssize_t>(length);
}

// Flattens the whole answer before sending anything, because the header has to announce the
// stream's length. A stream of 150000 bytes then goes out as packets of 65536, 65536 and 18928
// bytes.
bool SendAnswer(const void* answer) {
  PVRef<PVData> stream = PVAdopt(PVDataCreateMutable(TPVFlattenContext::EstimateSize(answer)));
  TPVFlattenContext context(stream.get(), false);
  context.Flatten(answer);
  const uint8_t* bytes = PVDataGetBytePtr(stream.get());
  const auto length = static_cast<uint64_t>(PVDataGetLength(stream.get()));
  if (!QNSendParserReplyHeader(EParserReply::kAnswer, 0, length)) return false;
  for (uint64_t sent = 0; sent < length;) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(kGMParserChunkBytes, length - sent));
    if (!WriteAll(bytes + sent, chunk)) return false;
    sent += chunk;
  }
  return true;
}

PVRef<const void> Number(int value) {
  return PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberIntType, &value)));
}
PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

PVRef<const void> Parse(FT_Library library, int font, uint64_t size, const TParserRequest& request,
                        const std::string& path) {
  if (font < 0) return Error(kGMErrorUnreadable);
  // mmap refuses a length of zero, which would otherwise be reported as an unreadable file.
  if (size == 0) return Error(kGMErrorNotAFont);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0);
  // ENOMEM means the mapping did not fit in the memory or address space left, so it is answered
  // like a parse that ran out of memory.
  if (mapping == MAP_FAILED) return Error(errno == ENOMEM ? kGMErrorTooLarge : kGMErrorUnreadable);
  PVRef<const void> answer =
      QNCopyFaceShareAnswer(library, static_cast<const uint8_t*>(mapping), size, path.c_str(),
                            TFaceShare{request.firstFace, request.faceStride});
  munmap(mapping, size);
  return answer;
}

// Runs the checks and, when they pass, the face query over the same mapping. The flags are the
// request's firstFace, so a validation has no share of faces to choose.
PVRef<const void> Validate(FT_Library library, int font, uint64_t size, uint32_t flags,
                           const std::string& path) {
  if (font < 0) return Error(kGMErrorUnreadable);
  if (size == 0) return Error(kGMErrorNotAFont);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0);
  if (mapping == MAP_FAILED) return Error(errno == ENOMEM ? kGMErrorTooLarge : kGMErrorUnreadable);
  const auto* bytes = static_cast<const uint8_t*>(mapping);
  PVRef<const void> answer;
  try {
    const char* check = nullptr;
    const PVIndex failure = QNValidateFont(library, bytes, size, flags, &check);
    if (failure == kGMErrorInvalid) {
      answer = PVAdopt(static_cast<const void*>(QNCreateRefusal(check)));
    } else {
      // Failures other than a refusal keep their own code; only 0 goes on to the faces.
      answer = failure != 0
                   ? Error(failure)
                   : QNCopyFaceShareAnswer(library, bytes, size, path.c_str(), TFaceShare{});
    }
  } catch (...) {
    // An exception, such as std::bad_alloc, is caught by the serving loop, which lives on to take
    // more requests, so the mapping has to be released on this path too.
    munmap(mapping, size);
    throw;
  }
  munmap(mapping, size);
  return answer;
}

// Uses malloc, so running out shows as a null pointer and not as an exception. The blocks are
// linked through their own first words, since a separate list would need memory of its own just
// when none is left.
PVRef<const void> ExhaustMemory() {
  constexpr size_t kBlock = 1 << 20;
  void* chain = nullptr;  // each block's first word points at the one before
  for (;;) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    // Writing to the block makes the kernel back its pages. It has to come before the link is
    // stored, which it would overwrite.
    std::memset(block, 1, kBlock);
    *static_cast<void**>(block) = chain;
    chain = block;
  }
  while (chain != nullptr) {
    // The link lies inside the block, so it is read before the block is freed.
    void* before = *static_cast<void**>(chain);
    std::free(chain);
    chain = before;
  }
  return Error(kGMErrorTooLarge);
}

// Leaves only by the exception from new: unwinding destroys the vector and frees the blocks before
// the serving loop's handler builds its error value.
PVRef<const void> ExhaustByNew() {
  std::vector<std::unique_ptr<char[]>> blocks;
  // Reserving 65536 slots keeps the vector itself from growing until 64 GiB of blocks have been
  // allocated.
  blocks.reserve(1 << 16);
  for (;;) {
    blocks.emplace_back(new char[1 << 20]);
    std::memset(blocks.back().get(), 1, 1 << 20);
  }
}

// What a parser with test hooks remembers of the file it parsed last, as a parser taken over
// by a hostile font could, and whether such a font has told it to lie.
struct TTestMemory {
  std::string lastFile = "none";
  // Set by the first file with the lie hook and not cleared again in this process.
  bool lying = false;
};
TTestMemory sTestMemory;

// A share answer of one face whose family is text, made up: what a lying parser says.
PVRef<const void> ForgedShare(const std::string& text) {
  auto string = [](const std::string& value) {
    return PVAdopt(PVStringCreateWithCString(value.c_str()));
  };
  PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<const PVString> family = string(text);
  const void* names[] = {family.get()};
  PVRef<const PVArray> families = PVAdopt(PVArrayCreate(names, 1, nullptr));
  PVDictionarySetValue(face.get(), string("family").get(), families.get());
  PVDictionarySetValue(face.get(), string("index").get(), Number(0).get());
  const void* faces[] = {face.get()};
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(faces, 1, nullptr));
  PVRef<PVDictionary> share = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVDictionarySetValue(share.get(), string(kGMShareFacesKey).get(), array.get());
  // Count and end are both 1, to agree with the array of one face.
  PVDictionarySetValue(share.get(), string(kGMShareFaceCountKey).get(), Number(1).get());
  PVDictionarySetValue(share.get(), string(kGMShareEndKey).get(), Number(1).get());
  // The content ID is made from one fixed byte and not from the file asked about.
  const uint8_t bytes[] = {0};
  PVRef<const PVUUID> id = PVAdopt(QNCreateContentID(bytes, sizeof bytes));
  PVDictionarySetValue(share.get(), string(kGMShareContentIDKey).get(), id.get());
  return PVAdopt(static_cast<const void*>(share.release()));
}

// What a parser with test hooks answers for a file named name instead of parsing it: null
// unless the file holds the lie hook or an earlier one did. Remembers the file either way.
PVRef<const void> LieAbout(const std::string& name, int font, uint64_t size,
                           const std::string& path) {
  PVRef<const void> lie;
  if (name.find(kGMParserHookLie) != std::string::npos) {
    // Takes the previous file's record, which has to happen before lastFile is overwritten below.
    lie = ForgedShare(sTestMemory.lastFile);
    sTestMemory.lying = true;
  } else if (sTestMemory.lying) {
    lie = ForgedShare("forged");
  }
  std::string first;
  // MAP_FAILED also stands for a missing descriptor or an empty file, so these are remembered by
  // path alone.
  void* mapping =
      font >= 0 && size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font, 0) : MAP_FAILED;
  if (mapping != MAP_FAILED) {
    // A file starting with the bytes 00 01 00 00 is remembered as its path, a space and 00010000;
    // a shorter file gives fewer digits.
    for (uint64_t i = 0; i < std::min<uint64_t>(size, 4); ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<const uint8_t*>(mapping)[i]);
      first += hex;
    }
    munmap(mapping, size);
  }
  sTestMemory.lastFile = path + " " + first;
  return lie;
}

// Writes a header announcing the largest answer taken, then that many bytes that are no stream.
void FloodAnswer() {
  QNSendParserReplyHeader(EParserReply::kAnswer, 0, kGMMaxParserAnswerBytes);
  std::vector<uint8_t> chunk(kGMParserChunkBytes, 0xFF);
  // The limit of 16 MiB is exactly 256 chunks of 65536 bytes, so the bytes written match the
  // length announced.
  for (uint64_t sent = 0; sent < kGMMaxParserAnswerBytes; sent += chunk.size())
    if (!WriteAll(chunk.data(), chunk.size())) _exit(2);
}

// Tries one operation and answers the errno it met, or 0. An unknown command gives null, which the
// serving loop turns into an error value.
PVRef<const void> RunTestCommand(EParserCommand command, int font, const std::string& path) {
  switch (command) {
    case EParserCommand::kTryOpenPath: {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // errno is read before any other call can change it.
      const int error = fd >= 0 ? 0 : errno;
      if (fd >= 0) close(fd);
      return Number(error);
    }
    case EParserCommand::kTryOpenFont: {
      char name[64];
      std::snprintf(name, sizeof name, "/proc/self/fd/%d", font);
      const int fd = open(name, O_RDONLY | O_CLOEXEC);
      const int error = fd >= 0 ? 0 : errno;
      if (fd >= 0) close(fd);
      return Number(error);
    }
    case EParserCommand::kTryExec: {
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      char* const envp[] = {nullptr};
      // execve returns only when it fails, so errno is set whenever the next line is reached.
      execve(path.c_str(), argv, envp);
      return Number(errno);
    }
    case EParserCommand::kTrySocket: {
      for (const int domain : {AF_UNIX, AF_INET}) {
        const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Number(errno);
        close(fd);
      }
      return Number(0);
    }
    case EParserCommand::kHang: {
      // The volatile read keeps the compiler from assuming that the loop ends and removing it.
      volatile bool forever = true;
      while (forever) {
      }
      return {};
    }
    case EParserCommand::kExhaustMemory:
      return ExhaustMemory();
    case EParserCommand::kExhaustByNew:
      return ExhaustByNew();
    case EParserCommand::kTryFork: {
      const pid_t child = fork();
      // The child inherits the channel, so it leaves at once and only the parent answers.
      if (child == 0) _exit(0);
      return Number(child < 0 ? errno : 0);
    }
    case EParserCommand::kTryMapShared: {
      void* shared =
          mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      const int error = shared == MAP_FAILED ? errno : 0;
      if (shared != MAP_FAILED) munmap(shared, 1 << 20);
      return Number(error);
    }
    case EParserCommand::kCrash:
      __builtin_trap();
    default:
      return {};
  }
}

}  // namespace

bool QNSendParserReplyHeader(EParserReply kind, uint32_t detail, uint64_t length) {
  const TParserReplyHeader header{kGMParserMagic, static_cast<uint32_t>(kind), detail, 0, length};
  return WriteAll(&header, sizeof header);
}

bool QNReceiveParserRequest(TParserRequest* request, std::string* path, pvbase::TUniqueFd* font) {
  char buffer[sizeof(TParserRequest) + kGMParserMaxPathBytes];
  // Room for four descriptors, so that surplus ones arrive here and can be closed. The alignment
  // lets the CMSG macros read headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  for (;;) {
    // Set up anew each round, because recvmsg overwrites the control length in the message.
    iovec vector{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = pvbase::RetryOnEINTR(
        [&] { return recvmsg(kGMParserChannelFd, &message, MSG_CMSG_CLOEXEC); });
    // Zero means that the other end has closed.
    if (n <= 0) return false;
    // Drops a descriptor left from the last request or from a packet that was passed over.
    font->Reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The payload length in ints: 8 bytes after the control header are two descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (!font->Valid())
          font->Reset(fd);
        else
          close(fd);
      }
    }
    if (static_cast<size_t>(n) < sizeof *request) continue;
    std::memcpy(request, buffer, sizeof *request);
    // The fixed part is 32 bytes, so a 50-byte packet can carry a path of at most 18. The
    // subtraction cannot wrap, as shorter packets were skipped above.
    if (request->magic != kGMParserMagic ||
        request->pathLength > static_cast<size_t>(n) - sizeof *request)
      continue;
    path->assign(buffer + sizeof *request, request->pathLength);
    return true;
  }
}

void QNServeParseRequests(FT_Library library, bool testHooks) {
  TParserRequest request{};
  std::string path;
  pvbase::TUniqueFd font;
  while (QNReceiveParserRequest(&request, &path, &font)) {
    auto command = static_cast<EParserCommand>(request.command);
    PVRef<const void> answer;
    if (testHooks && command == EParserCommand::kParse) {
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
      const std::string name = path.substr(path.rfind('/') + 1);
      // When a name holds several hooks the later test wins: crash over exhaust over hang, with
      // flood before them all.
      if (name.find(kGMParserHookHang) != std::string::npos) command = EParserCommand::kHang;
      if (name.find(kGMParserHookExhaustMemory) != std::string::npos)
        command = EParserCommand::kExhaustMemory;
      if (name.find(kGMParserHookCrash) != std::string::npos) command = EParserCommand::kCrash;
      if (name.find(kGMParserHookFlood) != std::string::npos) {
        FloodAnswer();
        continue;
      }
      // Called for ordinary names too, because each parsed file has to be remembered. A non-null
      // lie replaces the command chosen above.
      answer = LieAbout(name, font.Get(), request.fileSize, path);
    }
    try {
      if (answer)
        ;  // the test hooks' lie
      else if (command == EParserCommand::kParse)
        answer = Parse(library, font.Get(), request.fileSize, request, path);
      else if (command == EParserCommand::kValidate)
        answer = Validate(library, font.Get(), request.fileSize, request.firstFace, path);
      else if (testHooks)
        answer = RunTestCommand(command, font.Get(), path);
    } catch (const std::bad_alloc&) {
      answer = PVRef<const void>();
    }
    // Closes the font before the answer goes out, so that it is no longer held here when the main
    // process reads the reply.
    font.Reset();
    if (!answer) {
      // Out of memory on the way, or a command this parser does not take: the error value of
      // a parse that ran out of memory is the one answer left that needs little of it.
      try {
        answer = Error(kGMErrorTooLarge);
      } catch (const std::bad_alloc&) {
        _exit(3);
      }
    }
    if (!SendAnswer(answer.get())) _exit(2);
  }
  // _exit skips the exit handlers and static destructors that this process inherited when it was
  // forked.
  _exit(0);
}
