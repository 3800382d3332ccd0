#pragma once

// A calibration test computed minutes ago may stand for the first calculation of a route,
// sparing one long FIFO valuation, but only when it answers exactly the same question.

#include <chrono>
#include <optional>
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

// The calibration preview (amount, products, verification, warnings, source, storeId, store,
// date, method, hide, testedAt) when it is at most 30 minutes old, made for one of the
// configuration's stores with the same date, method and option, and holds a certified figure.
std::optional<Json> reusablePreview(const Json& preview, const PreviewConfig& config,
                                    std::chrono::system_clock::time_point now);

}  // namespace tolvenar
