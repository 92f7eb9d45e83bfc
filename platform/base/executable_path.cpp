/*
 * Keeps the running executable's path through its last slash and appends the name: /opt/a/tool
 * with b gives /opt/a/b.
 */
#include "platform/base/executable_path.h"

#include <filesystem>
#include <system_error>

std::string pvbase::PathBesideExecutable(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  const std::string path = self.string();
  return path.substr(0, path.rfind('/') + 1) + std::string(name);
}
