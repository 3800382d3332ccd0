#pragma once

// The last piece of work that ended, for the tray to tell a user who may be away. Each feature
// reports its own end here (a route, a collection, a publication that stops sending); the tray
// compares two readings and shows each end once.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

struct FinishedWork {
  std::string kind;   // "route", "collecte", "publication", "planification"
  std::string id;     // the route's id, the collection's plan, the publication's failure class
  std::string phase;  // the phase the work ended in, as its own records name it
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::string message;  // the French text the feature gives for that end
  std::string time;     // ISO UTC; stamped when reported without one
};

Json toJson(const FinishedWork& work);

// Kept by the service for the engine's life: only the latest end counts.
class FinishedWorkRecord {
 public:
  void report(FinishedWork work);
  const std::optional<FinishedWork>& last() const { return last_; }
  // The tray's `lastFinished`: null until some work has ended since the start.
  Json toJson() const;

 private:
  std::optional<FinishedWork> last_;
};

}  // namespace tolvenar
