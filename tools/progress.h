// A progress line on standard error while the tool waits for a long answer, shown only when
// standard error is a terminal and the wait has lasted a moment; cut to the terminal's width and
// cleared when it ends, when the tool is interrupted (SIGINT, SIGTERM) and when a timeout ends
// the tool.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TProgress {
 public:
  // prefix starts the line ("glyphmill dir"); nothing shows for the first kQuietMs.
  explicit TProgress(std::string prefix);
  // Clears the line. Owns its drawing thread, joined here.
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // What is going on, such as "200 of 1000 files"; any thread. Shown escaped (QNShownText).
  void Set(std::string text);
  // Runs write, which writes to standard output or error and flushes what it wrote, with the
  // line cleared and not drawn meanwhile, so that nothing written runs into it; the line comes
  // back at its next redraw.
  void Pause(const std::function<void()>& write);

 private:
  void Draw();

  static constexpr int kQuietMs = 500;   // a shorter wait needs no line
  static constexpr int kRedrawMs = 200;  // the seconds count moves at this pace

  std::string fPrefix;
  std::string fText;
  bool fStop = false;
  std::chrono::steady_clock::time_point fStart;
  struct sigaction fOldInterrupt = {};
  struct sigaction fOldTerminate = {};
  std::mutex fMutex;
  std::condition_variable fWake;
  std::thread fThread;
};

// Clears the progress line when one is shown, and keeps any from being drawn again. Safe in a
// signal handler: for one that ends the tool.
void QNClearProgressLineForExit();

// The line as drawn: "prefix: text, 1.5 s", cut to width columns (one column a code point).
std::string QNProgressLineText(const std::string& prefix, const std::string& text, double seconds,
                               size_t width);
