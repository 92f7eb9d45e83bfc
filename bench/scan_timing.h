// Wall-clock helpers of the directory-scan benchmarks: best of a few runs, and fc-scan timed on
// the same folder for the ratio each of them prints.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace gmbench {

using TClock = std::chrono::steady_clock;

inline double Milliseconds(TClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Best of a few runs, to keep the machine's other work out of the figure.
template <typename F>
double Best(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = TClock::now();
    f();
    best = std::min(best, Milliseconds(TClock::now() - start));
  }
  return best;
}

// fc-scan over directory under an empty configuration written to config (removed afterwards),
// output to /dev/null: the best of runs, in milliseconds.
inline double FcScan(const std::string& directory, const std::filesystem::path& config, int runs) {
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  const std::string scan = "FONTCONFIG_FILE='" + config.string() +
                           "' fc-scan --format '%{file}\\n' '" + directory + "' > /dev/null 2>&1";
  const double best = Best(runs, [&] { (void)std::system(scan.c_str()); });
  std::filesystem::remove(config);
  return best;
}

}  // namespace gmbench
