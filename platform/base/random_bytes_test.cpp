// Random bytes from each source: the kernel's, and, in a process that may use none of the
// kernel's randomness, the mixed fallback, which neither fails nor aborts and differs per call.
#include "platform/base/random_bytes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/no_randomness_testing.h"

namespace {

TEST(RandomBytes, TheKernelsWhenItCanBeHad) {
  ASSERT_TRUE(pvbase::KernelRandomnessAvailable(false));
  unsigned char first[32] = {}, second[32] = {};
  EXPECT_EQ(pvbase::FillRandomBytes(first, sizeof first), pvbase::ERandomSource::kKernel);
  EXPECT_EQ(pvbase::FillRandomBytes(second, sizeof second), pvbase::ERandomSource::kKernel);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

TEST(RandomBytes, MixedWithoutTheKernelsAndNeverAborting) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!DenyRandomnessForTesting()) _exit(2);
    if (pvbase::KernelRandomnessAvailable(true)) _exit(3);
    // Odd lengths too: the last word is cut.
    unsigned char first[13] = {}, second[13] = {}, zero[13] = {};
    if (pvbase::FillRandomBytes(first, sizeof first) != pvbase::ERandomSource::kMixed) _exit(4);
    if (pvbase::FillRandomBytes(second, sizeof second) != pvbase::ERandomSource::kMixed) _exit(5);
    if (std::memcmp(first, second, sizeof first) == 0 ||
        std::memcmp(first, zero, sizeof first) == 0)
      _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
