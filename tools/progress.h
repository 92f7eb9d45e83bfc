// A progress line on standard error while the tool waits for a long answer, shown only when
// standard error is a terminal and the wait has lasted a moment; cleared when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TQNProgress {
 public:
  // prefix starts the line ("glyphmill dir"); nothing shows for the first kQuietMs.
  explicit TQNProgress(std::string prefix);
  // Clears the line. Owns its drawing thread, joined here.
  ~TQNProgress();
  TQNProgress(const TQNProgress&) = delete;
  TQNProgress& operator=(const TQNProgress&) = delete;

  // What is going on, such as "200 of 1000 files"; any thread.
  void Set(std::string text);

 private:
  void Draw();

  static constexpr int kQuietMs = 500;   // a shorter wait needs no line
  static constexpr int kRedrawMs = 200;  // the seconds count moves at this pace

  std::string fPrefix;
  std::string fText;
  bool fStop = false;
  bool fShown = false;
  std::chrono::steady_clock::time_point fStart;
  std::mutex fMutex;
  std::condition_variable fWake;
  std::thread fThread;
};
