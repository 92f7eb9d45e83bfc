// TUniqueFd: the one owner of a file descriptor. Move-only; closes what it holds when it goes.
// -1 holds nothing. release() hands the descriptor to a new owner and must be used, or it leaks.
#pragma once

#include <unistd.h>

#include <utility>

namespace pvbase {

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fFd(fd) {}
  ~TUniqueFd() { Close(); }
  TUniqueFd(TUniqueFd&& other) noexcept : fFd(std::exchange(other.fFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fFd, -1));
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fFd; }
  bool Valid() const { return fFd >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives the descriptor up without closing it; the caller owns it from now on.
  [[nodiscard]] int Release() { return std::exchange(fFd, -1); }
  // Closes what is held (errors of close are not reported: the descriptor is gone either way)
  // and takes fd.
  void Reset(int fd = -1) {
    if (fFd >= 0 && fFd != fd) ::close(fFd);
    fFd = fd;
  }

 private:
  void Close() { Reset(-1); }
  int fFd = -1;
};

}  // namespace pvbase
