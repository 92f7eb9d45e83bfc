// The mappings of the calling process, for the soaks that show a run of many calls left none
// behind.
//
// Mappings reserved with MAP_NORESERVE are not counted: a sanitizer's shadow and metadata and
// the heap's arenas. The kernel lists such a reservation in more pieces as the memory inside it
// is touched and given back, so their number follows how the threads happened to interleave
// (by dozens under ThreadSanitizer, more under load) and says nothing of the calls. The page
// layer never reserves that way: every mapping it leaves is counted, once the regions it was
// still unmapping after their release are gone.
#pragma once

#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/vm/vm.h"

namespace transport_test {

struct TProcessMappings {
  size_t counted = 0;  // every mapping but the reserved ones
  size_t memfd = 0;    // mappings of a memfd: the page layer's large regions
};

// From /proc/self/smaps; nothing when it cannot be read.
inline std::optional<TProcessMappings> ProcessMappings() {
  PVVMFinishDeallocations();
  std::ifstream in("/proc/self/smaps");
  if (!in) return std::nullopt;
  TProcessMappings mappings;
  size_t entries = 0;
  size_t reserved = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // An entry starts with its address range in lower-case hex; each of its fields with a
    // capital, VmFlags last.
    const char first = line[0];
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f')) {
      ++entries;
      if (line.find("/memfd:") != std::string::npos) ++mappings.memfd;
    } else if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;) {
        if (flag == "nr") ++reserved;
      }
    }
  }
  mappings.counted = entries - reserved;
  return mappings;
}

}  // namespace transport_test
