// The progress line.
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

TQNProgress::TQNProgress(std::string prefix) : fPrefix(std::move(prefix)), fStart(std::chrono::steady_clock::now()) {
  if (isatty(STDERR_FILENO)) fThread = std::thread([this] { Draw(); });
}

// fStop changes under fMutex, so Draw cannot check it, find it false and then sleep through the
// wake-up. After the join nobody else touches fShown, so it is read without the lock.
TQNProgress::~TQNProgress() {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fStop = true;
  }
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
  if (fShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void TQNProgress::Set(std::string text) {
  std::lock_guard<std::mutex> lock(fMutex);
  fText = std::move(text);
}

void TQNProgress::Draw() {
  std::unique_lock<std::mutex> lock(fMutex);
  // The lock is released only while waiting. Stopping within kQuietMs returns before anything is
  // drawn, and fShown stays false.
  if (fWake.wait_for(lock, std::chrono::milliseconds(kQuietMs), [this] { return fStop; })) return;
  do {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fStart).count();
    // The erase after the text removes the tail of a longer earlier line.
    std::fprintf(stderr, "\r%s: %s%s%.1f s\033[K", fPrefix.c_str(), fText.c_str(), fText.empty() ? "" : ", ", seconds);
    std::fflush(stderr);
    fShown = true;
  } while (!fWake.wait_for(lock, std::chrono::milliseconds(kRedrawMs), [this] { return fStop; }));
}
