#include "report/report-freshness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvenar {
namespace {

std::string twoDigits(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

bool canAcceptReport(const FreshnessFacts& facts) {
  if (facts.pending || facts.elapsed < MIN_ELAPSED_MS || facts.stableFor < MIN_STABLE_MS || !facts.controlsMatch) {
    return false;
  }
  // An unchanged amount can be legitimate, but only a request or a navigation proves it is new.
  return facts.changed || facts.completedSubmission || facts.navigated;
}

std::string formatElapsed(double milliseconds) {
  const double seconds = std::isfinite(milliseconds) ? std::floor(std::max(0.0, milliseconds / 1000)) : 0;
  // Capped at 2^63 s, which no real duration approaches.
  const auto whole = seconds >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(seconds);
  return twoDigits(whole / 3600) + ":" + twoDigits(whole / 60 % 60) + ":" + twoDigits(whole % 60);
}

}  // namespace tolvenar
