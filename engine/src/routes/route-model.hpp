#pragma once

// A route: its stores, one step per valuation date, one row per store and step, and the texts
// its enums have in route.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenar {

enum class RouteKind { Monthly, Single, Catchup };
enum class RoutePhase { Ready, Running, Waiting, Done, Interrupted };
enum class StepPhase { Pending, Running, Waiting, Done, Interrupted };
enum class RowStatus { Pending, Ok, Error, AlreadyPresent };

// The texts stored in route.json: monthly, running, EN_ATTENTE…
std::string_view toText(RouteKind kind);
std::string_view toText(RoutePhase phase);
std::string_view toText(StepPhase phase);
std::string_view toText(RowStatus status);

// The value whose toText is `text`; none for any other text.
template <typename Enum>
std::optional<Enum> fromText(std::string_view text);
template <>
std::optional<RouteKind> fromText<RouteKind>(std::string_view text);
template <>
std::optional<RoutePhase> fromText<RoutePhase>(std::string_view text);
template <>
std::optional<StepPhase> fromText<StepPhase>(std::string_view text);
template <>
std::optional<RowStatus> fromText<RowStatus>(std::string_view text);

// OK, ERREUR and DEJA_PRESENT rows need no more work.
bool isDone(RowStatus status);

struct Store {
  std::string id;
  std::string name;
};

// One store at one valuation date.
struct Row {
  std::string id;
  std::string name;
  std::string date;
  std::string month;
  RowStatus status = RowStatus::Pending;
  // Euros are kept in cents so that sums and the CSV are exact; route.json holds euros.
  std::optional<std::int64_t> valueCents;
  std::optional<std::int64_t> products;
  std::optional<std::int64_t> durationMs;
  std::optional<std::int64_t> worker;
  std::string detail;
  // Absent from the record until the first result.
  std::optional<std::string> verification;
  std::optional<std::string> source;
  std::optional<std::string> finishedAt;
};

// One valuation date: a month end, or the chosen day of a single route.
struct Step {
  std::string id;  // position from "1"
  std::string date;
  std::string month;
  StepPhase phase = StepPhase::Pending;
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  std::string filename;
  std::vector<Row> results;
};

// Set while Hiboutik refuses the calculation because another one runs.
struct Waiting {
  std::string since;
  std::int64_t retries = 0;
  std::string nextRetryAt;
  std::string storeId;
  std::string store;
  std::string month;
  std::string date;
  std::string reason;
};

struct Route {
  std::string id;
  RouteKind kind = RouteKind::Monthly;
  std::optional<bool> localOnly;  // catch-up routes only
  std::string groupId;
  std::string groupName;
  std::int64_t workers = 1;
  std::string method;
  std::string methodLabel;
  std::string hide;
  std::string hideLabel;
  std::vector<std::string> storeIds;
  std::vector<Store> stores;
  RoutePhase phase = RoutePhase::Ready;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  std::string message;
  std::vector<Step> steps;
  std::optional<std::int64_t> requestedWorkers;  // set by the runner
  // Outer level: whether the field exists (the runner adds it at the first start);
  // inner level: null or the waiting record.
  std::optional<std::optional<Waiting>> waiting;
  // Not stored: the updatedAt of the route.json that the journal of results extends (RouteStore).
  std::string journalBase;

  Step* findStep(std::string_view stepId);
  const Step* findStep(std::string_view stepId) const;
};

struct Summary {
  std::int64_t completed = 0;
  std::int64_t success = 0;
  std::int64_t errors = 0;
  std::int64_t skipped = 0;
  std::int64_t total = 0;
  std::int64_t totalValueCents = 0;
};

Summary summarize(const Route& route);

// One line of the history of routes.
struct HistoryEntry {
  std::string id;
  RouteKind kind = RouteKind::Monthly;
  std::string groupName;
  std::int64_t workers = 1;
  std::optional<std::string> from;
  std::optional<std::string> to;
  RoutePhase phase = RoutePhase::Ready;
  std::string updatedAt;
  std::string message;
  Summary summary;
};

HistoryEntry historyEntry(const Route& route);

}  // namespace tolvenar
