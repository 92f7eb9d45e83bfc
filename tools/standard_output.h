// Standard output as the tool writes it: a stream over descriptor 1 that keeps the error of the
// first write that failed, so that output that cannot be written (a full disk, a closed pipe
// whose SIGPIPE is ignored) is reported with its reason rather than lost without a word.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

class TStandardOutput final : public std::streambuf {
 public:
  TStandardOutput();
  ~TStandardOutput() override;
  TStandardOutput(const TStandardOutput&) = delete;
  TStandardOutput& operator=(const TStandardOutput&) = delete;

  std::ostream& Stream() { return fStream; }
  // Writes what is buffered. False when any write failed; Error() then says why (strerror).
  bool Finish();
  const std::string& Error() const { return fError; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;

 private:
  bool WriteAll(const char* bytes, size_t count);

  static constexpr size_t kBufferBytes = 64 * 1024;
  char fBuffer[kBufferBytes];
  std::string fError;
  std::ostream fStream;
};
