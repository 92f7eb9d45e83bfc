#include "worker/file_urls.h"

#include "platform/base/byte_order.h"
#include "platform/base/percent_encoding.h"
#include "stream/stream_format.h"

std::string QNCopyFilePathOfURL(const PVURL* url) {
  if (!url || !PVURLIsFileURL(url)) return {};
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  if (!absolute) return {};
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(absolute.get(), kPVURLPOSIXPathStyle));
  // A path whose bytes are no UTF-8 has no string: its bytes come from the URL's text itself.
  if (!path) return pvbase::FilePathOfURLText(QNCopyURLBytes(absolute.get()));
  const PVIndex size = PVStringGetMaximumSizeOfFileSystemRepresentation(path.get());
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!PVStringGetFileSystemRepresentation(path.get(), bytes.data(), size)) return {};
  bytes.resize(std::char_traits<char>::length(bytes.c_str()));
  if (bytes.empty() || bytes[0] != '/') return {};
  return bytes;
}

std::string QNCopyURLBytes(const PVURL* url) {
  if (!url) return {};
  const PVIndex count = PVURLGetBytes(url, nullptr, 0);
  if (count <= 0) return {};
  std::string bytes(static_cast<size_t>(count), '\0');
  if (PVURLGetBytes(url, reinterpret_cast<uint8_t*>(bytes.data()), count) != count) return {};
  return bytes;
}

std::optional<std::string> QNEncodeDirectoryURLPrefix(const std::string& prefix) {
  std::string encoded = "file://";
  if (prefix.empty() || prefix[0] != '/' ||
      !PVURLAppendEncodedFileSystemPath(prefix.data(), static_cast<PVIndex>(prefix.size()), &encoded))
    return std::nullopt;
  return encoded;
}

bool QNAppendFileURLElement(const std::string& prefix, const std::string* encodedPrefix, const std::string& name,
                            std::string* bytes) {
  const size_t start = bytes->size();
  bytes->append(8, '\0');
  if (encodedPrefix) *bytes += *encodedPrefix;
  if (!encodedPrefix || !PVURLAppendEncodedFileSystemPath(name.data(), static_cast<PVIndex>(name.size()), bytes)) {
    bytes->resize(start + 8);
    PVRef<const PVURL> url = QNCreateFileURL(prefix + name);
    const std::string urlBytes = QNCopyURLBytes(url.get());
    if (!url) {
      bytes->resize(start);
      return false;
    }
    *bytes += urlBytes;
  }
  uint8_t* element = reinterpret_cast<uint8_t*>(bytes->data() + start);
  pvbase::StoreBigEndian32(element, kPVURLTag);
  pvbase::StoreBigEndian32(element + 4, static_cast<uint32_t>(bytes->size() - start - 8));
  return true;
}
