// For tests and fuzz targets: a fresh runtime directory of the process's own, so that tokens
// are issued under a key no other test or user shares.
//
// The constructor makes a private directory under the temporary directory and points
// GLYPHMILL_RUNTIME_DIR at it, and XDG_CACHE_HOME at its "cache" (so that a worker started
// there keeps its answers there too); the destructor restores both variables and removes the
// directory with everything in it. One at a time per process (the environment is process-wide).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

class TPrivateRuntimeDirectory {
 public:
  TPrivateRuntimeDirectory() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "gm-sandbox-XXXXXX").string();
    if (mkdtemp(pattern.data())) fPath = pattern;  // mkdtemp makes it with mode 0700
    if (const char* old = getenv("GLYPHMILL_RUNTIME_DIR")) fOld = old;
    if (const char* old = getenv("XDG_CACHE_HOME")) fOldCache = old;
    setenv("GLYPHMILL_RUNTIME_DIR", fPath.c_str(), 1);
    setenv("XDG_CACHE_HOME", (fPath + "/cache").c_str(), 1);
  }
  ~TPrivateRuntimeDirectory() {
    if (fOld) {
      setenv("GLYPHMILL_RUNTIME_DIR", fOld->c_str(), 1);
    } else {
      unsetenv("GLYPHMILL_RUNTIME_DIR");
    }
    if (fOldCache) {
      setenv("XDG_CACHE_HOME", fOldCache->c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    std::error_code ignored;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
  }
  TPrivateRuntimeDirectory(const TPrivateRuntimeDirectory&) = delete;
  TPrivateRuntimeDirectory& operator=(const TPrivateRuntimeDirectory&) = delete;

  // Empty when no directory could be made.
  const std::string& Path() const { return fPath; }
  std::string KeyPath() const { return fPath + "/token.key"; }

 private:
  std::string fPath;
  std::optional<std::string> fOld;
  std::optional<std::string> fOldCache;
};
