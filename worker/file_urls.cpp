/*
 * Converts file URLs to POSIX paths and back, and reads out a URL's bytes. The functions share no
 * state, and a step that fails ends in an empty result.
 */
#include "worker/file_urls.h"

std::string QNCopyFilePathOfURL(const PVURL* url) {
  if (!url || !PVURLIsFileURL(url)) return {};
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  if (!absolute) return {};
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(absolute.get(), kPVURLPOSIXPathStyle));
  if (!path) return {};
  const PVIndex size = PVStringGetMaximumSizeOfFileSystemRepresentation(path.get());
  if (size <= 0) return {};
  // size is an upper bound, so the string is cut at its first NUL below; otherwise the padding
  // would count as part of the path.
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!PVStringGetFileSystemRepresentation(path.get(), bytes.data(), size)) return {};
  bytes.resize(std::char_traits<char>::length(bytes.c_str()));
  if (bytes.empty() || bytes[0] != '/') return {};
  return bytes;
}

PVRef<const PVURL> QNCreateFileURL(const std::string& path, bool directory) {
  return PVAdopt(PVURLCreateWithFileSystemRepresentation(path.data(), static_cast<PVIndex>(path.size()), directory));
}

std::string QNCopyURLBytes(const PVURL* url) {
  if (!url) return {};
  const PVIndex count = PVURLGetBytes(url, nullptr, 0);
  if (count <= 0) return {};
  std::string bytes(static_cast<size_t>(count), '\0');
  // The first call only asked for the length; a second count that differs from it is treated as a
  // failure.
  if (PVURLGetBytes(url, reinterpret_cast<uint8_t*>(bytes.data()), count) != count) return {};
  return bytes;
}
