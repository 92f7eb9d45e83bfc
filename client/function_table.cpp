// The function table: seven entries, each one query through a TORVGlyphmill on its own stack,
// so that table calls run one at a time in the process and reach the secondary service.
#include "client/glyphmill.h"
#include "client/glyphmill_internal.h"

namespace {

const void* VTGMCopyDirectoryInfo(const PVURL* url) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyDirectoryInfo(url);
}

const void* VTGMCopyDomainInfo(unsigned long domainMask, bool flag) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyDomainInfo(domainMask, flag);
}

// The whole-array question only: a table call never retries.
const void* VTGMCopyRegistrationInfoForArray(const PVArray* urls) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyRegistrationInfo(urls);
}

const void* VTGMCopyRegistrationInfo(const PVURL* url) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyRegistrationInfo(url);
}

const PVURL* VTGMCopyORVRegistrationInfo(const PVURL* url, unsigned int option) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyORVRegistrationInfo(url, option);
}

const void* VTGMCopyResolvedURLs(const PVArray* bookmarks) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyResolvedURLs(bookmarks);
}

const PVURL* VTGMCopyResolvedURL(const PVData* bookmark) {
  const TORVGlyphmill glyphmill;
  return glyphmill.CopyResolvedURL(bookmark);
}

}  // namespace

extern "C" const TGlyphmillVT* GetGlyphmillVT() {
  // Made by the first call; threads that arrive meanwhile wait for it, and all return the
  // same, complete table. When the allocation throws, nothing is published and the next call
  // tries again. Never freed.
  static const TGlyphmillVT* const vt = new TGlyphmillVT{
      VTGMCopyDirectoryInfo,    VTGMCopyDomainInfo,          VTGMCopyRegistrationInfoForArray,
      VTGMCopyRegistrationInfo, VTGMCopyORVRegistrationInfo, VTGMCopyResolvedURLs,
      VTGMCopyResolvedURL,
  };
  return vt;
}
