/*
 * Builds the JSON view of a route from its record, without changing the record. publicRun joins
 * the route's own fields with the totals from summarize, the computing time and the active month,
 * then adds one entry per month. The counts made here are worked out from the rows at each call,
 * so there are no stored counters to keep in step.
 */
#include "routes/public-route.hpp"

#include <algorithm>

namespace tolvenar {

namespace {

std::int64_t okCents(const Step& step) {
  std::int64_t cents = 0;
  for (const Row& row : step.results) {
    // A value on a row of another status is left out, and an Ok row without a value adds zero.
    if (row.status == RowStatus::Ok) cents += row.valueCents.value_or(0);
  }
  return cents;
}

Json optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The time the route spent computing, pauses and interruptions left out: the sum of its finished
// rows' durations. The page's clock and estimate use it instead of the span since the first start.
struct Computing {
  std::int64_t ms = 0;
  std::int64_t rows = 0;
};

Computing computing(const Route& route) {
  Computing out;
  for (const Step& step : route.steps) {
    for (const Row& row : step.results) {
      if (!isDone(row.status) || !row.durationMs) continue;
      // A negative duration adds nothing to the sum, yet its row is still counted.
      out.ms += std::max<std::int64_t>(0, *row.durationMs);
      ++out.rows;
    }
  }
  return out;
}

}  // namespace

Json monthCounts(const Step& step) {
  std::int64_t done = 0, success = 0, errors = 0, skipped = 0;
  for (const Row& row : step.results) {
    // The tests are independent of each other, so one row can raise both `done` and an outcome
    // counter.
    if (isDone(row.status)) ++done;
    if (row.status == RowStatus::Ok) ++success;
    if (row.status == RowStatus::Error) ++errors;
    if (row.status == RowStatus::AlreadyPresent) ++skipped;
  }
  Json counts = Json::object();
  counts["total"] = step.results.size();
  counts["done"] = done;
  counts["success"] = success;
  counts["errors"] = errors;
  counts["skipped"] = skipped;
  counts["totalValue"] = euros(okCents(step));
  return counts;
}

// The pointer leads into route.steps, so it is valid only while that vector is neither changed nor
// destroyed.
const Step* activeStep(const Route& route) {
  auto first = [&route](auto test) -> const Step* {
    for (const Step& step : route.steps) {
      if (test(step.phase)) return &step;
    }
    return nullptr;
  };
  // Each group of phases gets its own pass over the steps, so a running month late in the route
  // wins over a pending one before it.
  if (auto* step = first([](StepPhase p) { return p == StepPhase::Running || p == StepPhase::Waiting; })) return step;
  if (auto* step = first([](StepPhase p) { return p == StepPhase::Interrupted; })) return step;
  if (auto* step = first([](StepPhase p) { return p == StepPhase::Pending; })) return step;
  return route.steps.empty() ? nullptr : &route.steps.back();
}

Json publicRun(const Route& route) {
  Json run = Json::object();
  run["id"] = route.id;
  run["kind"] = toText(route.kind);
  run["groupName"] = route.groupName;
  run["workers"] = route.workers;
  run["method"] = route.method;
  run["methodLabel"] = route.methodLabel;
  run["hideLabel"] = route.hideLabel;
  run["phase"] = toText(route.phase);
  run["message"] = route.message;
  // Two optionals are nested here; an unset outer one and an empty inner one both show as null.
  run["waiting"] = route.waiting && *route.waiting ? toJson(**route.waiting) : Json();
  run["createdAt"] = route.createdAt;
  run["startedAt"] = optional(route.startedAt);
  run["finishedAt"] = optional(route.finishedAt);
  // An unset flag shows as false, so the page gets a boolean either way.
  run["localOnly"] = route.localOnly == std::optional<bool>(true);
  const Summary summary = summarize(route);
  run["completed"] = summary.completed;
  run["success"] = summary.success;
  run["errors"] = summary.errors;
  run["skipped"] = summary.skipped;
  run["total"] = summary.total;
  const Computing spent = computing(route);
  run["computeMs"] = spent.ms;
  run["computedRows"] = spent.rows;
  // A month's stock value is a level, not a flow: months never add up.
  const Step* active = activeStep(route);
  run["totalValue"] = active ? euros(okCents(*active)) : Json(0);
  run["activeStep"] = active ? Json(active->id) : Json();
  Json steps = Json::array();
  for (const Step& step : route.steps) {
    Json entry = Json::object();
    entry["id"] = step.id;
    entry["date"] = step.date;
    entry["month"] = step.month;
    entry["phase"] = toText(step.phase);
    entry["filename"] = step.filename;
    // Merges the counts into the entry itself, at the same level as id and phase, not as a nested
    // object.
    entry.update(monthCounts(step));
    steps.push_back(std::move(entry));
  }
  run["steps"] = std::move(steps);
  return run;
}

}  // namespace tolvenar
