// Standard output with its write errors kept.
#include "tools/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

TStandardOutput::TStandardOutput() : fStream(this) { setp(fBuffer, fBuffer + kBufferBytes); }

TStandardOutput::~TStandardOutput() { sync(); }

bool TStandardOutput::WriteAll(const char* bytes, size_t count) {
  // The first error stays in fError, so even a call with no bytes reports it.
  if (!fError.empty()) return false;  // after a failure nothing more goes out
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, otherwise the loop could spin without progress.
    if (written <= 0) {
      fError = written < 0 ? std::strerror(errno) : "nothing was written";
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

int TStandardOutput::sync() {
  const bool written = WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()));
  // The buffer is emptied even when the write failed; those bytes are dropped, and the failure
  // lives on in fError.
  setp(fBuffer, fBuffer + kBufferBytes);
  return written ? 0 : -1;
}

TStandardOutput::int_type TStandardOutput::overflow(int_type c) {
  // The flush makes the room that c needs; an eof argument asks for the flush alone.
  if (sync() != 0) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize TStandardOutput::xsputn(const char* bytes, std::streamsize count) {
  const auto room = static_cast<std::streamsize>(epptr() - pptr());
  if (count <= room) {
    std::memcpy(pptr(), bytes, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  // Buffered bytes go out first to keep the order, then the long run is written directly,
  // uncopied. A failure returns 0 even if part of it went out.
  if (sync() != 0) return 0;
  if (!WriteAll(bytes, static_cast<size_t>(count))) return 0;
  return count;
}

bool TStandardOutput::Finish() {
  fStream.flush();
  return sync() == 0 && fError.empty() && fStream.good();
}
