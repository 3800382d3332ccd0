/*
 * Maps the route enums to their stored texts and back, finds a step by id, and derives counts and
 * the history line from a route. The toText switches are the single source of the texts: fromText
 * runs its candidates through toText and compares, so no second table can drift. No state is kept
 * here; summarize and historyEntry read the route afresh at each call.
 */
#include "routes/route-model.hpp"

#include <cstddef>

namespace tolvenar {
namespace {

// Exact, case-sensitive comparison in array order: "OK" finds RowStatus::Ok, while "ok" or an
// empty text gives none.
template <typename Enum, std::size_t N>
std::optional<Enum> findText(std::string_view text, const Enum (&all)[N]) {
  for (Enum candidate : all) {
    if (toText(candidate) == text) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view toText(RouteKind kind) {
  switch (kind) {
    case RouteKind::Monthly:
      return "monthly";
    case RouteKind::Single:
      return "single";
    case RouteKind::Catchup:
      return "catchup";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it then reads as
  // the default kind of a Route.
  return "monthly";
}

std::string_view toText(RoutePhase phase) {
  switch (phase) {
    case RoutePhase::Ready:
      return "ready";
    case RoutePhase::Running:
      return "running";
    case RoutePhase::Waiting:
      return "waiting";
    case RoutePhase::Done:
      return "done";
    case RoutePhase::Interrupted:
      return "interrupted";
  }
  return "ready";
}

std::string_view toText(StepPhase phase) {
  switch (phase) {
    case StepPhase::Pending:
      return "pending";
    case StepPhase::Running:
      return "running";
    case StepPhase::Waiting:
      return "waiting";
    case StepPhase::Done:
      return "done";
    case StepPhase::Interrupted:
      return "interrupted";
  }
  return "pending";
}

std::string_view toText(RowStatus status) {
  switch (status) {
    case RowStatus::Pending:
      return "EN_ATTENTE";
    case RowStatus::Ok:
      return "OK";
    case RowStatus::Error:
      return "ERREUR";
    case RowStatus::AlreadyPresent:
      return "DEJA_PRESENT";
  }
  return "EN_ATTENTE";
}

template <>
std::optional<RouteKind> fromText<RouteKind>(std::string_view text) {
  // A new enumerator must be listed here as well as in toText, otherwise its text can be written
  // but reads back as none.
  constexpr RouteKind ALL[] = {RouteKind::Monthly, RouteKind::Single, RouteKind::Catchup};
  return findText(text, ALL);
}

template <>
std::optional<RoutePhase> fromText<RoutePhase>(std::string_view text) {
  constexpr RoutePhase ALL[] = {RoutePhase::Ready, RoutePhase::Running, RoutePhase::Waiting, RoutePhase::Done,
                                RoutePhase::Interrupted};
  return findText(text, ALL);
}

template <>
std::optional<StepPhase> fromText<StepPhase>(std::string_view text) {
  constexpr StepPhase ALL[] = {StepPhase::Pending, StepPhase::Running, StepPhase::Waiting, StepPhase::Done,
                               StepPhase::Interrupted};
  return findText(text, ALL);
}

template <>
std::optional<RowStatus> fromText<RowStatus>(std::string_view text) {
  constexpr RowStatus ALL[] = {RowStatus::Pending, RowStatus::Ok, RowStatus::Error, RowStatus::AlreadyPresent};
  return findText(text, ALL);
}

bool isDone(RowStatus status) {
  // A failed row counts as done too; the runner takes it up again only when asked to retry errors.
  return status != RowStatus::Pending;
}

Step* Route::findStep(std::string_view stepId) {
  for (Step& step : steps) {
    if (step.id == stepId) return &step;
  }
  return nullptr;
}

const Step* Route::findStep(std::string_view stepId) const {
  // Shares the search of the other overload, which changes nothing; the result becomes const again
  // on return.
  return const_cast<Route*>(this)->findStep(stepId);
}

// completed equals success + errors + skipped. Rows Ok with 1000 cents, Ok without a value, Error
// and Pending give total 4, completed 3, success 2, errors 1 and totalValueCents 1000.
Summary summarize(const Route& route) {
  Summary summary;
  for (const Step& step : route.steps) {
    for (const Row& row : step.results) {
      ++summary.total;
      if (isDone(row.status)) ++summary.completed;
      if (row.status == RowStatus::Ok) {
        ++summary.success;
        summary.totalValueCents += row.valueCents.value_or(0);
      }
      if (row.status == RowStatus::Error) ++summary.errors;
      if (row.status == RowStatus::AlreadyPresent) ++summary.skipped;
    }
  }
  return summary;
}

HistoryEntry historyEntry(const Route& route) {
  HistoryEntry entry;
  entry.id = route.id;
  entry.kind = route.kind;
  entry.groupName = route.groupName;
  entry.workers = route.workers;
  if (!route.steps.empty()) {
    // The period is taken from the first and last step, so it relies on steps being in date order;
    // without steps both ends stay unset.
    entry.from = route.steps.front().month;
    entry.to = route.steps.back().month;
  }
  entry.phase = route.phase;
  entry.updatedAt = route.updatedAt;
  entry.message = route.message;
  entry.summary = summarize(route);
  return entry;
}

}  // namespace tolvenar
