/*
 * Keeps the table of sandbox calls in effect behind one atomic pointer, which starts at the
 * platform's functions and which a scope object swaps and later puts back.
 */
#include "sandbox/sandbox_calls_internal.h"

#include <atomic>

#include "platform/sandbox/sandbox.h"

namespace {

// Fixes the token class to file reading, so callers pass only a path.
int PlatformIssue(const char* path, char** token) {
  return PVSandboxIssueToken(kPVSandboxClassFileRead, path, token);
}

constexpr TSandboxCalls kPlatformCalls = {PVSandboxCheckAccess, PlatformIssue,
                                          PVSandboxConsumeToken};

std::atomic<const TSandboxCalls*> sCalls{&kPlatformCalls};

}  // namespace

const TSandboxCalls& QNGetSandboxCalls() { return *sCalls.load(std::memory_order_acquire); }

TScopedSandboxCalls::TScopedSandboxCalls(const TSandboxCalls& calls)
    : fPrevious(sCalls.exchange(&calls, std::memory_order_acq_rel)) {}

TScopedSandboxCalls::~TScopedSandboxCalls() { sCalls.store(fPrevious, std::memory_order_release); }
