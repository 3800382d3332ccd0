#pragma once

// What every benchmark measures with: milliseconds, medians and the memory figures of a process.

#include <iterator>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tolvenar::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 0 for no values.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A file of /proc whole; empty when it cannot be read. A process that ends while its file is
// read makes the read fail (ESRCH), which libstdc++'s file buffer throws.
inline std::string procText(const std::string& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// A field of /proc/PID/status in kB (VmRSS:, VmHWM:); -1 when it cannot be read.
inline long statusKb(const char* field, const std::string& pid = "self") {
  std::istringstream status(procText("/proc/" + pid + "/status"));
  const std::string name(field);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace tolvenar::bench
