#pragma once

// What the runner and one store's valuation share: the store's outcome before it is recorded,
// and the few helpers both files use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/route-runner.hpp"

namespace tolvenar {

struct RouteRunner::Outcome {
  RowStatus status = RowStatus::Ok;
  std::optional<std::int64_t> valueCents;
  std::optional<std::int64_t> products;
  std::string verification;
  std::string source;
  std::string detail;
  std::int64_t durationMs = 0;
  std::int64_t worker = 1;
  std::string finishedAt;
};

namespace runner {

inline void clearWaiting(Route& route) {
  route.waiting.emplace(std::nullopt);
}

inline std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace runner

}  // namespace tolvenar
