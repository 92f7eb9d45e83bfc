// Bookmark data: writing it from a stat of the file, and reading it back strictly.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/value/pv_bookmark.h"
#include "platform/value/pv_data.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"

namespace {

// Separate characters rather than a string literal, so sizeof is 4 with no terminator.
constexpr uint8_t kMagic[4] = {'G', 'M', 'B', 'K'};
// The parser accepts this number alone, so raising it makes existing bookmarks unreadable.
constexpr uint32_t kVersion = 1;
// magic, version, device, inode, size, mtime seconds, mtime nanoseconds, path length.
constexpr size_t kHeaderSize = 4 + 4 + 8 + 8 + 8 + 8 + 4 + 4;
// Longest path a bookmark names, in bytes: one longer cannot be handed to open() in one piece.
constexpr size_t kMaxPathLength = 4095;
constexpr uint32_t kNanosecondsPerSecond = 1000000000;

// Keeps the low 32 bits. Both variable inputs fit: nanoseconds stay below a second and the path
// length is at most 4095.
void Put32(std::vector<uint8_t>& out, uint64_t value) {
  out.resize(out.size() + 4);
  pvbase::StoreLittleEndian32(out.data() + out.size() - 4, static_cast<uint32_t>(value));
}
void Put64(std::vector<uint8_t>& out, uint64_t value) {
  out.resize(out.size() + 8);
  pvbase::StoreLittleEndian64(out.data() + out.size() - 8, value);
}

}  // namespace

// The caller owns the result. Null covers a URL that is not a file URL, an unusable path and a
// failed stat; errno tells the reason for an overlong path or a stat failure.
const PVData* PVURLCreateBookmarkData(const PVURL* url) {
  if (!PVURLIsFileURL(url)) return nullptr;
  // Resolves a relative URL against its base first, since the stored path must be absolute.
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  PVRef<const PVString> path =
      PVAdopt(PVURLCopyFileSystemPath(absolute.get(), kPVURLPOSIXPathStyle));
  if (!path) return nullptr;
  const PVIndex bound = PVStringGetMaximumSizeOfFileSystemRepresentation(path.get());
  if (bound <= 0) return nullptr;
  std::vector<char> buffer(static_cast<size_t>(bound));
  if (!PVStringGetFileSystemRepresentation(path.get(), buffer.data(), bound) || buffer[0] != '/')
    return nullptr;
  // bound is only an upper limit, so the real length is measured.
  const size_t pathLength = std::strlen(buffer.data());
  if (pathLength > kMaxPathLength) {
    errno = ENAMETOOLONG;
    return nullptr;
  }

  struct stat status {};
  // stat follows symbolic links: for a link, the path names the link while device, inode, size and
  // time describe its target.
  if (stat(buffer.data(), &status) != 0) return nullptr;

  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.reserve(kHeaderSize + pathLength);
  // The order of these writes fixes the offsets PVBookmarkDataParse reads: version 4, device 8,
  // inode 16, size 24, seconds 32, nanoseconds 40, path length 44, path 48.
  Put32(out, kVersion);
  Put64(out, static_cast<uint64_t>(status.st_dev));
  Put64(out, static_cast<uint64_t>(status.st_ino));
  Put64(out, static_cast<uint64_t>(status.st_size));
  // A time before 1970 survives the unsigned cast, because the parser casts the same 64 bits back
  // to signed.
  Put64(out, static_cast<uint64_t>(status.st_mtim.tv_sec));
  Put32(out, static_cast<uint64_t>(status.st_mtim.tv_nsec));
  Put32(out, pathLength);
  out.insert(out.end(), buffer.data(), buffer.data() + pathLength);
  return PVDataCreate(out.data(), static_cast<PVIndex>(out.size()));
}

bool PVBookmarkDataParse(const PVData* data, PVBookmarkInfo* info) {
  if (!data || !info) return false;
  const PVIndex length = PVDataGetLength(data);
  const uint8_t* bytes = PVDataGetBytePtr(data);
  // Has to come before the loads below, which read at fixed offsets up to byte 47.
  if (length < static_cast<PVIndex>(kHeaderSize) || !bytes) return false;
  const auto size = static_cast<size_t>(length);
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  if (pvbase::LoadLittleEndian32(bytes + 4) != kVersion) return false;
  const uint64_t nanoseconds = pvbase::LoadLittleEndian32(bytes + 40);
  const uint64_t pathLength = pvbase::LoadLittleEndian32(bytes + 44);
  if (nanoseconds >= kNanosecondsPerSecond) return false;
  // The path fills the rest of the data exactly.
  if (pathLength == 0 || pathLength > kMaxPathLength || pathLength != size - kHeaderSize)
    return false;
  const uint8_t* path = bytes + kHeaderSize;
  // A zero byte would make C functions see a shorter path than the one stored.
  if (path[0] != '/' || std::memchr(path, 0, pathLength)) return false;
  // Only the string library decides what valid UTF-8 is.
  PVRef<const PVString> check = PVAdopt(PVStringCreateWithBytes(
      path, static_cast<PVIndex>(pathLength), kPVStringEncodingUTF8, false));
  if (!check) return false;

  // Filling starts after the last check, so a refused bookmark leaves info as the caller had it.
  info->path.assign(reinterpret_cast<const char*>(path), pathLength);
  info->device = pvbase::LoadLittleEndian64(bytes + 8);
  info->inode = pvbase::LoadLittleEndian64(bytes + 16);
  info->size = pvbase::LoadLittleEndian64(bytes + 24);
  info->mtimeSeconds = static_cast<int64_t>(pvbase::LoadLittleEndian64(bytes + 32));
  info->mtimeNanoseconds = static_cast<uint32_t>(nanoseconds);
  return true;
}
