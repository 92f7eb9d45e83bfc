// The progress line.
#include "tools/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "tools/shown_text.h"

namespace {

// A terminal that reports no width is taken as this wide.
constexpr size_t kDefaultWidth = 80;
constexpr char kClearLine[] = "\r\033[K";

volatile sig_atomic_t sShown = 0;
// Set once the tool is ending (QNClearProgressLineForExit): no line is drawn after its clear.
volatile sig_atomic_t sEnding = 0;

void OnInterrupt(int signal) {
  QNClearProgressLineForExit();
  // Ended by the signal as it would have been without the line: its default action, unblocked
  // here, takes effect at once. Where a runtime defers the signal raised in a handler (a thread
  // sanitizer's does), the tool ends as a shell reports an interrupted command.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

size_t TerminalWidth() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultWidth;
  return size.ws_col;
}

// Clears the line when one is shown. Safe in a signal handler.
void ClearShownLine() {
  if (!sShown) return;
  ssize_t ignored = write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
  (void)ignored;
  sShown = 0;
}

}  // namespace

void QNClearProgressLineForExit() {
  sEnding = 1;
  ClearShownLine();
}

std::string QNProgressLineText(const std::string& prefix, const std::string& text, double seconds,
                               size_t width) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  const std::string line =
      QNShownText(prefix) + ": " + QNShownText(text) + (text.empty() ? "" : ", ") + time;
  // The last column stays free: a line that fills it wraps on some terminals.
  const size_t columns = width > 1 ? width - 1 : 1;
  size_t count = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a code point
    if (count++ == columns) return line.substr(0, i);
  }
  return line;
}

TProgress::TProgress(std::string prefix)
    : fPrefix(std::move(prefix)), fStart(std::chrono::steady_clock::now()) {
  if (!isatty(STDERR_FILENO)) return;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &fOldInterrupt);
  sigaction(SIGTERM, &action, &fOldTerminate);
  fThread = std::thread([this] { Draw(); });
}

TProgress::~TProgress() {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fStop = true;
  }
  fWake.notify_all();
  if (!fThread.joinable()) return;
  fThread.join();
  std::fflush(stderr);
  // Cleared; a line of a later question may show again.
  ClearShownLine();
  sigaction(SIGINT, &fOldInterrupt, nullptr);
  sigaction(SIGTERM, &fOldTerminate, nullptr);
}

void TProgress::Set(std::string text) {
  std::lock_guard<std::mutex> lock(fMutex);
  fText = std::move(text);
}

void TProgress::Pause(const std::function<void()>& write) {
  if (!fThread.joinable()) {
    write();
    return;
  }
  std::lock_guard<std::mutex> lock(fMutex);  // the drawing thread draws holding it
  ClearShownLine();
  write();
}

void TProgress::Draw() {
  std::unique_lock<std::mutex> lock(fMutex);
  if (fWake.wait_for(lock, std::chrono::milliseconds(kQuietMs), [this] { return fStop; })) return;
  do {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fStart).count();
    const std::string line =
        kClearLine + QNProgressLineText(fPrefix, fText, seconds, TerminalWidth());
    // Marked shown before it is written: an interrupt that comes as it is being written clears it.
    sShown = 1;
    if (sEnding) return;
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  } while (!fWake.wait_for(lock, std::chrono::milliseconds(kRedrawMs), [this] { return fStop; }));
}
