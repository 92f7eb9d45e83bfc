// TPVURL: the scope-bound owner of one URL (possibly none), with the path helpers the extension
// issuer and the queries use.
//
// Move-only. It owns one reference to the URL it holds and releases it when it is destroyed or
// when an operation replaces the URL. With no URL held, every operation does nothing.
#pragma once

#include "platform/value/value.h"

class TPVURL {
 public:
  TPVURL() = default;
  explicit TPVURL(PVRef<const PVURL> url) : fURL(std::move(url)) {}
  TPVURL(TPVURL&&) noexcept = default;
  TPVURL& operator=(TPVURL&&) noexcept = default;
  TPVURL(const TPVURL&) = delete;
  TPVURL& operator=(const TPVURL&) = delete;

  const PVURL* Get() const { return fURL.get(); }

  // The slash-separated file-system path of the URL's absolute form: a new string that the
  // caller releases, or null (no URL, no absolute form, or no file path).
  const PVString* CopyAbsoluteFilePath() const;
  // Holds the URL without its last path component instead; unchanged when that copy cannot be
  // made. The root stays the root.
  void DeleteLastPathComponent();
  // Holds the URL with component appended (marked as a directory when isDirectory) instead;
  // unchanged when that copy cannot be made.
  void AppendPathComponent(const PVString* component, bool isDirectory);

 private:
  PVRef<const PVURL> fURL;
};
