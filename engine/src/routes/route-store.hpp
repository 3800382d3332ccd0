#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_ROUTE_STORES = 500;
inline constexpr std::size_t GROUP_NAME_UNITS = 70;
inline constexpr std::size_t DEFAULT_HISTORY_LIMIT = 30;

enum class RouteKind { Monthly, Single, Catchup };
enum class RoutePhase { Ready, Running, Waiting, Done, Interrupted };
enum class StepPhase { Pending, Running, Waiting, Done, Interrupted };
enum class RowStatus { Pending, Ok, Error, AlreadyPresent };

// The texts stored in route.json: monthly, running, EN_ATTENTE…
std::string_view toText(RouteKind kind);
std::string_view toText(RoutePhase phase);
std::string_view toText(StepPhase phase);
std::string_view toText(RowStatus status);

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

struct CsvFile {
  fs::path file;
  std::string name;
};

// Euros as a JSON number from cents, e.g. 1234.5 for 123450.
Json euros(std::int64_t cents);

Json toJson(const Route& route);
// The step and row records, as stored in route.json.
Json toJson(const Step& step);
Json toJson(const Row& row);
Json toJson(const Waiting& waiting);
// The content of route.json: jsonText(toJson(route), 2), written without building the JSON tree.
std::string routeFileText(const Route& route);
Json toJson(const Summary& summary);  // completed … totalValue, fields only
Json toJson(const HistoryEntry& entry);
// Reads a stored record, tolerating missing optional fields; none when its shape is not a route's.
std::optional<Route> routeFromJson(const Json& json);

// Plans a route from a request (kind, storeIds, workers, fromMonth, toMonth, date, targets,
// localOnly, groupId, groupName, method, methodLabel, hide, hideLabel) and the stores of the
// last analysis. Nothing is stored; failures are UserErrors with the French text.
Route buildPlan(const Json& request, const std::vector<Store>& known);

Summary summarize(const Route& route);

// File-name-safe form of a group name: accents dropped, other runs of characters become "_".
std::string slug(std::string_view text);

// 36 characters, lower-case hex digits and hyphens; the only identifiers that may name a folder.
bool isRouteId(std::string_view id);

// Routes and their monthly CSV files, one folder per route under the workspace's `routes`.
// Every operation blocks until the disk work is done, so writes land in the order of the changes.
class RouteStore {
 public:
  explicit RouteStore(fs::path routesFolder);

  // Throws "Identifiant de route invalide." for any other identifier, before any path is built.
  fs::path folderOf(std::string_view id) const;

  // Sets updatedAt, then replaces route.json; with a step, also rewrites that month's CSV.
  void persist(Route& route) const;
  void persist(Route& route, const Step& step) const;

  void writeMonth(const Route& route, const Step& step) const;

  // None when route.json is missing or unreadable.
  std::optional<Route> load(std::string_view id) const;

  // Newest first by createdAt; unreadable routes are left out.
  std::vector<HistoryEntry> list(std::size_t limit = DEFAULT_HISTORY_LIMIT) const;

  // Turns routes left running or waiting by an abrupt end into interrupted ones and writes the
  // CSV of every month they had reached again from route.json; returns how many.
  std::size_t recover() const;

  // Throws "Mois introuvable." for an unknown step; none while its CSV does not exist yet.
  std::optional<CsvFile> fileFor(const Route& route, std::string_view stepId) const;

 private:
  std::vector<Route> loadAll() const;

  fs::path routes_;
};

// The month's CSV: UTF-8 with BOM, ";" separators, every cell quoted, CR LF after every line.
std::string monthCsv(const Route& route, const Step& step);

}  // namespace tolvenar
