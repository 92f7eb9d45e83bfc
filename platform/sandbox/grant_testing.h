// For the sandbox's tests: a grant made the way a client and a worker make one, and an empty
// file to grant.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/sandbox/sandbox.h"

// Consumes a freshly issued token for path; false when either step fails.
inline bool Grant(const std::string& path) {
  char* token = nullptr;
  if (PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token) != 0) return false;
  const int status = PVSandboxConsumeToken(path.c_str(), token);
  std::free(token);
  return status == 0;
}

inline void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}
