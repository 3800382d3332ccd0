/*
 * Stamps and keeps the latest finished work and turns it into JSON; each report replaces the one
 * before it.
 */
#include "activity/finished-work.hpp"

#include "util/time.hpp"

namespace tolvenar {

Json toJson(const FinishedWork& work) {
  Json counts = Json::object();
  for (const auto& [name, value] : work.counts) counts[name] = value;
  Json out = Json::object();
  out["kind"] = work.kind;
  out["id"] = work.id;
  out["phase"] = work.phase;
  out["counts"] = std::move(counts);
  out["message"] = work.message;
  out["time"] = work.time;
  return out;
}

void FinishedWorkRecord::report(FinishedWork work) {
  if (work.time.empty()) work.time = isoNow();
  last_ = std::move(work);
}

// The qualifier is needed: inside the class, plain toJson names this member and hides the free
// function.
Json FinishedWorkRecord::toJson() const { return last_ ? tolvenar::toJson(*last_) : Json(); }

}  // namespace tolvenar
