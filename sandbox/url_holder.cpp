/*
 * Derives paths and new URLs from the held one, giving up the old reference only once its
 * replacement exists.
 */
#include "sandbox/url_holder.h"

const PVString* TPVURL::CopyAbsoluteFilePath() const {
  if (!fURL) return nullptr;
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(fURL.get()));
  if (!absolute) return nullptr;
  return PVURLCopyFileSystemPath(absolute.get(), kPVURLPOSIXPathStyle);
}

void TPVURL::DeleteLastPathComponent() {
  if (!fURL) return;
  // The holder takes over the new copy's reference, so no extra retain is needed.
  if (const PVURL* parent = PVURLCreateCopyDeletingLastPathComponent(fURL.get()))
    fURL.reset(parent);
}

void TPVURL::AppendPathComponent(const PVString* component, bool isDirectory) {
  if (!fURL) return;
  if (const PVURL* longer =
          PVURLCreateCopyAppendingPathComponent(fURL.get(), component, isDirectory)) {
    fURL.reset(longer);
  }
}
