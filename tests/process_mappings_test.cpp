// What the soaks count of the process's mappings: one that the process made is seen, so that a
// mapping left behind shows; a reservation is not, so that a sanitizer's shadow does not.
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/process_mappings.h"

namespace {

using transport_test::ProcessMappings;

TEST(ProcessMappings, SeeAMappingButNotAReservation) {
  std::string overcommit;
  std::ifstream("/proc/sys/vm/overcommit_memory") >> overcommit;
  if (overcommit == "2") GTEST_SKIP() << "without overcommit the kernel keeps no reservation apart";
  struct TCase {
    int flags;
    size_t counted;  // more mappings counted once the middle page is made readable
    const char* label;
  };
  const TCase cases[] = {
      {MAP_PRIVATE | MAP_ANONYMOUS, 2, "a mapping"},
      {MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, 0, "a reservation"},
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(
      ProcessMappings());  // the reading's own buffers made once, before anything is counted
  for (const TCase& c : cases) {
    void* at = mmap(nullptr, 3 * page, PROT_NONE, c.flags, -1, 0);
    ASSERT_NE(at, MAP_FAILED) << c.label;
    const auto before = ProcessMappings();
    // The kernel now lists the three pages as three mappings, whatever it had merged them with.
    ASSERT_EQ(mprotect(static_cast<char*>(at) + page, page, PROT_READ), 0) << c.label;
    const auto after = ProcessMappings();
    munmap(at, 3 * page);
    ASSERT_TRUE(before && after) << c.label;
    EXPECT_EQ(after->counted - before->counted, c.counted) << c.label;
  }
}

}  // namespace
