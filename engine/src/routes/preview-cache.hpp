#pragma once

// A calibration test computed minutes ago may stand for the first calculation of a route,
// sparing one long FIFO valuation, but only when it answers exactly the same question.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

inline constexpr std::chrono::milliseconds PREVIEW_TTL_MS{30 * 60 * 1000};

struct PreviewConfig {
  std::string date;
  std::string method;
  std::string hide;
  std::vector<std::string> storeIds;
};

// What the calibration test found, and the question it answered.
struct CalibrationPreview {
  std::int64_t amountCents = 0;
  int products = 0;
  std::string verification;  // "total verifie" or "somme des lignes"
  std::vector<std::string> warnings;
  std::string source;  // how the report was obtained; empty for a replay
  std::string storeId;
  std::string store;  // its name as the analysis gave it
  std::string date;
  std::string method;
  std::string hide;
  std::chrono::system_clock::time_point testedAt;
};

// {amount, products, verification, warnings, source (when any), storeId, store, date, method,
// hide, testedAt}, as the page shows the test.
Json toJson(const CalibrationPreview& preview);

// The preview is at most 30 minutes old, made for one of the configuration's stores with the
// same date, method and option, and holds a certified figure.
bool reusablePreview(const CalibrationPreview& preview, const PreviewConfig& config,
                     std::chrono::system_clock::time_point now);

}  // namespace tolvenar
