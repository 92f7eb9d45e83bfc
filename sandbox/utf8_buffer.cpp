#include "sandbox/utf8_buffer.h"

#include <limits>

TUTF8Buffer::TUTF8Buffer(const PVString* string) {
  if (!string) return;
  const PVIndex bound = PVStringGetMaximumSizeOfFileSystemRepresentation(string);
  if (bound < 0 || bound >= std::numeric_limits<PVIndex>::max()) return;
  const auto size = static_cast<uint64_t>(bound) + 1;
  SetCount(size);  // the inline bytes are zero already; heap bytes are added as zeros
  if (!PVStringGetFileSystemRepresentation(string, Data(), static_cast<PVIndex>(size))) {
    SetCount(0);
    Data()[0] = '\0';
  }
}
