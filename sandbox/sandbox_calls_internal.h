// The platform sandbox calls that the extension issuer and consumer make, behind one table so
// that a test can stand in for the platform (count the paths visited, fail one on purpose,
// hand out tokens of known lengths).
#pragma once

#include <sys/types.h>

struct TSandboxCalls {
  // As PVSandboxCheckAccess.
  int (*checkAccess)(pid_t pid, const char* operation, int filter, const char* path);
  // Issues a file-read token for path: 0 and a malloc string the caller frees, else non-zero.
  int (*issue)(const char* path, char** token);
  // As PVSandboxConsumeToken: 0, or non-zero with errno set.
  int (*consume)(const char* path, const char* token);
};

// The calls in effect: the platform's unless a TScopedSandboxCalls lives.
const TSandboxCalls& QNGetSandboxCalls();

// For tests: puts calls in effect for its lifetime. calls must outlive it; one at a time, and
// not while another thread issues or consumes.
class TScopedSandboxCalls {
 public:
  explicit TScopedSandboxCalls(const TSandboxCalls& calls);
  ~TScopedSandboxCalls();
  TScopedSandboxCalls(const TScopedSandboxCalls&) = delete;
  TScopedSandboxCalls& operator=(const TScopedSandboxCalls&) = delete;

 private:
  const TSandboxCalls* fPrevious;
};
