/*
 * Checks the progress line in two ways: the text builder alone, through a table of expected
 * strings, and the drawing thread against a real pseudo-terminal put in place of standard error.
 * The second test reads the terminal's other end and judges the order of the bytes that arrived,
 * since a clear leaves earlier text in that stream.
 */
#include "tools/progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(ProgressLine, IsCutToTheTerminalAndShowsItsTextSafely) {
  struct TCase {
    std::string text;
    size_t width;
    std::string line;
  };
  // The fixed part "glyphmill dir: " takes 15 columns, so width 20 leaves 19 and four characters
  // of the text, "3 of"; width 19 leaves 18, three two-byte code points.
  const TCase cases[] = {
      {"3 of 10 files", 80, "glyphmill dir: 3 of 10 files, 1.5 s"},
      {"", 80, "glyphmill dir: 1.5 s"},
      {"3 of 10 files", 20, "glyphmill dir: 3 of"},  // width - 1 columns
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 19,
       "glyphmill dir: \xc3\xa9\xc3\xa9\xc3\xa9"},  // by code point
      {"looking through a\x1b[2Jb", 80, "glyphmill dir: looking through a\\x1b[2Jb, 1.5 s"},
      {"x", 1, "g"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(QNProgressLineText("glyphmill dir", c.text, 1.5, c.width), c.line) << c.line;
}

// What the tool writes while the line shows starts on a cleared line, never after the line's
// text; the line comes back afterwards.
TEST(ProgressLine, WhatIsWrittenMeanwhileStartsOnAClearedLine) {
  int terminal = -1, side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Must come before the TProgress is made: its constructor starts no thread unless standard error
  // is a terminal.
  ASSERT_EQ(dup2(side, STDERR_FILENO), STDERR_FILENO);
  std::string shown;
  // Reads what the terminal shows until it holds part after from, or the time is up.
  const auto readUntil = [&](const std::string& part, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd ready{terminal, POLLIN, 0};
    char buffer[4096];
    while (shown.find(part, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      // The short poll lets the loop look at its deadline again when nothing arrives.
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) return;
      shown.append(buffer, static_cast<size_t>(n));
    }
  };
  size_t block = std::string::npos;
  {
    TProgress progress("glyphmill dir");
    progress.Set("0 of 2 files");
    readUntil("0 of 2 files", 0);
    progress.Pause([] {
      const ssize_t written = write(STDERR_FILENO, "block\n", 6);
      (void)written;
    });
    readUntil("block", 0);
    block = shown.find("block");
    // Searching from the block on keeps the line drawn before the pause from counting as its
    // return.
    readUntil("0 of 2 files", block == std::string::npos ? 0 : block);
  }
  // Restored only after the scope above has joined the drawing thread, and before the assertions,
  // which may return early.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(side);
  close(terminal);
  ASSERT_NE(shown.find("glyphmill dir: 0 of 2 files"), std::string::npos) << shown;
  ASSERT_NE(block, std::string::npos) << shown;
  EXPECT_TRUE(shown.substr(0, block).ends_with("\r\033[K")) << shown;
  EXPECT_NE(shown.find("glyphmill dir: 0 of 2 files", block), std::string::npos)
      << "the line comes back: " << shown;
}

}  // namespace
