// The queries, each one request, and the worker classes' locks and ports.
//
// Every query goes the same road: the argument becomes a request region (a value stream) or
// the URL buffer; the files it names get read tokens in an extension region; the port is asked
// for only once both are built; the message routine takes both regions whatever its outcome;
// the reply region is read in place and released before the result is returned. Locals are
// declared in the order that makes them go in reverse: the reply region first, then the
// extension context, the blob, the argument's context or list, and the URL last.
#include "client/glyphmill.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "client/glyphmill_internal.h"
#include "platform/base/random_bytes.h"
#include "platform/log/log.h"
#include "platform/value/value.h"
#include "sandbox/extensions.h"
#include "sandbox/url_holder.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"
#include "worker-transport/service_port.h"

pthread_mutex_t TGlyphmill::sLock = PTHREAD_MUTEX_INITIALIZER;
constinit std::atomic<uint32_t> TGlyphmill::sServerPort{0};
pthread_mutex_t TORVGlyphmill::sLock = PTHREAD_MUTEX_INITIALIZER;
constinit std::atomic<uint32_t> TORVGlyphmill::sServerPort{0};

constinit const TPVConstantString<8> kGMFailureMarker("Failure");
constinit const TPVConstantString<6> kGMFontsComponent("Fonts");

uint32_t TCoreGlyphmill::GetServerPort() const { return kPVPortNull; }

uint32_t TGlyphmill::GetServerPort() const { return QNGetServicePort(sServerPort, kGMServiceName); }

uint32_t TORVGlyphmill::GetServerPort() const {
  return QNGetServicePort(sServerPort, kGMORVServiceName);
}

namespace {

// The crypto library (the read tokens, the nonces) takes its randomness from getrandom(2) or,
// where the process may not call that when the library initialises, from /dev/urandom; with
// neither it aborts its process, then or at its next use. So a query makes sure of it first and,
// where the crypto library could not work, fails with one line in the platform log.
bool CryptoReady() {
  // Where the crypto library initialised its randomness: 0 not yet, 1 getrandom(2), 2 the device.
  static std::atomic<int> sSource{0};
  const bool kernel = pvbase::KernelRandomnessAvailable(false);
  const int source = sSource.load(std::memory_order_acquire);
  bool ready = false;
  if (source == 0) {
    ready = (kernel || pvbase::KernelRandomnessAvailable(true)) && sodium_init() >= 0;
    if (ready) sSource.store(kernel ? 1 : 2, std::memory_order_release);
  } else {
    ready = source == 2 || kernel;
  }
  if (!ready) {
    PVLog(kPVLogLevelError,
          "GlyphmillAccess: no randomness for the crypto library (%s): the question is not asked",
          std::strerror(errno));
  }
  return ready;
}

// A request region taken from its context: from the send on, the message layer's.
struct TRequestRegion {
  uint64_t address = 0;
  uint32_t size = 0;
};

template <typename TContext>
TRequestRegion Orphan(TContext& context) {
  TRequestRegion region;
  // The contexts never hold a region of 4 GiB or more (out_of_line_regions.h).
  region.size = static_cast<uint32_t>(context.GetBufferSize());
  region.address = context.OrphanBuffer();
  if (region.address == 0) region.size = 0;
  return region;
}

// The URL argument: its absolute form (a relative URL would name another file in the
// worker, whose working directory is not ours), its byte form in the zero-filled URL buffer,
// and the one-element list that the extensions are issued for.
class TURLArgument {
 public:
  TURLArgument() = default;
  TURLArgument(const TURLArgument&) = delete;
  TURLArgument& operator=(const TURLArgument&) = delete;

  // False, with nothing to send, for a null URL, an empty byte form, a URL with no absolute
  // form, and one whose byte form does not fit the buffer with its zero: a URL cut short names
  // another file.
  bool Prepare(const PVURL* url) {
    if (!url || PVURLGetBytes(url, nullptr, 0) <= 0) return false;
    fURL = PVAdopt(PVURLCopyAbsoluteURL(url));
    if (!fURL) return false;
    const PVIndex count =
        PVURLGetBytes(fURL.get(), reinterpret_cast<uint8_t*>(fBytes), sizeof fBytes);
    if (count <= 0 || count >= static_cast<PVIndex>(sizeof fBytes)) {
      std::memset(fBytes, 0, sizeof fBytes);
      return false;
    }
    const void* element = fURL.get();
    fList = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
    return true;
  }

  const char* Bytes() const { return fBytes; }
  const PVArray* List() const { return fList.get(); }

 private:
  PVRef<const PVURL> fURL;      // released after the list
  PVRef<const PVArray> fList;
  char fBytes[kGMURLBufferSize] = {};
};

// The extension region: the read tokens for urls and their parent directories. When issuing
// fails the request goes without one.
class TExtensionRegion {
 public:
  explicit TExtensionRegion(const PVArray* urls) : fBlob(Issue(urls)), fContext(fBlob.get()) {}

  TRequestRegion Take() { return Orphan(fContext); }

 private:
  static PVRef<PVData> Issue(const PVArray* urls) {
    PVData* blob = nullptr;
    (void)QNIssueSandboxExtensionsForURLs(0, urls, &blob, true);
    return PVAdopt(blob);
  }

  PVRef<PVData> fBlob;  // released after the context
  TVMDataFlattenContext fContext;
};

// The elements of urls in their absolute forms, for the tokens: the caller's array itself when
// no element has a base URL (the usual case), else a copy with each resolved.
PVRef<const PVArray> CopyAbsoluteURLs(const PVArray* urls) {
  const PVIndex count = PVArrayGetCount(urls);
  PVIndex i = 0;
  while (i < count && !PVURLGetBaseURL(static_cast<const PVURL*>(PVArrayGetValueAtIndex(urls, i))))
    ++i;
  if (i == count) return PVRef<const PVArray>::Retain(urls);
  PVRef<PVArray> absolute = PVAdopt(PVArrayCreateMutable(count, &kPVTypeArrayCallBacks));
  for (i = 0; i < count; ++i) {
    const void* element = PVArrayGetValueAtIndex(urls, i);
    PVRef<const PVURL> resolved;
    if (PVGetTypeID(element) == PVURLGetTypeID()) {
      resolved = PVAdopt(PVURLCopyAbsoluteURL(static_cast<const PVURL*>(element)));
    }
    PVArrayAppendValue(absolute.get(), resolved ? resolved.get() : element);
  }
  return PVRef<const PVArray>::Adopt(absolute.release());
}

// The domain query's directory list: each selected domain's library directory with "Fonts"
// appended as a directory. It only serves the tokens; the worker finds the directories itself.
PVRef<const PVArray> CopyFontDirectories(unsigned long domainMask) {
  PVRef<PVArray> list = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  PVRef<const PVArray> found = PVAdopt(PVCopySearchPathForDirectoriesInDomains(
      kPVLibraryDirectory, static_cast<PVSearchPathDomainMask>(domainMask), true));
  const PVIndex count = PVArrayGetCount(found.get());
  for (PVIndex i = 0; i < count; ++i) {
    TPVURL directory(PVRef<const PVURL>::Retain(
        static_cast<const PVURL*>(PVArrayGetValueAtIndex(found.get(), i))));
    directory.AppendPathComponent(kGMFontsComponent.Get(), true);
    PVArrayAppendValue(list.get(), directory.Get());
  }
  return PVRef<const PVArray>::Adopt(list.release());
}

// The returned URL: what the worker wrote into a returned-URL buffer; null for an empty string,
// which names nothing.
const PVURL* CreateReturnedURL(const char* bytes) {
  const size_t length = strnlen(bytes, kGMURLBufferSize);
  if (length == 0) return nullptr;
  return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(bytes), static_cast<PVIndex>(length),
                              kPVStringEncodingUTF8, nullptr);
}

// A request of one URL's bytes and its blob (14001, 14004) sent to glyphmill's port: the
// reply's value, or null.
using TURLRoutine = int32_t (*)(PVPortName serverPort, const char* url, uint64_t extensionAddress,
                                uint32_t extensionSize, uint64_t* replyAddress,
                                uint32_t* replySize);
const void* CopyURLAnswer(const TCoreGlyphmill& glyphmill, TURLRoutine send, const PVURL* url) {
  TURLArgument argument;
  if (!argument.Prepare(url) || !CryptoReady()) return nullptr;
  TExtensionRegion extensions(argument.List());
  OOLMemory reply;
  const uint32_t port = glyphmill.GetServerPort();
  const TRequestRegion blob = extensions.Take();
  const int32_t status =
      send(port, argument.Bytes(), blob.address, blob.size, &reply.fAddress, &reply.fSize);
  return GMResurrectReplyValue(status, reply);
}

}  // namespace

const void* TCoreGlyphmill::CopyDirectoryInfo(const PVURL* url) const {
  return CopyURLAnswer(*this, GMSendGetDirectoryInfoSandboxed, url);
}

const void* TCoreGlyphmill::CopyRegistrationInfo(const PVURL* url) const {
  return CopyURLAnswer(*this, GMSendGetRegistrationInfoForFontSandboxed, url);
}

const void* TCoreGlyphmill::CopyRegistrationInfo(const PVArray* urls) const {
  if (!CryptoReady()) return nullptr;
  TPVVMFlattenContext values(urls);
  PVRef<const PVArray> absolute = CopyAbsoluteURLs(urls);
  TExtensionRegion extensions(absolute.get());
  OOLMemory reply;
  const uint32_t port = GetServerPort();
  const TRequestRegion stream = Orphan(values);
  const TRequestRegion blob = extensions.Take();
  const int32_t status = GMSendGetRegistrationInfoForFontsSandboxed(
      port, stream.address, stream.size, blob.address, blob.size, &reply.fAddress, &reply.fSize);
  return GMResurrectReplyValue(status, reply);
}

const void* TCoreGlyphmill::CopyRegistrationInfo(const PVArray* urls, const retry_t&) const {
  // Without the crypto library no URL can be asked either: one failure, not 1 + count.
  if (!CryptoReady()) return nullptr;
  PVRef<const PVArray> held = PVRef<const PVArray>::Retain(urls);
  if (const void* whole = CopyRegistrationInfo(held.get())) return whole;

  PVRef<PVDictionary> answers = PVAdopt(PVDictionaryCreateMutable(
      0, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
  const PVIndex count = PVArrayGetCount(held.get());
  for (PVIndex i = 0; i < count; ++i) {
    const void* element = PVArrayGetValueAtIndex(held.get(), i);
    // Only a URL can be asked for; anything else in the array is a failure of its own.
    PVRef<const void> answer;
    if (PVGetTypeID(element) == PVURLGetTypeID()) {
      answer = PVAdopt(CopyRegistrationInfo(static_cast<const PVURL*>(element)));
    }
    PVDictionaryAddValue(answers.get(), element, answer ? answer.get() : kGMFailureMarker.Get());
  }
  if (PVDictionaryGetCount(answers.get()) == 0) return nullptr;
  return answers.release();
}

const void* TCoreGlyphmill::CopyDomainInfo(unsigned long domainMask, bool flag) const {
  if (!CryptoReady()) return nullptr;
  PVRef<const PVArray> directories = CopyFontDirectories(domainMask);
  TExtensionRegion extensions(directories.get());
  OOLMemory reply;
  const uint32_t port = GetServerPort();
  const TRequestRegion blob = extensions.Take();
  const int32_t status =
      GMSendGetDomainInfoSandboxed(port, static_cast<uint32_t>(domainMask), flag ? 1 : 0,
                                   blob.address, blob.size, &reply.fAddress, &reply.fSize);
  return GMResurrectReplyValue(status, reply);
}

const PVURL* TCoreGlyphmill::CopyORVRegistrationInfo(const PVURL* url, unsigned int option) const {
  TURLArgument argument;
  if (!argument.Prepare(url) || !CryptoReady()) return nullptr;
  TExtensionRegion extensions(argument.List());
  OOLMemory reply;
  char returned[kGMURLBufferSize] = {};
  const uint32_t port = GetServerPort();
  const TRequestRegion blob = extensions.Take();
  const int32_t status = GMSendGetORVRegistrationInfoForFonttSandboxed(
      port, argument.Bytes(), blob.address, blob.size, option, returned, &reply.fAddress,
      &reply.fSize);
  if (status != 0) return nullptr;
  PVRef<const PVURL> result = PVAdopt(CreateReturnedURL(returned));
  // The worker's grants for the caller; whether they take does not change the answer.
  if (reply.fAddress != 0 && reply.fSize != 0) {
    QNConsumeSandboxExtensions(reinterpret_cast<const uint8_t*>(reply.fAddress), reply.fSize);
  }
  return result.release();
}

const void* TCoreGlyphmill::CopyResolvedURLs(const PVArray* bookmarks) const {
  if (!CryptoReady()) return nullptr;
  TPVVMFlattenContext values(bookmarks);
  OOLMemory reply;
  const uint32_t port = GetServerPort();
  const TRequestRegion stream = Orphan(values);
  const int32_t status =
      GMSendResolveBookmarks(port, stream.address, stream.size, &reply.fAddress, &reply.fSize);
  return GMResurrectReplyValue(status, reply);
}

const PVURL* TCoreGlyphmill::CopyResolvedURL(const PVData* bookmark) const {
  if (!CryptoReady()) return nullptr;
  TPVVMFlattenContext values(bookmark);
  char returned[kGMURLBufferSize] = {};
  const uint32_t port = GetServerPort();
  const TRequestRegion stream = Orphan(values);
  const int32_t status = GMSendResolveBookmark(port, stream.address, stream.size, returned);
  if (status != 0) return nullptr;
  return CreateReturnedURL(returned);
}
