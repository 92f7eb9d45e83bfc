/*
 * Turns file URLs into paths and paths into the URL elements of the value stream. Reading goes
 * through the value library's path string, or through the URL's own bytes when there is no such
 * string. For writing, a directory's prefix is encoded once and reused for each name beneath it,
 * with a URL object as the slower way out. Failure is reported as an empty, absent or false
 * result.
 */
#include "worker/file_urls.h"

#include "platform/base/percent_encoding.h"
#include "stream/stream_elements.h"

std::string QNCopyFilePathOfURL(const PVURL* url) {
  if (!url || !PVURLIsFileURL(url)) return {};
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  if (!absolute) return {};
  PVRef<const PVString> path =
      PVAdopt(PVURLCopyFileSystemPath(absolute.get(), kPVURLPOSIXPathStyle));
  // A path whose bytes are no UTF-8 has no string: its bytes come from the URL's text itself.
  if (!path) return pvbase::FilePathOfURLText(QNCopyURLBytes(absolute.get()));
  const PVIndex size = PVStringGetMaximumSizeOfFileSystemRepresentation(path.get());
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!PVStringGetFileSystemRepresentation(path.get(), bytes.data(), size)) return {};
  // The size asked for above is an upper bound, so the text is cut at its terminating zero.
  bytes.resize(std::char_traits<char>::length(bytes.c_str()));
  if (bytes.empty() || bytes[0] != '/') return {};
  return bytes;
}

std::string QNCopyURLBytes(const PVURL* url) {
  if (!url) return {};
  const PVIndex count = PVURLGetBytes(url, nullptr, 0);
  if (count <= 0) return {};
  std::string bytes(static_cast<size_t>(count), '\0');
  // A count that differs from the first call gives empty, never a partly filled string.
  if (PVURLGetBytes(url, reinterpret_cast<uint8_t*>(bytes.data()), count) != count) return {};
  return bytes;
}

std::optional<std::string> QNEncodeDirectoryURLPrefix(const std::string& prefix) {
  std::string encoded = "file://";
  if (prefix.empty() || prefix[0] != '/' ||
      !PVURLAppendEncodedFileSystemPath(prefix.data(), static_cast<PVIndex>(prefix.size()),
                                        &encoded))
    return std::nullopt;
  return encoded;
}

bool QNAppendFileURLElement(const std::string& prefix, const std::string* encodedPrefix,
                            const std::string& name, std::string* bytes) {
  TStreamElementWriter writer(*bytes);
  // The directory's part and the name's, encoded in place.
  if (encodedPrefix) {
    const size_t opened = writer.OpenURL();
    *bytes += *encodedPrefix;
    if (PVURLAppendEncodedFileSystemPath(name.data(), static_cast<PVIndex>(name.size()), bytes)) {
      writer.CloseURL(opened);
      return true;
    }
    // Takes back the opened element with the prefix and whatever was encoded of the name;
    // otherwise the fallback would append a second element after a broken one.
    writer.DropURL(opened);
  }
  PVRef<const PVURL> url = QNCreateFileURL(prefix + name);
  if (!url) return false;
  writer.AppendURL(QNCopyURLBytes(url.get()));
  return true;
}
