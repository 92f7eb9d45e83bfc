// The requests of files granted through their folder.
#include "tools/folder_question.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "sandbox/extensions.h"
#include "stream/file_url.h"
#include "tools/value_text.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"
#include "worker-transport/service_port.h"

namespace {

// One port for each of the two services, handed to QNGetServicePort with that service's name.
// Atomic because the questions may be asked from any thread.
std::atomic<PVPortName> sPrimaryPort{0};
std::atomic<PVPortName> sSecondaryPort{0};

// The folder's read token in a request region, or no region when it could not be issued (the
// worker then answers that nothing was granted).
class TFolderGrant {
 public:
  // fContext is built from fBlob, so fBlob has to stay declared before it: members are initialised
  // in the order of declaration.
  explicit TFolderGrant(const std::string& folder) : fBlob(Issue(folder)), fContext(fBlob.get()) {}

  // Reads the size before the buffer is orphaned, while the context still holds it. Without an
  // address the size becomes 0, so a request never announces bytes it does not carry.
  void Take(uint64_t& address, uint32_t& size) {
    size = static_cast<uint32_t>(fContext.GetBufferSize());
    address = fContext.OrphanBuffer();
    if (address == 0) size = 0;
  }

 private:
  static PVRef<PVData> Issue(const std::string& folder) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated grants pass.
    if (sodium_init() < 0) return {};
    PVRef<const PVURL> url = QNCreateFileURL(folder, true);
    if (!url) return {};
    const void* element = url.get();
    auto urls = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
    PVData* blob = nullptr;
    (void)QNIssueSandboxExtensionsForURLs(0, urls.get(), &blob, false);
    return PVAdopt(blob);
  }

  PVRef<PVData> fBlob;  // released after the context
  TVMDataFlattenContext fContext;
};

}  // namespace

bool QNURLHasTextPath(const PVURL* url) {
  // The path itself is not needed, only whether there is one; the copy is released at once.
  return static_cast<bool>(PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle)));
}

const void* QNCopyFolderFilesInfo(const std::string& folder, const PVArray* files) {
  TPVVMFlattenContext values(files);
  TFolderGrant grant(folder);
  OOLMemory reply;
  const PVPortName port = QNGetServicePort(sPrimaryPort, kGMServiceName);
  // Taken before OrphanBuffer, as in TFolderGrant::Take, and sent as 0 when there is no address.
  const uint32_t streamSize = static_cast<uint32_t>(values.GetBufferSize());
  uint64_t streamAddress = values.OrphanBuffer();
  uint64_t blobAddress = 0;
  uint32_t blobSize = 0;
  grant.Take(blobAddress, blobSize);
  const int32_t status = GMSendGetRegistrationInfoForFontsSandboxed(
      port, streamAddress, streamAddress ? streamSize : 0, blobAddress, blobSize, &reply.fAddress,
      &reply.fSize);
  return GMResurrectReplyValue(status, reply);
}

const PVURL* QNCopyFolderFileRegistration(const std::string& folder, const PVURL* file,
                                          unsigned int option) {
  const std::string text = QNURLText(file);
  // The text must leave room for a terminator: the longest accepted is one byte short of the
  // field, and the zero filled array ends it. Checked before the grant, so no token is issued for
  // a URL that cannot be sent.
  if (text.empty() || text.size() >= kGMStringFieldMaxCount) return nullptr;
  char url[kGMStringFieldMaxCount] = {};
  std::memcpy(url, text.data(), text.size());
  TFolderGrant grant(folder);
  OOLMemory reply;
  char returned[kGMStringFieldMaxCount] = {};
  const PVPortName port = QNGetServicePort(sSecondaryPort, kGMORVServiceName);
  uint64_t blobAddress = 0;
  uint32_t blobSize = 0;
  grant.Take(blobAddress, blobSize);
  // The reply's blob grants this process the file, which the tool does not read: it goes with
  // the reply region.
  const int32_t status = GMSendGetORVRegistrationInfoForFonttSandboxed(
      port, url, blobAddress, blobSize, option, returned, &reply.fAddress, &reply.fSize);
  // The bound keeps the count inside the array even if the service filled it without a terminator.
  // An empty field counts as a refusal, like a status other than 0.
  const size_t length = strnlen(returned, sizeof returned);
  if (status != 0 || length == 0) return nullptr;
  return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(returned),
                              static_cast<PVIndex>(length), kPVStringEncodingUTF8, nullptr);
}
