#include "stream/file_url.h"

#include <cstdint>

#include "platform/base/percent_encoding.h"
#include "platform/base/utf8.h"

namespace {

bool IsUTF8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c = 0;
    const int length = pvbase::DecodeUTF8(p + i, bytes.size() - i, c);
    if (length == 0) return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace

PVRef<const PVURL> QNCreateFileURL(const std::string& path, bool directory) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemRepresentation(
      path.data(), static_cast<PVIndex>(path.size()), directory));
  if (url || path[0] != '/' || IsUTF8(path)) return url;
  // A name in another encoding than UTF-8: its bytes percent-encoded, each as it is.
  std::string text = "file://";
  pvbase::AppendPercentEncodedPath(path, text);
  if (directory && text.back() != '/') text += '/';
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                      nullptr));
}
